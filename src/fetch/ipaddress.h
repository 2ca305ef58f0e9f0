// IP addresses in text form: reading an IPv4 or IPv6 address, and telling an address
// from a host name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/trace.h"

namespace pagelinks {

// A parsed IP address: IPv4 uses the first four bytes.
struct IpAddress {
  enum class Family : uint8_t { ipv4, ipv6 };
  Family family = Family::ipv4;
  std::array<uint8_t, 16> bytes{};
};

// Reads the text form of an IPv4 address (four decimal groups, no leading zeros) or of an
// IPv6 address (RFC 4291 section 2.2); empty when the text is neither. Text with a ":" is
// read as IPv6, other text as IPv4.
std::optional<IpAddress> parseIpAddress(std::string_view text, CallSite site = {});
// True when parseIpAddress reads the text; otherwise it is a host name.
bool isIpAddress(std::string_view text, CallSite site = {});

}  // namespace pagelinks
