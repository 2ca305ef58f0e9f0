#include "driver/console.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/error.h"
#include "base/trace.h"

namespace pagelinks {

void echoBinSafe(std::initializer_list<std::string_view> pieces) {
  flockfile(stdout);
  for (std::string_view piece : pieces) {
    if (!piece.empty()) (void)fwrite_unlocked(piece.data(), 1, piece.size(), stdout);
  }
  (void)putc_unlocked('\n', stdout);
  (void)fflush_unlocked(stdout);
  funlockfile(stdout);
}

namespace {

constexpr size_t kFirstLineRoom = 80;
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
  std::string buf(kFirstLineRoom, '\n');
  size_t start = 0;
  for (;;) {
    std::memset(buf.data() + start, '\n', buf.size() - start);
    size_t room = buf.size() - start;
    int chunk = room > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(room);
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
    const void* lf = std::memchr(buf.data() + start, '\n', room);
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
