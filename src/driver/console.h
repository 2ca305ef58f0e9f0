// The console: the only writer of standard output, and the reader of the address line.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/textsink.h"
#include "base/trace.h"

namespace pagelinks {

// Writes the pieces as one line: byte for byte (NUL bytes included), one line feed,
// flushed, under the stream's lock whenever another thread could write too. Nothing else
// writes to standard output.
//
// Output that cannot be written ends the run: OSError with the system's message (a full
// disk: "No space left on device"). An interrupted write, one that would block (output
// left non-blocking by whoever shares it; it is waited for with poll) and a short one are
// continued where they stopped. Only a reader that has gone (EPIPE: `pagelinks | head`)
// is no failure: the rest of the line is dropped quietly, and the next line is tried
// again, so the run ends as it would have.
void echoBinSafe(std::initializer_list<std::string_view> pieces, CallSite site = {});
void echoBinSafe(std::span<const std::string_view> pieces, CallSite site = {});

// A line written in pieces as they come, as a tree printed in blocks is: the same bytes
// as echoBinSafe writes, under the stream's lock from the first piece to the line feed.
// Its writes fail as echoBinSafe's do; once the reader has gone, the rest of the line is
// dropped.
class ConsoleLine final : public TextSink {
 public:
  ConsoleLine() = default;
  ConsoleLine(const ConsoleLine&) = delete;
  ConsoleLine& operator=(const ConsoleLine&) = delete;
  // A line not ended (its printing failed midway) is left without its line feed.
  ~ConsoleLine();

  void put(std::span<const std::string_view> pieces) override;
  // The line feed, flushed.
  void end();

 private:
  bool started_ = false;
  bool locked_ = false;
  bool dropped_ = false;
  int fd_ = -1;
};

// Reads one line from a stdio stream. The line feed, and one carriage return right
// before it, are not part of the line; a last line without a line feed is taken whole.
// EOFError "EOF reached" when the stream ends before any byte of a line; IOError
// "errno: N `text`" on a read error.
std::string readLine(std::FILE* stream, CallSite site = {});

// The system calls that write standard output, behind a seam so tests can inject faults
// (EINTR, EAGAIN, short writes, a full disk, a reader gone).
struct ConsoleCalls {
  ssize_t (*write)(int fd, const void* data, size_t count);
  ssize_t (*writev)(int fd, const iovec* parts, int count);
  int (*poll)(pollfd* fds, nfds_t count, int timeout);
};

// The calls in use; tests may replace them and must restore them.
ConsoleCalls& consoleCalls();

}  // namespace pagelinks
