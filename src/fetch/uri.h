// The URL model: an address split into its parts, leniently.
//
// The parse never fails and never changes a byte: no percent-decoding, no case folding,
// no check of the port's digits, no resolution of "." or "..". Refusing an address that
// has no scheme is the HTTP client's job.
#pragma once

#include <string>
#include <string_view>

#include "base/trace.h"

namespace pagelinks {

struct Uri {
  std::string scheme;  // as typed; empty for a reference without a scheme
  std::string username;
  std::string password;
  std::string host;       // a bracketed IPv6 address without its brackets
  std::string port;       // unchecked text
  std::string path;       // up to the first '?' or '#'
  std::string query;      // without the '?'
  std::string fragment;   // without the '#'
  bool ipv6Host = false;  // the authority held a '['

  bool operator==(const Uri&) const = default;
};

// An empty record.
Uri initUri(bool isIpv6 = false);
// Empties every text and clears the flag.
void resetUri(Uri& uri);
// Splits an authority into user information, host and port.
void parseAuthority(std::string_view authority, Uri& result);
// Reads path, query and fragment of `text` from position `start` on.
void parsePath(std::string_view text, size_t start, Uri& result);
// Parses an address into `result` (reset first).
void parseUri(std::string_view text, Uri& result, CallSite site = {});
Uri parseUri(std::string_view text, CallSite site = {});

}  // namespace pagelinks
