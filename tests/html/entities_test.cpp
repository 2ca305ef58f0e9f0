#include "html/entities.h"

#include <gtest/gtest.h>

#include <string>

namespace pagelinks {
namespace {

TEST(Entities, Utf8OfNamedReferences) {
  struct Case {
    const char* name;
    std::string utf8;
  } cases[] = {
      {"nbsp", "\xC2\xA0"},
      {"Uuml", "\xC3\x9C"},
      {"uuml", "\xC3\xBC"},
      {"ContourIntegral", "\xE2\x88\xAE"},
      {"Tab", "\t"},
      {"NewLine", "\n"},
      {"quest", "?"},
      {"excl", "!"},
      {"amp", "&"},
      {"race", "\xE2\xA7\x9A"},  // U+29DA
      {"NBSP", ""},
      {"tab", ""},
      {"a", ""},
      {"", ""},
      {"nbsp;", ""},
      {"bsolhsub", ""},
      {"suphsol", ""},
      {"NotEqualTilde", ""},  // two code points in the standard's list
      {"acE", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entityToUtf8(c.name), c.utf8) << c.name;
  }
}

TEST(Entities, RunesIncludingTheOlderCodePoints) {
  struct Case {
    const char* entity;
    int32_t rune;
  } cases[] = {
      {"ohm", 0x2126},
      {"angst", 0x212B},
      {"OverBar", 0x00AF},
      {"UnderBar", 0x0332},
      {"epsi", 0x03F5},
      {"epsiv", 0x03B5},
      {"phiv", 0x03C6},
      {"varepsilon", 0x03B5},
      {"varphi", 0x03C6},
      {"#65", 65},
      {"#x3F", 63},
      {"#X3F", 63},
      {"#", 0},
      {"#a", 0},
      {"#x110000", 0},
      {"#x10FFFF", 0x10FFFF},
      {"#1114111", 0x10FFFF},
      {"#65x", 0},
      {"#x", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entityToRune(c.entity), c.rune) << c.entity;
  }
}

TEST(Entities, TableIsSortedAndComplete) {
  EXPECT_EQ(detail::kEntityCount, 2031);
  for (int i = 1; i < detail::kEntityCount; ++i) {
    ASSERT_LT(detail::kEntityTable[i - 1].name, detail::kEntityTable[i].name) << i;
  }
  // Every entry is found by its own name.
  for (const detail::EntityEntry& e : detail::kEntityTable) {
    ASSERT_EQ(entityToRune(e.name), e.rune) << e.name;
  }
}

TEST(Entities, Utf8Encoding) {
  struct Case {
    uint32_t c;
    std::string bytes;
  } cases[] = {
      {0, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD800, "\xED\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
      {0x200000, "\xF8\x88\x80\x80\x80"},
      {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
      {0x80000000, ""},
      {0xFFFFFFFF, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toUTF8(static_cast<int32_t>(c.c)), c.bytes) << std::hex << c.c;
  }
}

}  // namespace
}  // namespace pagelinks
