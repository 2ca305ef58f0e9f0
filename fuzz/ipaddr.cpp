// Fuzzes the IP address parser against the C library's inet_pton. The two readings
// agree, with one intended difference: an IPv6 group is limited by its value, not by
// its number of digits, so "00000::1" is an address here and not for inet_pton.
#include <arpa/inet.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fetch/ipaddress.h"

namespace {

// Drops the leading zeros of each hexadecimal group of an IPv6 text down to four digits,
// which changes no value; the result is what inet_pton must accept when we do.
std::string withShortGroups(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
    bool ipv4Part = end < text.size() && text[end] == '.';
    size_t start = i;
    if (!ipv4Part) {
      while (end - start > 4 && text[start] == '0') ++start;
    }
    out.append(text.substr(start, end - start));
    if (end < text.size()) out.push_back(text[end]);
    i = end + 1;
    if (ipv4Part) {
      out.append(text.substr(i));
      break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pagelinks;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<IpAddress> parsed = parseIpAddress(text);
  if (isIpAddress(text) != parsed.has_value()) __builtin_trap();
  if (text.find('\0') != std::string_view::npos) {
    // inet_pton stops at a NUL; our text has its length. No address holds one.
    if (parsed) __builtin_trap();
    return 0;
  }
  bool v6 = text.find(':') != std::string_view::npos;
  std::string cText = v6 ? withShortGroups(text) : std::string(text);
  unsigned char bytes[16] = {};
  int theirs = inet_pton(v6 ? AF_INET6 : AF_INET, cText.c_str(), bytes);
  if (!parsed) {
    // Shortening the groups changes no value: a text we refuse stays refused.
    if (theirs == 1) __builtin_trap();
    return 0;
  }
  if (theirs != 1) __builtin_trap();
  IpAddress::Family family = v6 ? IpAddress::Family::ipv6 : IpAddress::Family::ipv4;
  if (parsed->family != family) __builtin_trap();
  size_t length = v6 ? 16 : 4;
  if (std::memcmp(parsed->bytes.data(), bytes, length) != 0) __builtin_trap();
  for (size_t i = length; i < parsed->bytes.size(); ++i) {
    if (parsed->bytes[i] != 0) __builtin_trap();
  }
  return 0;
}
