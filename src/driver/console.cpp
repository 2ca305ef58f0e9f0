#include "driver/console.h"

#include <poll.h>
#include <stdio_ext.h>
#include <sys/single_threaded.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <span>

#include "base/error.h"
#include "base/trace.h"

namespace pagelinks {

namespace {

ConsoleCalls gConsoleCalls = {::write, ::writev, ::poll};

// A line is a handful of pieces, and a tree printed in blocks comes a few dozen at a
// time; longer lists are written in several calls.
constexpr size_t kMaxLinePieces = 64;
// Lines up to this long, line feed included, are put together before they are written.
constexpr size_t kShortLine = 2048;

// The line's own record is made only where its writing fails, so that a line written
// costs no more than its write.
[[noreturn]] void raiseWriteError(int err, CallSite site = {}) {
  PL_OP_AT("echoBinSafe", site);
  raise(OSError(err));
}

// Output left non-blocking by whoever shares it has no room now: wait until it has. An
// error state that poll reports (a reader gone, a descriptor closed) is met by the write
// that follows.
void waitWritable(int fd, CallSite site) {
  pollfd wanted{fd, POLLOUT, 0};
  while (consoleCalls().poll(&wanted, 1, -1) < 0) {
    if (errno != EINTR && errno != EAGAIN) raiseWriteError(errno, site);
  }
}

// A write that failed with err: true where it is to be tried again, false where the
// reader has gone and the rest of the line is dropped; every other failure ends the run.
bool writeAgainAfter(int err, int fd, CallSite site) {
  if (err == EINTR) return true;
  if (err == EAGAIN) {  // EWOULDBLOCK on Linux too
    waitWritable(fd, site);
    return true;
  }
  if (err == EPIPE) return false;
  raiseWriteError(err, site);
}

// Writes all of the n bytes at p, going on after a short write; false where the reader
// has gone.
bool writeAll(int fd, const char* p, size_t n, CallSite site) {
  while (n > 0) {
    const ssize_t written = consoleCalls().write(fd, p, n);
    if (written < 0) {
      if (writeAgainAfter(errno, fd, site)) continue;
      return false;
    }
    p += written;
    n -= static_cast<size_t>(written);
  }
  return true;
}

// Writes the pieces (at most kMaxLinePieces) and, if lineFeed, a line feed, in as few
// writev calls as the kernel takes; false where the reader has gone.
bool writeGathered(int fd, std::span<const std::string_view> pieces, bool lineFeed, CallSite site) {
  iovec parts[kMaxLinePieces + 1];
  int count = 0;
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    parts[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
  }
  static char lineFeedByte = '\n';
  if (lineFeed) parts[count++] = iovec{&lineFeedByte, 1};
  iovec* next = parts;
  while (count > 0) {
    const ssize_t written = consoleCalls().writev(fd, next, count);
    if (written < 0) {
      if (writeAgainAfter(errno, fd, site)) continue;
      return false;
    }
    auto left = static_cast<size_t>(written);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
}

// The stream reports that a write of standard output failed: false where its reader has
// gone; every other failure ends the run. A stream does not say how much of a failed
// write it kept, so its writes are never continued, interrupted or not.
bool streamGoesOn(CallSite site) {
  const int err = errno;
  clearerr_unlocked(stdout);
  if (err == EPIPE) return false;
  raiseWriteError(err, site);
}

// The pieces through the stream's buffer, where its descriptor cannot be written to
// directly, and, if lineFeed, a line feed and the flush; false where the reader has gone.
bool putThroughStream(std::span<const std::string_view> pieces, bool lineFeed, CallSite site) {
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    if (fwrite_unlocked(piece.data(), 1, piece.size(), stdout) != piece.size()) {
      return streamGoesOn(site);
    }
  }
  if (!lineFeed) return true;
  if (putc_unlocked('\n', stdout) == EOF || fflush_unlocked(stdout) != 0) {
    return streamGoesOn(site);
  }
  return true;
}

// Bytes that some other writer left in the stream go first, so the order holds. A reader
// that has gone is met again by the line's own write.
void flushWhatTheStreamHolds(CallSite site) {
  if (__fpending(stdout) > 0 && fflush_unlocked(stdout) != 0) (void)streamGoesOn(site);
}

// Hands the whole line to the kernel in as few calls as it takes, bypassing the stream's
// buffer: a short line is put together on the stack and written once (the kernel's plain
// write costs less than gathering pieces), a long one, such as a printed page, is gathered
// by writev straight from where its pieces lie, so it is never copied. False where the
// reader has gone.
bool writeLine(int fd, std::span<const std::string_view> pieces, CallSite site) {
  size_t total = 1;
  for (std::string_view piece : pieces) total += piece.size();
  if (total <= kShortLine) {
    char line[kShortLine];
    char* p = line;
    for (std::string_view piece : pieces) {
      if (piece.empty()) continue;
      std::memcpy(p, piece.data(), piece.size());
      p += piece.size();
    }
    *p++ = '\n';
    return writeAll(fd, line, static_cast<size_t>(p - line), site);
  }
  for (size_t at = 0; at < pieces.size(); at += kMaxLinePieces) {
    const size_t n = std::min(kMaxLinePieces, pieces.size() - at);
    if (!writeGathered(fd, pieces.subspan(at, n), at + n == pieces.size(), site)) return false;
  }
  return true;
}

// The stream's lock, held while a line is written, where another thread could write too.
class StdoutLock {
 public:
  StdoutLock() noexcept : held_(!__libc_single_threaded) {
    if (held_) flockfile(stdout);
  }
  ~StdoutLock() {
    if (held_) funlockfile(stdout);
  }
  StdoutLock(const StdoutLock&) = delete;
  StdoutLock& operator=(const StdoutLock&) = delete;

 private:
  bool held_;
};

}  // namespace

ConsoleCalls& consoleCalls() { return gConsoleCalls; }

void echoBinSafe(std::initializer_list<std::string_view> pieces, CallSite site) {
  echoBinSafe(std::span<const std::string_view>(pieces.begin(), pieces.size()), site);
}

void echoBinSafe(std::span<const std::string_view> pieces, CallSite site) {
  // The stream's lock keeps other threads' output out of the line. A report writes a
  // line per link and the lock costs two calls each, so it is taken only when the
  // process has another thread at all.
  const StdoutLock lock;
  const int fd = fileno_unlocked(stdout);
  if (fd < 0) {
    (void)putThroughStream(pieces, true, site);
    return;
  }
  flushWhatTheStreamHolds(site);
  (void)writeLine(fd, pieces, site);
}

ConsoleLine::~ConsoleLine() {
  if (locked_) funlockfile(stdout);
}

void ConsoleLine::put(std::span<const std::string_view> pieces) {
  if (!started_) {
    started_ = true;
    if (!__libc_single_threaded) {
      flockfile(stdout);
      locked_ = true;
    }
    fd_ = fileno_unlocked(stdout);
    if (fd_ >= 0) flushWhatTheStreamHolds({});
  }
  if (fd_ < 0) {
    if (!dropped_) dropped_ = !putThroughStream(pieces, false, {});
    return;
  }
  for (size_t at = 0; at < pieces.size() && !dropped_; at += kMaxLinePieces) {
    const size_t n = std::min(kMaxLinePieces, pieces.size() - at);
    dropped_ = !writeGathered(fd_, pieces.subspan(at, n), false, {});
  }
}

void ConsoleLine::end() {
  if (!started_) put({});
  if (!dropped_) {
    if (fd_ < 0) {
      (void)putThroughStream({}, true, {});
    } else {
      (void)writeGathered(fd_, {}, true, {});
    }
  }
  if (locked_) funlockfile(stdout);
  locked_ = false;
}

namespace {

constexpr size_t kFirstLineCapacity = 80;
constexpr size_t kLineGrowth = 128;

[[noreturn]] void raiseReadError(std::FILE* stream) {
  int err = errno;
  clearerr(stream);
  raise(IOError("errno: " + std::to_string(err) + " `" + std::strerror(err) + "`"));
}

// fgets gives no length, so the free part is filled with line feeds first; where the
// first line feed lands, and what stands around it, tells where the line really ended.
// Returns the line length, given the index of the first line feed in the part just read.
size_t lineLengthAt(const std::string& buf, size_t lf) {
  if (lf > 0 && buf[lf - 1] == '\r') return lf - 1;
  if (lf > 0 && buf[lf - 1] == '\0') {
    // A NUL from the input followed by its line feed leaves fgets' own NUL behind it;
    // otherwise the line feed is filler behind the NUL that ended a last, unterminated line.
    bool inputNul = lf + 1 < buf.size() && buf[lf + 1] == '\0';
    return inputNul ? lf : lf - 1;
  }
  return lf;
}

}  // namespace

std::string readLine(std::FILE* stream, CallSite site) {
  PL_FUNC_AT(site);
  std::string buf(kFirstLineCapacity, '\n');
  size_t start = 0;
  for (;;) {
    std::memset(buf.data() + start, '\n', buf.size() - start);
    size_t left = buf.size() - start;
    int chunk = left > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
    char* got;
    for (;;) {
      // A stale EINTR from some earlier call must not make an end of input look
      // interrupted: the retry would read on past it (a terminal waits for more).
      errno = 0;
      got = fgets(buf.data() + start, chunk, stream);
      if (got != nullptr || errno != EINTR) break;
      errno = 0;
      clearerr(stream);
    }
    if (got == nullptr && ferror(stream)) raiseReadError(stream);
    if (got == nullptr) {
      // End of input with nothing read into this part: the line is what earlier parts
      // read. Looking at the byte before the filler here would drop a CR or NUL that
      // ended a last line which happened to fill its part exactly.
      if (start == 0) raise(EOFError("EOF reached"));
      buf.resize(start);
      return buf;
    }
    const void* lf = std::memchr(buf.data() + start, '\n', left);
    if (lf != nullptr) {
      size_t length =
          lineLengthAt(buf, static_cast<size_t>(static_cast<const char*>(lf) - buf.data()));
      buf.resize(length);
      return buf;
    }
    // The part was filled without reaching the line's end: grow and read on over the
    // NUL that fgets left.
    start = buf.size() - 1;
    buf.resize(buf.size() + kLineGrowth);
  }
}

}  // namespace pagelinks
