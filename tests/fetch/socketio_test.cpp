/*
 * Checks line reads, byte reads, peeks, time-outs and writes on local socket pairs, comparing
 * results with bytes known in advance. To script failures, tests replace recv or send in the table
 * behind netCalls() and put a saved copy back, since the table outlives the test. Byte reads
 * return 0 at the end of the stream and -1 for a disconnection that safeDisconnect keeps quiet; a
 * line read gives an empty string for both. Other failures are raised as errors.
 */
#include "fetch/socketio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fetch_test_util.h"

namespace pagelinks {
namespace {

using testing::FedSocket;
using testing::raisesError;

// Flag and error must both fit: a refused connection is a failure even with kSafeDisconnect, and a
// broken pipe or a reset is one without it, whatever other flag is set.
TEST(IsDisconnectionError, OnlyWithTheFlag) {
  EXPECT_TRUE(isDisconnectionError(kSafeDisconnect, ECONNRESET));
  EXPECT_TRUE(isDisconnectionError(kSafeDisconnect, EPIPE));
  EXPECT_TRUE(isDisconnectionError(kSafeDisconnect, ENETRESET));
  EXPECT_FALSE(isDisconnectionError(kSafeDisconnect, ECONNREFUSED));
  EXPECT_FALSE(isDisconnectionError(SocketFlags{}, EPIPE));
  EXPECT_FALSE(isDisconnectionError(SocketFlag::peek, ECONNRESET));
}

// ---------------------------------------------------------------------------------------
// Lines

std::vector<std::string> readLines(Socket& s, int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back(recvLine(s));
  return lines;
}

TEST(RecvLine, LineEndings) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  // An empty string means the end of the stream, so a blank line has to come back as "\r\n",
  // whichever ending was used. Text without an ending is dropped: after "a\nbcd" the second read
  // gives an empty string, not "bcd".
  const Case cases[] = {
      {"crlf", "HTTP/1.1 200 OK\r\nX: y\r\n\r\n", {"HTTP/1.1 200 OK", "X: y", "\r\n", ""}},
      {"bare lf", "a\nb\n\n", {"a", "b", "\r\n", ""}},
      {"bare cr", "a\rb\r\rc\n", {"a", "b", "\r\n", "c", ""}},
      {"cr then x", "a\rxyz\n", {"a", "xyz", ""}},
      {"partial last line is dropped", "a\nbcd", {"a", "", ""}},
      {"empty stream", "", {"", ""}},
  };
  for (const Case& c : cases) {
    FedSocket fed(c.bytes);
    EXPECT_EQ(readLines(fed.socket(), static_cast<int>(c.lines.size())), c.lines) << c.name;
  }
}

TEST(RecvLine, LineAcrossTheBufferEdge) {
  // The first read fills 4000 bytes; the second line crosses into the next refill, and a
  // CR LF is split by the edge.
  std::string first(3990, 'a');
  std::string second(20, 'b');
  // The first line and its CR LF take offsets 0 to 3991, the c's 3992 to 3998, the CR 3999, and
  // the LF 4000 in the next refill. Were that LF not joined to its CR, an extra blank line would
  // appear before the b's.
  std::string bytes = first + "\r\n" + std::string(7, 'c') + "\r" + "\n" + second + "\r\n";
  ASSERT_EQ(bytes.find('\r', 3993), 3999u);  // the CR is the buffer's last byte
  FedSocket fed(bytes);
  EXPECT_EQ(readLines(fed.socket(), 4),
            (std::vector<std::string>{first, std::string(7, 'c'), second, ""}));
}

TEST(RecvLine, LongLineStopsAfterMaximumPlusOne) {
  std::string line(1000001 + 5, 'x');
  FedSocket fed(line + "\n");
  // The read stops at 1000001 characters and leaves the rest in place: of 1000006 x's five remain,
  // and the next read returns them up to the LF.
  std::string got = recvLine(fed.socket(), -1, kSafeDisconnect, kMaxLineLength);
  EXPECT_EQ(got.size(), 1000001u);
  EXPECT_EQ(recvLine(fed.socket()), "xxxxx");
}

// After a CR the reader needs the next byte to know whether an LF belongs to the same ending. The
// peer has closed, so none comes, and the read raises an error instead of returning "abc".
TEST(RecvLine, CrAsTheLastByteHasNoErrorNumber) {
  FedSocket fed("abc\r");
  EXPECT_TRUE(raisesError([&] { recvLine(fed.socket()); }, "OSError",
                          "Additional info: No valid socket error code available"));
}

TEST(RecvLine, ResetByPeerIsQuiet) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SocketPtr s = newSocket(fds[0], AF_UNIX, SOCK_STREAM, 0, true);
  NetCalls saved = netCalls();
  netCalls().recv = [](int, void*, size_t, int) -> ssize_t {
    errno = ECONNRESET;
    return -1;
  };
  std::string line = "stale";
  readLine(*s, line);
  EXPECT_EQ(line, "");
  EXPECT_TRUE(raisesError([&] { readLine(*s, line, -1, SocketFlags{}); }, "OSError",
                          std::strerror(ECONNRESET)));
  netCalls() = saved;
  ::close(fds[1]);
}

// ---------------------------------------------------------------------------------------
// Byte reads

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // 4000 % 26 is 22, not 0, so a 4000-byte refill that is lost or repeated shifts the letters and
  // the comparison fails.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(Recv, AcrossRefills) {
  std::string bytes = pattern(12000);
  FedSocket fed(bytes);
  EXPECT_EQ(recv(fed.socket(), 10000), bytes.substr(0, 10000));
  EXPECT_EQ(recv(fed.socket(), 10000), bytes.substr(10000));
  EXPECT_EQ(recv(fed.socket(), 10000), "");
}

TEST(Recv, EarlyClose) {
  std::string bytes = pattern(6000);
  FedSocket fed(bytes);
  std::string text;
  EXPECT_EQ(recv(fed.socket(), text, 10000), 6000);
  EXPECT_EQ(text, bytes);
  EXPECT_EQ(recv(fed.socket(), text, 10000), 0);
  EXPECT_EQ(text, "");
}

// A buffered socket whose system reads give 3000 bytes, then a reset, then the end of the
// stream, counting the reads; the real reads come back when it goes.
class BytesThenReset {
 public:
  BytesThenReset() {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) std::abort();
    socket_ = newSocket(fds_[0], AF_UNIX, SOCK_STREAM, 0, true);
    calls = 0;
    netCalls().recv = [](int, void* dest, size_t count, int) -> ssize_t {
      switch (calls++) {
        case 0:
          std::memset(dest, 'a', std::min<size_t>(count, 3000));
          return 3000;
        case 1:
          errno = ECONNRESET;
          return -1;
        default:
          return 0;
      }
    };
  }
  BytesThenReset(const BytesThenReset&) = delete;
  BytesThenReset& operator=(const BytesThenReset&) = delete;
  ~BytesThenReset() {
    netCalls() = saved_;
    ::close(fds_[1]);
  }
  Socket& socket() { return *socket_; }

  // Static because the fake recv captures nothing and so cannot reach an object. The constructor
  // sets it to 0, and a test may do so again to replay the script on the same socket.
  static inline int calls = 0;

 private:
  // The initializer copies the table before the constructor body replaces recv. Copied any later,
  // it would hold the fake, and the destructor would leave that in place for other tests.
  NetCalls saved_ = netCalls();
  int fds_[2] = {-1, -1};
  SocketPtr socket_;
};

TEST(Recv, AFailureAfterSomeBytesIsReportedByTheNextRead) {
  // The system reports a reset once and then the end of the stream; the read that got
  // bytes before it returns them, and the failure must come with the next read.
  BytesThenReset fed;
  Socket& s = fed.socket();
  int& calls = BytesThenReset::calls;
  std::string text;
  // Of the 4000 bytes wanted, the first system read gives 3000 and the second the reset. This recv
  // returns the 3000 and holds the reset back for the next one; asking the system again would give
  // 0 and hide the failure. The last recv makes the third system read.
  EXPECT_EQ(recv(s, text, 4000, -1, SocketFlags{}), 3000);
  EXPECT_EQ(text, std::string(3000, 'a'));
  EXPECT_TRUE(raisesError([&] { recv(s, text, 4000, -1, SocketFlags{}); }, "OSError",
                          std::strerror(ECONNRESET)));
  EXPECT_EQ(text, "");
  EXPECT_EQ(recv(s, text, 4000, -1, SocketFlags{}), 0);
  EXPECT_EQ(calls, 3);

  // With safeDisconnect the reset is the quiet end, once; the bytes before it still count.
  calls = 0;
  EXPECT_EQ(recv(s, text, 4000), 3000);
  EXPECT_EQ(recv(s, text, 4000), -1);
  EXPECT_EQ(text, "");
  EXPECT_EQ(recv(s, text, 4000), 0);
}

// A socket whose peer has sent all its bytes and closed before the first read, so that
// even an unbuffered read, which takes what has arrived, sees the same bytes every run.
class PrefilledSocket {
 public:
  PrefilledSocket(const std::string& bytes, bool buffered) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    socket_ = newSocket(fds[0], AF_UNIX, SOCK_STREAM, 0, buffered);
    Fd peer(fds[1]);
    // Everything is sent in one blocking call before anyone reads, so the bytes must fit in the
    // kernel's socket buffer or the constructor would hang. The cases below use at most 12000.
    if (::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size())) {
      std::abort();
    }
  }
  Socket& socket() { return *socket_; }

 private:
  SocketPtr socket_;
};

// The appending read must hand over exactly what the read into a fresh text does, read by
// read, whatever the counts, the refills and the end of the stream.
TEST(Recv, AppendingReadMatchesTheReadIntoText) {
  struct Case {
    const char* name;
    size_t bytes;
    std::vector<int64_t> counts;
    int64_t timeout;
    bool buffered;
  };
  // The pieces case sets its reads around the 4000-byte refills: they end at offsets 1, 3999, 7999
  // and 8001, so two of them start one byte before an edge. The fifth read then finds 1999 bytes
  // and the sixth none.
  const Case cases[] = {
      {"whole buffers", 12000, {4000, 4000, 4000, 4000}, -1, true},
      {"pieces across refills", 10000, {1, 3998, 4000, 2, 4000, 4000}, -1, true},
      {"more than a buffer at once", 9000, {10000, 10}, -1, true},
      {"early close", 6000, {4000, 4000, 4000}, -1, true},
      {"nothing to read", 0, {4000, 1}, -1, true},
      {"a count of zero", 100, {0, 50, 0, 4000}, -1, true},
      {"with a time-out", 9000, {4000, 1, 3999, 4000}, 5000, true},
      {"unbuffered", 9000, {4000, 4000, 4000}, -1, false},
  };
  for (const Case& c : cases) {
    std::string bytes = pattern(c.bytes);
    PrefilledSocket plain(bytes, c.buffered);
    PrefilledSocket appending(bytes, c.buffered);
    std::string whole;
    std::string appended = "kept";
    for (size_t i = 0; i < c.counts.size(); ++i) {
      std::string text;
      int64_t want = recv(plain.socket(), text, c.counts[i], c.timeout);
      int64_t got = recv(appending.socket(), appended, kAppendRead, c.counts[i], c.timeout);
      whole += text;
      EXPECT_EQ(got, want) << c.name << ", read " << i;
      EXPECT_EQ(appended, "kept" + whole) << c.name << ", read " << i;
    }
  }
}

TEST(Recv, AFailedAppendingReadLeavesTheTextAsItWas) {
  BytesThenReset fed;
  Socket& s = fed.socket();
  int& calls = BytesThenReset::calls;
  std::string text = "before";
  EXPECT_EQ(recv(s, text, kAppendRead, 4000, -1, SocketFlags{}), 3000);
  EXPECT_EQ(text, "before" + std::string(3000, 'a'));
  // A failed read into a fresh text empties its string; the appending one must leave alone what
  // the caller has gathered, here "before" and the 3000 letters.
  EXPECT_TRUE(raisesError([&] { recv(s, text, kAppendRead, 4000, -1, SocketFlags{}); }, "OSError",
                          std::strerror(ECONNRESET)));
  EXPECT_EQ(text, "before" + std::string(3000, 'a'));
  EXPECT_EQ(recv(s, text, kAppendRead, 4000, -1, SocketFlags{}), 0);
  EXPECT_EQ(calls, 3);

  // With safeDisconnect the reset is quiet and the text still keeps what it had.
  calls = 0;
  text = "before";
  EXPECT_EQ(recv(s, text, kAppendRead, 4000), 3000);
  EXPECT_EQ(recv(s, text, kAppendRead, 4000), -1);
  EXPECT_EQ(text, "before" + std::string(3000, 'a'));
}

TEST(Recv, AfterLinesComesFromTheSameBuffer) {
  FedSocket fed("HTTP/1.1 200 OK\r\n\r\nbody");
  EXPECT_EQ(recvLine(fed.socket()), "HTTP/1.1 200 OK");
  EXPECT_EQ(recvLine(fed.socket()), "\r\n");
  // Reading the lines can pull the body into the buffer too, so a byte read that went straight to
  // the system would miss it.
  EXPECT_EQ(recv(fed.socket(), 4), "body");
}

TEST(Recv, WithTimeoutCollectsEverything) {
  std::string bytes = pattern(9000);
  FedSocket fed(bytes);
  EXPECT_EQ(recv(fed.socket(), 9000, 5000), bytes);
}

TEST(PeekChar, DoesNotConsume) {
  FedSocket fed("xy");
  char c = 0;
  EXPECT_EQ(peekChar(fed.socket(), c), 1);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(peekChar(fed.socket(), c), 1);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(recv(fed.socket(), 2), "xy");
  EXPECT_EQ(peekChar(fed.socket(), c), 0);
}

TEST(Timeouts, SilentPeerTimesOut) {
  // The peer stays open, so once the seven bytes are taken there is neither data nor an end of the
  // stream, and the later calls can finish only by timing out.
  FedSocket fed("partial", /*closeAfter=*/false);
  EXPECT_EQ(recv(fed.socket(), 7, 1000), "partial");
  EXPECT_TRUE(raisesError([&] { recvLine(fed.socket(), 30); }, "TimeoutError",
                          "Call to 'readLine' timed out."));
  EXPECT_TRUE(
      raisesError([&] { recv(fed.socket(), 1, 30); }, "TimeoutError", "Call to 'recv' timed out."));
}

TEST(Timeouts, BufferedBytesNeedNoWait) {
  FedSocket fed("abc\ndef\n", /*closeAfter=*/false);
  EXPECT_EQ(recvLine(fed.socket(), 1000), "abc");
  // The rest is already in the buffer: even a time-out of 0 finds it.
  EXPECT_EQ(recvLine(fed.socket(), 0), "def");
}

// ---------------------------------------------------------------------------------------
// Writes

struct SendScript {
  static inline std::vector<ssize_t> results;  // per attempt: >= 0 written, < 0 -errno
  static inline size_t next = 0;
  static inline std::string written;
  static ssize_t send(int, const void* data, size_t count, int flags) {
    EXPECT_TRUE(flags & MSG_NOSIGNAL);
    // Attempts beyond the script accept everything they are offered, so a test lists just the
    // results it cares about.
    ssize_t r = next < results.size() ? results[next] : static_cast<ssize_t>(count);
    ++next;
    if (r < 0) {
      errno = static_cast<int>(-r);
      return -1;
    }
    r = std::min(r, static_cast<ssize_t>(count));
    written.append(static_cast<const char*>(data), static_cast<size_t>(r));
    return r;
  }
};

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    socket_ = newSocket(fds_[0], AF_UNIX, SOCK_STREAM, 0, true);
    saved_ = netCalls();
    netCalls().send = &SendScript::send;
    SendScript::results.clear();
    SendScript::next = 0;
    SendScript::written.clear();
  }
  void TearDown() override {
    netCalls() = saved_;
    ::close(fds_[1]);
  }
  int fds_[2] = {-1, -1};
  SocketPtr socket_;
  NetCalls saved_{};
};

TEST_F(SendTest, ShortWritesAndRetriesStillSendEverything) {
  // The 3 writes "hel", the 2 writes "lo", the two errors write nothing, and 100 is cut to the six
  // bytes left, " world". Bytes sent twice would show up in `written`.
  SendScript::results = {3, -EINTR, 2, -EAGAIN, 100};
  send(*socket_, std::string_view("hello world"));
  EXPECT_EQ(SendScript::written, "hello world");
}

TEST_F(SendTest, HundredRetriesAreAllowedNotMore) {
  // A hundred failures use up the retries, and attempt 101, beyond the script, writes the byte.
  // With 101 failures that attempt fails too, and the send gives up with its errno.
  SendScript::results.assign(100, -EINTR);
  send(*socket_, std::string_view("x"));
  EXPECT_EQ(SendScript::written, "x");

  SendScript::results.assign(101, -EAGAIN);
  SendScript::next = 0;
  EXPECT_TRUE(raisesError(
      [&] { send(*socket_, std::string_view("x")); }, "OSError",
      std::string(std::strerror(EAGAIN)) + "\nAdditional info: Could not send all data."));
}

TEST_F(SendTest, NothingWrittenOrQuietDisconnectionDoesNotLoop) {
  // With one scripted entry a second attempt would succeed and raise nothing, so the expected
  // error proves that a zero write ends the send at once. The same holds for EPIPE below: the flag
  // keeps the disconnection quiet, but unsent data is still an error.
  SendScript::results = {0};
  EXPECT_TRUE(raisesError([&] { send(*socket_, std::string_view("x")); }, "OSError",
                          "Additional info: Could not send all data."));
  SendScript::results = {-EPIPE};
  SendScript::next = 0;
  EXPECT_TRUE(raisesError(
      [&] { send(*socket_, std::string_view("x")); }, "OSError",
      std::string(std::strerror(EPIPE)) + "\nAdditional info: Could not send all data."));
}

TEST_F(SendTest, OtherErrorsAreReported) {
  SendScript::results = {-ECONNREFUSED};
  EXPECT_TRUE(raisesError([&] { send(*socket_, std::string_view("x")); }, "OSError",
                          std::strerror(ECONNREFUSED)));
  SendScript::results = {-EPIPE};
  SendScript::next = 0;
  EXPECT_TRUE(raisesError([&] { send(*socket_, std::string_view("x"), SocketFlags{}); }, "OSError",
                          std::strerror(EPIPE)));
}

}  // namespace
}  // namespace pagelinks
