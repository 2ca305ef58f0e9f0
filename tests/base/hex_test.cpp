/*
 * Checks hexValue for all 256 byte values against plain range tests, 'a' and 'A' both giving 10
 * and non-digits -1, and twice at compile time.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

namespace pagelinks {
namespace {

TEST(HexTest, EveryByte) {
  for (int b = 0; b < 256; ++b) {
    int expected = -1;
    if (b >= '0' && b <= '9') expected = b - '0';
    if (b >= 'a' && b <= 'f') expected = b - 'a' + 10;
    if (b >= 'A' && b <= 'F') expected = b - 'A' + 10;
    EXPECT_EQ(hexValue(static_cast<char>(b)), expected) << b;
  }
  static_assert(hexValue('F') == 15 && hexValue('g') == -1);
}

}  // namespace
}  // namespace pagelinks
