// ASCII case: A-Z and a-z, every other byte (UTF-8 included) left as it is. Tag names,
// header names and URL schemes compare this way, never by the locale.
#pragma once

#include <string>
#include <string_view>

namespace pagelinks {

constexpr char lowerAscii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char upperAscii(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A copy with A-Z made a-z.
std::string toLowerAscii(std::string_view s);

// Whether a and b are the same after lowering both.
bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept;

// Orders a and b as the byte values of their lowered forms, a shorter prefix first:
// negative, zero or positive.
int cmpIgnoreCase(std::string_view a, std::string_view b) noexcept;

}  // namespace pagelinks
