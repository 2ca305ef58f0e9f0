#include "driver/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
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

// Standard output behind the seam. Each write or writev takes the next step of a script:
// at most its bytes, or its errno; once the script is used up, every write takes all. What
// was taken is kept. poll takes the next of its own errors, and then reports room.
struct WriteStep {
  size_t most = 0;
  int error = 0;
};

struct ScriptedOutput {
  static inline std::vector<WriteStep> steps;
  static inline size_t next = 0;
  static inline std::vector<int> pollErrors;
  static inline size_t polls = 0;
  static inline std::string taken;

  // How much of count the next step takes; -1 with errno set where it fails.
  static ssize_t allowed(size_t count) {
    if (next == steps.size()) return static_cast<ssize_t>(count);
    const WriteStep step = steps[next++];
    if (step.error != 0) {
      errno = step.error;
      return -1;
    }
    return static_cast<ssize_t>(std::min(count, step.most));
  }

  static ssize_t write(int, const void* data, size_t count) {
    const ssize_t n = allowed(count);
    if (n > 0) taken.append(static_cast<const char*>(data), static_cast<size_t>(n));
    return n;
  }

  static ssize_t writev(int, const iovec* parts, int count) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += parts[i].iov_len;
    const ssize_t n = allowed(total);
    size_t left = n > 0 ? static_cast<size_t>(n) : 0;
    for (int i = 0; i < count && left > 0; ++i) {
      const size_t part = std::min(left, parts[i].iov_len);
      taken.append(static_cast<const char*>(parts[i].iov_base), part);
      left -= part;
    }
    return n;
  }

  static int poll(pollfd* fds, nfds_t count, int timeout) {
    EXPECT_EQ(count, 1U);
    EXPECT_EQ(fds[0].events, POLLOUT);
    EXPECT_EQ(timeout, -1);
    if (polls++ < pollErrors.size()) {
      errno = pollErrors[polls - 1];
      return -1;
    }
    fds[0].revents = POLLOUT;
    return 1;
  }
};

class ScriptedOutputUse {
 public:
  ScriptedOutputUse(std::vector<WriteStep> steps, std::vector<int> pollErrors) {
    std::fflush(stdout);
    ScriptedOutput::steps = std::move(steps);
    ScriptedOutput::next = 0;
    ScriptedOutput::pollErrors = std::move(pollErrors);
    ScriptedOutput::polls = 0;
    ScriptedOutput::taken.clear();
    consoleCalls() = {&ScriptedOutput::write, &ScriptedOutput::writev, &ScriptedOutput::poll};
  }
  ~ScriptedOutputUse() { consoleCalls() = saved_; }
  ScriptedOutputUse(const ScriptedOutputUse&) = delete;
  ScriptedOutputUse& operator=(const ScriptedOutputUse&) = delete;

 private:
  ConsoleCalls saved_ = consoleCalls();
};

// Each way a line is written: a short one (put together and written once), a long one
// (gathered), one of more pieces than one gathering takes, and one in pieces as they come.
struct LineWriter {
  const char* what;
  std::string line;  // what it writes, line feed included
  std::function<void()> write;
};

std::vector<LineWriter> lineWriters() {
  static const std::string body(5000, 'x');
  static const std::vector<std::string_view> many(100, "many pieces of thirty bytes..");
  std::string manyText;
  for (std::string_view piece : many) manyText += piece;
  return {
      {"a short line", "found a link!/x\0y/z\n"s,
       [] {
         echoBinSafe({"found a link!", "/x\0y"sv, "/z"});
       }},
      {"a long line", "<" + body + ">\n",
       [] {
         echoBinSafe({"<", "", body, ">"});
       }},
      {"a line of many pieces", manyText + "\n", [] { echoBinSafe(many); }},
      {"a line in pieces", "<" + body + manyText + "\n",
       [] {
         ConsoleLine line;
         const std::string_view first[] = {"<", body};
         line.put(first);
         line.put(many);
         line.end();
       }},
  };
}

// A line meets each answer the system may give a write of standard output, then the next
// line is written: interrupted, would-block and short writes are continued where they
// stopped; a reader gone drops the rest of the line, line feed and all, and only that; every
// other failure is an OSError with the system's message, raised from the line's own record.
TEST(ConsoleWriteTest, EachAnswerOfTheSystem) {
  constexpr size_t kWhole = std::string::npos;
  struct Case {
    const char* what;
    std::vector<WriteStep> steps;
    std::vector<int> pollErrors;
    size_t polls;
    size_t kept;        // bytes of the line that reach the output
    std::string error;  // the message of the OSError, if it fails
    int errorCode;
  } cases[] = {
      {"written at once", {}, {}, 0, kWhole, "", 0},
      {"interrupted", {{0, EINTR}, {0, EINTR}}, {}, 0, kWhole, "", 0},
      {"would block", {{0, EAGAIN}}, {}, 1, kWhole, "", 0},
      {"would block, the wait interrupted", {{0, EAGAIN}}, {EINTR, EAGAIN}, 3, kWhole, "", 0},
      {"short writes", {{1}, {2}, {0}, {7}, {1}}, {}, 0, kWhole, "", 0},
      {"short, interrupted and would block in turn",
       {{3}, {0, EINTR}, {5}, {0, EAGAIN}, {1}},
       {},
       1,
       kWhole,
       "",
       0},
      {"disk full", {{0, ENOSPC}}, {}, 0, 0, "No space left on device", ENOSPC},
      {"disk full after a short write",
       {{3}, {0, ENOSPC}},
       {},
       0,
       3,
       "No space left on device",
       ENOSPC},
      {"disk full after an interruption",
       {{0, EINTR}, {0, ENOSPC}},
       {},
       0,
       0,
       "No space left on device",
       ENOSPC},
      {"an I/O error", {{0, EIO}}, {}, 0, 0, "Input/output error", EIO},
      {"the wait fails", {{2}, {0, EAGAIN}}, {ENOMEM}, 1, 2, "Cannot allocate memory", ENOMEM},
      {"the reader has gone", {{0, EPIPE}}, {}, 0, 0, "", 0},
      {"the reader goes midway", {{4}, {0, EINTR}, {0, EPIPE}}, {}, 0, 4, "", 0},
  };
  for (const LineWriter& writer : lineWriters()) {
    for (const Case& c : cases) {
      const std::string row = std::string(writer.what) + ", " + c.what;
      ScriptedOutputUse output(c.steps, c.pollErrors);
      try {
        writer.write();
        EXPECT_EQ(c.error, "") << row << ": no error";
        echoBinSafe({"next"});
      } catch (const OSError& err) {
        EXPECT_EQ(err.message(), c.error) << row;
        EXPECT_EQ(err.errorCode(), c.errorCode) << row;
        ASSERT_FALSE(err.trace().empty()) << row;
        EXPECT_EQ(err.trace().back().name, "echoBinSafe") << row;
      }
      std::string expected = writer.line.substr(0, c.kept);
      if (c.error.empty()) expected += "next\n";
      EXPECT_TRUE(ScriptedOutput::taken == expected)
          << row << ": " << ScriptedOutput::taken.size() << " bytes, not " << expected.size();
      EXPECT_EQ(ScriptedOutput::polls, c.polls) << row;
    }
  }
}

// Standard output moved to a real descriptor for as long as it lives, for lines to meet
// what the kernel answers.
class StdoutOn {
 public:
  explicit StdoutOn(int fd) : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    dup2(fd, STDOUT_FILENO);
  }
  ~StdoutOn() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  StdoutOn(const StdoutOn&) = delete;
  StdoutOn& operator=(const StdoutOn&) = delete;

 private:
  int saved_;
};

// The same against the kernel: a full device, a descriptor not open for writing, a pipe
// nobody reads (SIGPIPE ignored, as the program has it), for a line written at once and
// one in pieces.
TEST(ConsoleWriteTest, WhatTheKernelAnswers) {
  const sighandler_t oldPipe = std::signal(SIGPIPE, SIG_IGN);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  const int full = open("/dev/full", O_WRONLY);
  const int readOnly = open("/dev/null", O_RDONLY);
  ASSERT_GE(full, 0);
  ASSERT_GE(readOnly, 0);
  const struct {
    const char* what;
    int fd;
    std::string error;
  } cases[] = {
      {"a full device", full, "No space left on device"},
      {"a descriptor for reading", readOnly, "Bad file descriptor"},
      {"a pipe nobody reads", ends[1], ""},
  };
  for (const auto& c : cases) {
    for (const LineWriter& writer : lineWriters()) {
      std::string got;
      {
        const StdoutOn on(c.fd);
        try {
          writer.write();
          echoBinSafe({"next"});
        } catch (const OSError& err) {
          got = err.message();
        }
      }
      EXPECT_EQ(got, c.error) << c.what << ", " << writer.what;
    }
  }
  close(full);
  close(readOnly);
  close(ends[1]);
  std::signal(SIGPIPE, oldPipe);
}

// A standard output with no descriptor goes through the stream, whose failures are met the
// same way: the reader gone drops the line, anything else ends the run.
struct FailingCookie {
  int error = 0;  // the first write fails with it; the others take everything
  std::string taken;
};

ssize_t writeCookie(void* cookie, const char* data, size_t size) {
  auto* c = static_cast<FailingCookie*>(cookie);
  if (c->error != 0) {
    errno = std::exchange(c->error, 0);
    return -1;
  }
  c->taken.append(data, size);
  return static_cast<ssize_t>(size);
}

TEST(ConsoleWriteTest, AStreamWithoutADescriptor) {
  const struct {
    const char* what;
    int error;
    std::string taken;
    std::string message;
  } cases[] = {
      {"written", 0, "<ab>\nnext\n", ""},
      {"the reader has gone", EPIPE, "next\n", ""},
      {"disk full", ENOSPC, "", "No space left on device"},
  };
  for (const auto& c : cases) {
    for (const bool inPieces : {false, true}) {
      FailingCookie cookie{c.error, ""};
      std::fflush(stdout);
      std::FILE* const real = stdout;
      stdout = fopencookie(&cookie, "w", {nullptr, writeCookie, nullptr, nullptr});
      ASSERT_NE(stdout, nullptr);
      std::string message;
      try {
        if (inPieces) {
          ConsoleLine line;
          const std::string_view pieces[] = {"<", "ab", ">"};
          line.put(pieces);
          line.end();
        } else {
          echoBinSafe({"<", "ab", ">"});
        }
        echoBinSafe({"next"});
      } catch (const OSError& err) {
        message = err.message();
      }
      std::fclose(stdout);
      stdout = real;
      EXPECT_EQ(cookie.taken, c.taken) << c.what << (inPieces ? ", in pieces" : "");
      EXPECT_EQ(message, c.message) << c.what << (inPieces ? ", in pieces" : "");
    }
  }
}

}  // namespace
}  // namespace pagelinks
