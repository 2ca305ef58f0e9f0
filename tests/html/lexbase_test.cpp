#include "html/lexbase.h"

#include <gtest/gtest.h>

#include <string>

namespace pagelinks {
namespace {

CharSet refillChars() {
  CharSet s;
  s.set('\r');
  s.set('\n');
  s.set('/');
  return s;
}

struct Opened {
  CharReader r;
  explicit Opened(std::string input, int64_t window = 8192) {
    r.open(newStringStream(std::move(input)), window, refillChars());
  }
  char at(int64_t i) const { return r.data()[i]; }
};

TEST(CharReader, EmptyInputIsTheEndMarkerAtOnce) {
  Opened o("");
  EXPECT_EQ(o.r.cursor, 0);
  EXPECT_EQ(o.r.sentinel(), 0);
  EXPECT_EQ(o.at(0), '\0');
}

TEST(CharReader, ByteOrderMarkIsSkippedOnceAtTheStart) {
  Opened o("\xEF\xBB\xBFx\xEF\xBB\xBF");
  EXPECT_EQ(o.r.cursor, 3);
  EXPECT_EQ(o.r.lineBegin(), 3);
  EXPECT_EQ(o.at(3), 'x');
  EXPECT_EQ(o.r.getColNumber(o.r.cursor), 0);
  EXPECT_EQ(o.at(4), '\xEF');  // a later mark is data

  Opened only("\xEF\xBB\xBF");
  EXPECT_EQ(only.at(only.r.cursor), '\0');
}

TEST(CharReader, SentinelIsTheLastRefillCharacterOfAFullWindow) {
  // 8 bytes fill the window; the last "/" is the sentinel and the tail behind it moves to
  // the front at the refill.
  Opened o("ab/cd/efGH", 8);
  EXPECT_EQ(o.r.sentinel(), 5);
  int64_t pos = o.r.handleRefillChar(2);
  EXPECT_EQ(pos, 3);
  pos = o.r.handleRefillChar(5);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(o.r.cursor, 0);
  EXPECT_EQ(std::string(o.r.data(), 4), "efGH");
  EXPECT_EQ(o.at(4), '\0');
  EXPECT_EQ(o.r.sentinel(), 4);
  EXPECT_EQ(o.r.absolutePos(0), 6);
}

TEST(CharReader, WindowDoublesWhileItHoldsNoRefillCharacter) {
  Opened o("abcdefghijklmnopq/rs", 8);
  EXPECT_EQ(o.r.windowSize(), 32);
  EXPECT_EQ(o.r.sentinel(), 20);
  EXPECT_EQ(o.at(17), '/');
  EXPECT_EQ(o.at(20), '\0');

  // A full doubled window that then finds a refill character keeps it as the sentinel.
  Opened full("abcdefghijk/mnopqrstuvwxyz", 8);
  EXPECT_EQ(full.r.windowSize(), 16);
  EXPECT_EQ(full.r.sentinel(), 11);
}

TEST(CharReader, CrLfAcrossARefillIsOneLineEnd) {
  // The CR is the last refill character of the window; the LF arrives with the refill.
  Opened o("abcdefg\r\nxyz", 8);
  EXPECT_EQ(o.r.sentinel(), 7);
  int64_t pos = o.r.handleCR(7);
  EXPECT_EQ(o.r.lineNo, 2);
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(o.at(pos), 'x');
  EXPECT_EQ(o.r.getColNumber(pos), 0);
}

TEST(CharReader, LoneCrAndLoneLfEachCountOneLine) {
  Opened o("a\rb\nc\r\nd");
  int64_t pos = o.r.handleCR(1);
  EXPECT_EQ(o.at(pos), 'b');
  pos = o.r.handleLF(3);
  EXPECT_EQ(o.at(pos), 'c');
  pos = o.r.handleCR(5);
  EXPECT_EQ(o.at(pos), 'd');
  EXPECT_EQ(o.r.lineNo, 4);
  EXPECT_EQ(o.r.lineBegin(), pos);
}

TEST(CharReader, InputOfExactlyOneWindow) {
  std::string input(8192, 'a');
  input[4000] = '/';
  Opened o(input);
  EXPECT_EQ(o.r.sentinel(), 4000);
  int64_t pos = o.r.handleRefillChar(4000);
  EXPECT_EQ(pos, 0);
  // The 4191 bytes behind the "/" moved to the front; the end marker follows them.
  EXPECT_EQ(o.r.sentinel(), 4191);
  EXPECT_EQ(o.at(4191), '\0');
  EXPECT_EQ(o.at(4190), 'a');
}

TEST(CharReader, ColumnAfterANonLineRefillIsTheDistanceToTheStaleLineStart) {
  Opened o("abcdef/ghijk", 8);
  o.r.handleRefillChar(6);
  EXPECT_EQ(o.r.getColNumber(0), 0);
  EXPECT_EQ(o.r.getColNumber(3), 3);
  Opened later("x\nabcd/efgh", 8);
  later.r.handleLF(1);  // line starts at 2
  later.r.handleRefillChar(6);
  EXPECT_EQ(later.r.getColNumber(0), 2);  // |0 - 2|
}

}  // namespace
}  // namespace pagelinks
