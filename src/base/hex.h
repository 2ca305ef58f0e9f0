// Hexadecimal digits, as chunk sizes, numeric character references and IPv6 groups
// write them.
#pragma once

namespace pagelinks {

// 0 to 15 for 0-9, a-f and A-F; -1 for any other byte.
constexpr int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace pagelinks
