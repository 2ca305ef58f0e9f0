// The console: the only writer of standard output, and the reader of the address line.
#pragma once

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
void echoBinSafe(std::initializer_list<std::string_view> pieces);
void echoBinSafe(std::span<const std::string_view> pieces);

// A line written in pieces as they come, as a tree printed in blocks is: the same bytes
// as echoBinSafe writes, under the stream's lock from the first piece to the line feed.
// A write error drops the rest of the line, as it drops the rest of echoBinSafe's.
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

}  // namespace pagelinks
