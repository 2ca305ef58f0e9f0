#include "tree/hashes.h"

#include <gtest/gtest.h>

#include <string>

namespace pagelinks {
namespace {

TEST(HashTest, MurmurCheckValues) {
  struct Case {
    std::string_view text;
    int64_t expected;
  } cases[] = {
      {"", 0},
      {"hello", 0x248bfa47},
      {"abc", 0xb3dd93fa},
      // Published MurmurHash3_x86_32 values (seed 0), covering every tail length.
      {"a", 0x3c2569b2},
      {"ab", 0x9bbfd75f},
      {"abcd", 0x43ed676a},
      {"The quick brown fox jumps over the lazy dog", 0x2e4ff723},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hash(c.text), c.expected) << "text \"" << c.text << "\"";
  }
}

TEST(HashTest, BytesAboveAsciiAreUnsigned) {
  // A sign-extended tail byte would change the result.
  EXPECT_NE(hash("\xff"), hash("\x7f"));
  EXPECT_GE(hash("\xff\xfe\xfd"), 0);
  EXPECT_LE(hash("\xff\xfe\xfd"), int64_t{0xffffffff});
}

// These slots decide the printed order of attributes in a 64-slot table.
TEST(HashTest, HomeSlotsOfCommonAttributeNames) {
  struct Case {
    std::string_view key;
    int64_t slot;
  } cases[] = {{"src", 0},     {"charset", 1}, {"style", 4}, {"lang", 7}, {"type", 19},
               {"target", 25}, {"class", 30},  {"id", 33},   {"alt", 36}, {"href", 46},
               {"name", 48},   {"title", 55},  {"value", 46}};
  for (const Case& c : cases) EXPECT_EQ(hash(c.key) & 63, c.slot) << c.key;
}

TEST(HashTest, FoldingHashes) {
  EXPECT_EQ(hashIgnoreCase("Content-Type"), hashIgnoreCase("content-type"));
  EXPECT_EQ(hashIgnoreCase("ABC"), hashIgnoreCase("abc"));
  EXPECT_NE(hashIgnoreCase("abc"), hashIgnoreCase("abd"));
  EXPECT_NE(hashIgnoreCase("a_b"), hashIgnoreCase("ab"));
  EXPECT_EQ(hashIgnoreStyle("a_b"), hashIgnoreStyle("AB"));
  EXPECT_EQ(hashIgnoreStyle("__x__Y"), hashIgnoreStyle("xy"));
  EXPECT_EQ(hashIgnoreStyle("ab"), hashIgnoreCase("ab"));
  // Only ASCII letters fold.
  EXPECT_NE(hashIgnoreCase("\xc4"), hashIgnoreCase("\xe4"));
  // One-at-a-time over the single byte 97, worked out independently.
  EXPECT_EQ(hashIgnoreCase("A"), int64_t{29161854018});
  EXPECT_EQ(hashIgnoreCase(""), 0);
}

}  // namespace
}  // namespace pagelinks
