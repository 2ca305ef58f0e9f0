// Fuzzes the console line reader over a stream whose reads hand out fuzzer-chosen pieces
// and fail with EINTR in between. Every line of a text without NUL bytes must come back
// exactly, then the end of input.
#define _GNU_SOURCE 1  // fopencookie
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "driver/console.h"

namespace {

struct Feed {
  std::string_view text;
  size_t pos = 0;
  uint32_t plan = 0;  // drives the piece sizes and the interruptions
  bool lastFailed = false;
  // Interruptions anywhere: stdio then drops what one fgets call had taken of its line,
  // so only the absence of faults is checked. Otherwise a read is interrupted only where
  // a line has just ended, when no fgets call holds part of a line.
  bool anywhere = false;
};

uint32_t nextStep(Feed& feed) {
  feed.plan = feed.plan * 1103515245u + 12345u;
  return feed.plan >> 16;
}

ssize_t readPiece(void* cookie, char* buf, size_t size) {
  Feed& feed = *static_cast<Feed*>(cookie);
  uint32_t step = nextStep(feed);
  // An interrupted read: never twice in a row, so the reader always gets on.
  bool atLineStart = feed.pos == 0 || feed.text[feed.pos - 1] == '\n';
  if ((step & 7) == 0 && !feed.lastFailed && (feed.anywhere || atLineStart)) {
    feed.lastFailed = true;
    errno = EINTR;
    return -1;
  }
  feed.lastFailed = false;
  size_t piece = 1 + (step >> 3) % 200;
  size_t n = std::min({piece, size, feed.text.size() - feed.pos});
  std::memcpy(buf, feed.text.data() + feed.pos, n);
  feed.pos += n;
  return static_cast<ssize_t>(n);
}

// The lines as the reader must give them: cut at LF, one CR before it dropped; a last
// line without LF taken whole.
std::vector<std::string> expectedLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    size_t end = lf > start && text[lf - 1] == '\r' ? lf - 1 : lf;
    lines.emplace_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Feed feed;
  feed.plan = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8;
  feed.text = std::string_view(reinterpret_cast<const char*>(data + 2), size - 2);
  feed.anywhere = (data[0] & 2) != 0;
  cookie_io_functions_t calls{};
  calls.read = readPiece;
  std::FILE* stream = fopencookie(&feed, "r", calls);
  if (stream == nullptr) return 0;
  // A small stdio buffer puts its refills in the middle of lines.
  if ((data[0] & 1) != 0) setvbuf(stream, nullptr, _IOFBF, 1 + data[1] % 64);
  bool exact = !feed.anywhere && feed.text.find('\0') == std::string_view::npos;
  std::vector<std::string> expected = expectedLines(feed.text);
  size_t got = 0;
  for (;;) {
    std::string line;
    try {
      line = pagelinks::readLine(stream);
    } catch (const pagelinks::EOFError&) {
      break;
    }
    if (line.size() > feed.text.size()) __builtin_trap();
    if (exact && (got >= expected.size() || line != expected[got])) __builtin_trap();
    ++got;
    if (got > feed.text.size()) __builtin_trap();
  }
  if (exact && got != expected.size()) __builtin_trap();
  std::fclose(stream);
  return 0;
}
