// The character reader: a window over an input stream that scanners index directly.
//
// Scanners never test for the end of the window. As far as any scanner may look, the
// window ends at a refill character or at the end marker (byte 0): the sentinel. A
// scanner that meets a refill character hands it to handleCR, handleLF or
// handleRefillChar, which return where scanning goes on and refill the window first when
// that character was the sentinel. Look-ahead compares only against characters that are
// not refill characters, so it stops at the sentinel at the latest.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/trace.h"

namespace pagelinks {

// What the reader needs of its input.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Copies up to last - first + 1 bytes into buffer[first .. last] (buffer holds
  // bufferLen bytes) and returns how many were copied; fewer only when the stream is
  // exhausted (0 once nothing is left).
  virtual int64_t readDataStr(char* buffer, int64_t bufferLen, int64_t first, int64_t last) = 0;
  virtual void close() = 0;
  // From now on, the pages of the room the stream reads go back to the system as they are
  // handed out: for room that its owner does not read again. A stream without such room
  // ignores it.
  virtual void givePagesBack() noexcept {}
};

// A stream that hands out the bytes of a text in order. A stream that owns its text lets
// go of it as soon as the last byte is handed out: the reader's window then holds what is
// still unread, and a large page need not be held twice while its tree is built.
class StringStream final : public InputStream {
 public:
  explicit StringStream(std::string text) : owned_(std::move(text)), data_(owned_) {}
  StringStream(const StringStream&) = delete;
  StringStream& operator=(const StringStream&) = delete;
  // Reads text without copying it; the bytes must outlive the stream.
  static std::shared_ptr<StringStream> overView(std::string_view text);

  int64_t readDataStr(char* buffer, int64_t bufferLen, int64_t first, int64_t last) override;
  void close() override;
  // Only a view's room is given back (see discardPages); an owned text goes as a whole.
  void givePagesBack() noexcept override { discarding_ = owned_.empty(); }

 private:
  struct ViewTag {};
  StringStream(ViewTag, std::string_view text) : data_(text) {}
  void discardHandedOut() noexcept;

  std::string owned_;
  std::string_view data_;
  size_t pos_ = 0;
  bool discarding_ = false;
  size_t discarded_ = 0;  // bytes at the start that went back
};

// A stream over a copy of text.
std::shared_ptr<InputStream> newStringStream(std::string text);

using CharSet = std::bitset<256>;

class CharReader {
 public:
  // Opens the reader with a window of bufLen bytes, fills it and skips a UTF-8 byte
  // order mark at the start.
  void open(std::shared_ptr<InputStream> input, int64_t bufLen, const CharSet& refillChars,
            CallSite site = {});
  void close();

  CharReader() = default;
  CharReader(const CharReader&) = delete;
  CharReader& operator=(const CharReader&) = delete;
  ~CharReader();

  // Each takes the index of the refill character a scanner has just met and returns the
  // index at which scanning continues, valid in the possibly refilled window.
  // handleCR and handleLF count a line end (CR LF is one); handleRefillChar does not.
  int64_t handleCR(int64_t pos);
  int64_t handleLF(int64_t pos);
  int64_t handleRefillChar(int64_t pos) {
    if (!refillChars_[static_cast<uint8_t>(buf_[static_cast<size_t>(pos)])]) failNotRefill(pos);
    return fillBaseLexer(pos);
  }
  // Steps over the character at pos, refilling the window when pos is the sentinel.
  int64_t fillBaseLexer(int64_t pos) {
    if (pos < sentinel_) return pos + 1;
    return refillAt(pos);
  }

  int64_t getColNumber(int64_t pos) const {
    return pos >= lineBegin_ ? pos - lineBegin_ : lineBegin_ - pos;
  }

  // The absolute input offset of a window index. Window indices of different fills
  // are not comparable; these are.
  int64_t absolutePos(int64_t pos) const { return windowBase_ + pos; }

  // The window; valid until the next handler call. kScanPadding bytes behind its end
  // are allocated too, so a scanner may load a block of up to that many bytes at any
  // index up to the sentinel; what lies behind the sentinel is never taken as input.
  const char* data() const { return buf_; }
  int64_t windowSize() const { return windowLen_; }
  static constexpr int64_t kScanPadding = 64;

  int64_t cursor = 0;
  int64_t lineNo = 1;

  int64_t sentinel() const { return sentinel_; }
  int64_t lineBegin() const { return lineBegin_; }

  // Keeps the window's bytes from .. to readable for a caller that holds them as a view:
  // the next refill, which moves them, copies them into *keep first and ends the pin.
  // Refills are rare, so a view that outlives several events costs no copy as a rule.
  void pin(int64_t from, int64_t to, std::string* keep) {
    pinFrom_ = from;
    pinTo_ = to;
    pinKeep_ = keep;
  }
  void unpin() { pinKeep_ = nullptr; }
  // Whether the pinned bytes are still in the window (no refill came since pin).
  bool pinned() const { return pinKeep_ != nullptr; }

 private:
  void fillBuffer(CallSite site = {});
  int64_t refillAt(int64_t pos);
  void skipUtf8Bom();
  [[noreturn]] void failNotRefill(int64_t pos) const;
  // Makes room for a window of len bytes plus the padding, keeping the bytes held.
  void resizeWindow(int64_t len);
  // The highest index in downTo .. from holding a refill character, or -1.
  int64_t lastRefillChar(int64_t from, int64_t downTo) const;

  // windowLen_ bytes of window, then the padding. A raw block grown by realloc: bytes
  // are never filled in advance, so a large window costs only the pages input reaches
  // (and a large block grows by remapping rather than copying).
  char* buf_ = nullptr;
  int64_t windowLen_ = 0;  // the window size; it only ever doubles
  std::shared_ptr<InputStream> input_;
  int64_t sentinel_ = 0;
  int64_t lineBegin_ = 0;
  int64_t windowBase_ = 0;  // input offset of buf_[0]
  CharSet refillChars_;
  // The refill characters as a list when there are few, for scanning blocks at a time.
  char refillList_[4] = {};
  int refillCount_ = 0;
  int64_t pinFrom_ = 0;
  int64_t pinTo_ = 0;
  std::string* pinKeep_ = nullptr;
};

}  // namespace pagelinks
