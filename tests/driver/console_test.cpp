#include "driver/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pagelinks {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

std::FILE* streamOf(const std::string& bytes) {
  std::FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

TEST(ReadLineTest, LineEndsAndBytes) {
  struct Case {
    const char* what;
    std::string input;
    std::string line;
  };
  const std::string longLine(100000, 'x');
  const Case cases[] = {
      {"CR LF ends the line", "abc\r\n", "abc"},
      {"LF ends the line", "abc\nrest\n", "abc"},
      {"no line end takes the whole rest", "abc", "abc"},
      {"a lone CR at the end stays", "abc\r", "abc\r"},
      {"a CR inside stays", "a\rb\n", "a\rb"},
      {"an empty line is a line", "\nx", ""},
      {"embedded NUL stays", "a\0b\n"s, "a\0b"s},
      {"NUL right before the line feed stays", "ab\0\n"s, "ab\0"s},
      {"NUL as the last byte stays", "ab\0"s, "ab\0"s},
      {"79 bytes fill the first part exactly", std::string(79, 'y'), std::string(79, 'y')},
      {"80 bytes and a line feed", std::string(80, 'y') + "\n", std::string(80, 'y')},
      {"CR LF split at the first growth", std::string(78, 'y') + "\r\n", std::string(78, 'y')},
      {"a line of 100 000 bytes", longLine + "\r\n", longLine},
      {"a last line filling its part keeps its CR", std::string(78, 'y') + "\r",
       std::string(78, 'y') + "\r"},
      {"a last line filling its part keeps its NUL", std::string(78, 'y') + "\0"s,
       std::string(78, 'y') + "\0"s},
      {"the same after a growth", std::string(206, 'y') + "\r", std::string(206, 'y') + "\r"},
  };
  for (const Case& c : cases) {
    std::FILE* f = streamOf(c.input);
    EXPECT_EQ(readLine(f), c.line) << c.what;
    std::fclose(f);
  }
}

TEST(ReadLineTest, EmptyInputIsEndOfFile) {
  std::FILE* f = streamOf("");
  try {
    readLine(f);
    ADD_FAILURE() << "no error";
  } catch (const Error& err) {
    EXPECT_EQ(err.kind(), "EOFError");
    EXPECT_EQ(err.message(), "EOF reached");
  }
  std::fclose(f);
}

// A stream whose reads follow a script: each step hands out its bytes, or ends the input
// (empty bytes, no error), or fails with an errno. Like a terminal, it can go on after an
// end of input.
struct ReadStep {
  std::string bytes;
  int error = 0;
};

struct ScriptedStream {
  std::vector<ReadStep> steps;
  size_t next = 0;
  size_t used = 0;  // bytes of steps[next] already handed out
};

ssize_t readScripted(void* cookie, char* buf, size_t size) {
  auto* s = static_cast<ScriptedStream*>(cookie);
  if (s->next == s->steps.size()) return 0;
  const ReadStep& step = s->steps[s->next];
  if (step.error != 0) {
    ++s->next;
    errno = step.error;
    return -1;
  }
  const size_t n = std::min(size, step.bytes.size() - s->used);
  std::memcpy(buf, step.bytes.data() + s->used, n);
  s->used += n;
  if (s->used == step.bytes.size()) {
    ++s->next;
    s->used = 0;
  }
  return static_cast<ssize_t>(n);
}

TEST(ReadLineTest, InterruptionsEndsAndErrors) {
  struct Case {
    const char* what;
    int errnoBefore;
    std::vector<ReadStep> steps;
    std::string line;   // when it succeeds
    std::string error;  // kind and message when it fails
  } cases[] = {
      {"an interrupted read is retried", 0, {{"", EINTR}, {"abc\n"}}, "abc", ""},
      {"interrupted twice", 0, {{"", EINTR}, {"", EINTR}, {"abc"}}, "abc", ""},
      {"an old EINTR is not this read's", EINTR, {{""}, {"late\n"}}, "", "EOFError EOF reached"},
      {"a read error", 0, {{"", EIO}}, "", "IOError errno: 5 `Input/output error`"},
  };
  for (const Case& c : cases) {
    ScriptedStream script{c.steps};
    std::FILE* f = fopencookie(&script, "r", {readScripted, nullptr, nullptr, nullptr});
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    errno = c.errnoBefore;
    try {
      EXPECT_EQ(readLine(f), c.line) << c.what;
      EXPECT_EQ(c.error, "") << c.what;
    } catch (const Error& err) {
      EXPECT_EQ(err.kind() + " " + err.message(), c.error) << c.what;
      EXPECT_FALSE(std::ferror(f)) << c.what << ": the error state is cleared";
    }
    std::fclose(f);
  }
}

TEST(ReadLineTest, ReadErrorNamesErrno) {
  std::FILE* f = std::fopen("/dev/null", "w");
  ASSERT_NE(f, nullptr);
  try {
    readLine(f);
    ADD_FAILURE() << "no error";
  } catch (const Error& err) {
    EXPECT_EQ(err.kind(), "IOError");
    EXPECT_EQ(err.message(), "errno: 9 `Bad file descriptor`");
  }
  EXPECT_FALSE(std::ferror(f)) << "the error state is cleared";
  std::fclose(f);
}

TEST(EchoBinSafeTest, WritesPiecesAndOneLineFeed) {
  testing::internal::CaptureStdout();
  echoBinSafe({"found a link!", "", "/x\0y"s, "/z"});
  echoBinSafe({});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "found a link!/x\0y/z\n\n"s);
}

TEST(EchoBinSafeTest, LinesOfEveryLengthStayWholeAndInOrder) {
  // Around the length where a line stops being put together before it is written, and
  // far past it; bytes another writer left in the stream come out before the line.
  const size_t lengths[] = {0, 1, 2046, 2047, 2048, 5000, 1 << 20};
  for (size_t length : lengths) {
    const std::string body(length, 'x');
    testing::internal::CaptureStdout();
    std::fputs("left in the stream|", stdout);
    echoBinSafe({"<", std::string_view(body).substr(0, length / 2), "",
                 std::string_view(body).substr(length / 2), ">"});
    std::fputs("after|", stdout);
    echoBinSafe({"end"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "left in the stream|<" + body + ">\nafter|end\n")
        << "length " << length;
  }
}

TEST(EchoBinSafeTest, ManyPiecesMakeOneLine) {
  testing::internal::CaptureStdout();
  echoBinSafe({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"});
  const std::string longPiece(3000, 'y');
  echoBinSafe({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", longPiece});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "abcdefghijk\nabcdefghij" + longPiece + "\n");
}

// A line written as its pieces come: after what the stream held, in order, pieces of
// every kind among them (empty, NUL bytes, more than one write takes), and one line feed
// at its end; a line with no piece at all is a bare line feed.
TEST(ConsoleLineTest, PiecesAsTheyComeMakeOneLine) {
  const std::string longPiece(70000, 'y');
  std::vector<std::string_view> many(100, "m");
  testing::internal::CaptureStdout();
  std::fputs("left in the stream|", stdout);
  {
    ConsoleLine line;
    const std::string_view first[] = {"<", "", "a\0b"sv};
    line.put(first);
    line.put(many);
    line.put({});
    const std::string_view last[] = {longPiece, ">"};
    line.put(last);
    line.end();
  }
  {
    ConsoleLine empty;
    empty.end();
  }
  echoBinSafe({"after"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "left in the stream|<a\0b"s + std::string(100, 'm') + longPiece + ">\n\nafter\n");
}

// Once a write fails, the rest of the line is dropped, its line feed too, and the next
// line is written again.
TEST(ConsoleLineTest, AWriteErrorDropsTheRestOfTheLine) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(ends[1], STDOUT_FILENO), STDOUT_FILENO);
  {
    ConsoleLine line;
    const std::string_view before[] = {"before"};
    line.put(before);
    // Now writing fails: standard output is a descriptor opened for reading only.
    ASSERT_EQ(dup2(ends[0], STDOUT_FILENO), STDOUT_FILENO);
    const std::string_view failing[] = {"lost"};
    line.put(failing);
    ASSERT_EQ(dup2(ends[1], STDOUT_FILENO), STDOUT_FILENO);
    const std::string_view dropped[] = {"dropped"};
    line.put(dropped);
    line.end();
  }
  echoBinSafe({"next"});
  ASSERT_EQ(dup2(saved, STDOUT_FILENO), STDOUT_FILENO);
  close(saved);
  close(ends[1]);
  std::string got(64, '\0');
  const ssize_t n = read(ends[0], got.data(), got.size());
  close(ends[0]);
  got.resize(n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(got, "beforenext\n");
}

}  // namespace
}  // namespace pagelinks
