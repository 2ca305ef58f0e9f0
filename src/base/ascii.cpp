/*
 * Lowers and compares strings byte by byte through lowerAscii; equality rejects unequal lengths
 * first, while ordering needs them only to break ties.
 */
#include "base/ascii.h"

#include <cstdint>

namespace pagelinks {

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

int cmpIgnoreCase(std::string_view a, std::string_view b) noexcept {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Unsigned bytes keep the order independent of char's signedness: 0x80 against 0x61 gives 128
    // - 97 = 31, not -225.
    int d = static_cast<uint8_t>(lowerAscii(a[i])) - static_cast<uint8_t>(lowerAscii(b[i]));
    if (d != 0) return d;
  }
  // With the shared prefix equal, the shorter string sorts first: "ab" against "ABC" gives -1.
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace pagelinks
