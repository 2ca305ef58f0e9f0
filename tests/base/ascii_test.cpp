/*
 * Checks the ASCII case helpers: byte conversion against a range test over all 256 values, string
 * lowering around bytes that must stay as they are, and case-blind comparison and equality from
 * one table of pairs.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace pagelinks {
namespace {

TEST(AsciiTest, OnlyLettersAToZChangeCase) {
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    // ASCII lower case lies 32 above upper case: 'A' is 65 and 'a' is 97.
    char lower = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c;
    char upper = b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : c;
    EXPECT_EQ(lowerAscii(c), lower) << b;
    EXPECT_EQ(upperAscii(c), upper) << b;
  }
}

TEST(AsciiTest, LowerCopyLeavesOtherBytes) {
  // The explicit length keeps the bytes after the NUL, which a plain C string would drop.
  const std::string withNul("A\0Z", 3);
  EXPECT_EQ(toLowerAscii(withNul), std::string("a\0z", 3));
  EXPECT_EQ(toLowerAscii("BlockQuote H1 @[`{\xC3\x84"), "blockquote h1 @[`{\xC3\x84");
  EXPECT_EQ(toLowerAscii(""), "");
}

TEST(AsciiTest, CompareAndEqualIgnoringCase) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"DIV", "div", 0},
      {"Div", "dIV", 0},
      {"", "", 0},
      {"a", "B", -1},
      {"b", "A", 1},
      {"tr", "TRx", -1},
      {"TRx", "tr", 1},
      // Both sides go to lower case: '[' lies between 'Z' and 'a'.
      {"[", "a", -1},
      {"[", "A", -1},
      // Bytes compare unsigned: a UTF-8 byte orders after every ASCII letter.
      {"\xC3", "z", 1},
      {"Chunked", "chunked", 0},
      {"close", "Close ", -1},
  };
  for (const Case& c : cases) {
    int d = cmpIgnoreCase(c.a, c.b);
    // The size of the result is left open, so it is reduced to -1, 0 or 1 first.
    EXPECT_EQ((d > 0) - (d < 0), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.sign == 0) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace pagelinks
