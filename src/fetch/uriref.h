// URI references (RFC 3986 §4.1) and their resolution against a base address (§5.2).
//
// A Uri record cannot tell an absent authority or query from an empty one, and the
// resolution needs to know, so a reference carries the two marks beside its parts.
#pragma once

#include <string>
#include <string_view>

#include "fetch/uri.h"

namespace pagelinks {

struct UriReference {
  Uri parts;                  // as parseUri reads the text
  bool hasAuthority = false;  // "//" begins the reference, or follows its scheme
  bool hasQuery = false;      // a '?' comes before any '#'
};

// Reads a reference; like parseUri it never fails and changes no byte.
UriReference parseReference(std::string_view text);
// The target of a reference against a base address, by the strict rule of RFC 3986
// §5.2.2: a reference with a scheme is its own target, only its dot segments removed.
Uri resolveReference(const Uri& base, const UriReference& reference);
// RFC 3986 §5.2.4.
std::string removeDotSegments(std::string_view path);

}  // namespace pagelinks
