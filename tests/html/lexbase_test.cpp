#include "html/lexbase.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/pagememory.h"
#include "testing/pages.h"

namespace pagelinks {
namespace {

using testing::resident;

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

// The bytes in huge pages of the mapping that holds p, from the kernel's account of it.
size_t hugeBytesOfMappingAt(const void* p) {
  std::istringstream kib(testing::smapsFieldAt(p, "AnonHugePages:"));
  size_t n = 0;
  kib >> n;
  return n << 10;
}

size_t residentPages(const char* p, size_t size) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in(size / page);
  if (mincore(const_cast<char*>(p), size, in.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// A page read from room in huge pages goes back a whole huge page at a time as the reader
// passes it; the huge page it reads in stays whole. Given back up to the reader's small
// page, that one would be split, and its small pages would go back one by one. Over the
// page's last whole huge page and what follows it, it goes back in small steps. The page
// starts inside the room's first huge page, as a heap block's bytes do, and ends inside
// its last.
TEST(StringStream, PagesGoBackInWholeHugePages) {
  constexpr size_t kHuge = kHugePageSize;
  constexpr size_t kRoom = 8 * kHuge;
  MappedBlock room = MappedBlock::mapAligned(kRoom, kHuge);
  ASSERT_TRUE(room);
  room.adviseHugePages();
  std::memset(room.data(), 'x', room.size());
  if (hugeBytesOfMappingAt(room.data()) != room.size()) GTEST_SKIP() << "no huge pages here";
  const size_t offset = kHuge / 2 + 16;
  const size_t end = kRoom - kHuge / 4;
  auto stream = StringStream::overView({room.data() + offset, end - offset});
  stream->givePagesBack();
  // Reads of the socket's size: the positions fall anywhere in a page.
  std::vector<char> buffer(4000);
  const auto last = static_cast<int64_t>(buffer.size()) - 1;
  size_t at = offset;
  auto readTo = [&](size_t to) {
    while (at < to)
      at += static_cast<size_t>(stream->readDataStr(buffer.data(), last + 1, 0, last));
  };
  readTo(2 * kHuge + kHuge / 2);
  EXPECT_TRUE(resident(room.data()));  // before the page
  EXPECT_FALSE(resident(room.data() + offset + 4096));
  EXPECT_FALSE(resident(room.data() + kHuge));
  EXPECT_FALSE(resident(room.data() + 2 * kHuge - 1));
  EXPECT_TRUE(resident(room.data() + 2 * kHuge));
  EXPECT_EQ(hugeBytesOfMappingAt(room.data() + 3 * kHuge), kRoom - 2 * kHuge);
  // The page's last whole huge page is the room's seventh.
  readTo(6 * kHuge - kHuge / 4);
  EXPECT_TRUE(resident(room.data() + 5 * kHuge));
  readTo(6 * kHuge + kHuge / 2);
  EXPECT_FALSE(resident(room.data() + 6 * kHuge + kHuge / 4));
  EXPECT_TRUE(resident(room.data() + at + 4096));
  readTo(end);
  EXPECT_EQ(stream->readDataStr(buffer.data(), last + 1, 0, last), 0);
  EXPECT_FALSE(resident(room.data() + end - 4096));
  EXPECT_TRUE(resident(room.data() + end));  // after the page
  // The room's owner may hand the memory out again for small blocks: a first touch there
  // makes one small page, not a huge page of which little is used.
  room.data()[kHuge] = 'y';
  EXPECT_EQ(residentPages(room.data() + kHuge, kHuge), 1U);
}

}  // namespace
}  // namespace pagelinks
