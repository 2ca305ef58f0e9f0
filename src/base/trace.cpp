/*
 * Turns the thread's chain of active operations into a traceback, using fixed storage so that
 * composing it needs no heap. The records are linked by OpGuard; here they are read from the
 * innermost outwards, put in calling order and appended to one shared buffer, which is then copied
 * into a string or written to standard error.
 */
#include "base/trace.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pagelinks {

constinit thread_local ActiveOp* detail::innermostActive = nullptr;

ActiveOp* innermostOp() noexcept { return detail::innermostActive; }

// ---------------------------------------------------------------------------------------

void FixedText::append(std::string_view s) noexcept {
  // used_ never exceeds kSize, so the subtraction cannot wrap. With 65530 bytes used, a text of 10
  // adds its first 6.
  size_t n = s.size() < kSize - used_ ? s.size() : kSize - used_;
  std::memcpy(data_.data() + used_, s.data(), n);
  used_ += n;
}

void FixedText::appendChar(char c, size_t count) noexcept {
  for (size_t i = 0; i < count && used_ < kSize; ++i) data_[used_++] = c;
}

void FixedText::appendInt(int64_t v) noexcept {
  char digits[24];
  size_t n = 0;
  // Negating in unsigned arithmetic keeps the lowest int64_t defined, whose magnitude does not fit
  // the signed type.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // The body runs at least once so that 0 yields a digit. Digits come out lowest first and are
  // appended in reverse.
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) appendChar('-');
  while (n > 0) appendChar(digits[--n]);
}

namespace {

// At most this many operation lines: the outermost 31, an omission line, the innermost 96.
constexpr int kMaxTraceLines = 128;
constexpr int kOuterLines = 31;
constexpr int kInnerLines = 96;

}  // namespace

void appendChainTraceback(FixedText& out) noexcept {
  ActiveOp* op = detail::innermostActive;
  if (op == nullptr) {
    out.append("No stack traceback available\n");
    return;
  }
  out.append("Traceback (most recent call last)\n");
  // The chain links innermost first; collect it outermost first without allocating.
  static ActiveOp* ordered[kMaxActiveOps + 1];
  int count = 0;
  // The array has one slot more than the limit because the operation that breaks the limit is
  // already linked when its traceback is composed: 2001 records.
  for (ActiveOp* p = op; p != nullptr && count <= kMaxActiveOps; p = p->prev) ordered[count++] = p;
  int total = count;
  auto line = [&](int indexFromOutermost) {
    ActiveOp* p = ordered[count - 1 - indexFromOutermost];
    appendTraceLine(out, p->file, p->line, p->name);
  };
  if (total <= kMaxTraceLines) {
    for (int i = 0; i < total; ++i) line(i);
    return;
  }
  for (int i = 0; i < kOuterLines; ++i) line(i);
  out.append("(");
  // For 2001 operations this gives 2001 - 127 = 1874, and 31 + 1874 + 96 adds up to the total
  // again.
  out.appendInt(total - (kMaxTraceLines - 1));
  out.append(" calls omitted) ...\n");
  for (int i = total - kInnerLines; i < total; ++i) line(i);
}

FixedText& fatalText() noexcept {
  static FixedText text;
  return text;
}

std::string composeStackTrace() {
  FixedText& out = fatalText();
  out.clear();
  appendChainTraceback(out);
  // The copy keeps the result intact when a later report clears the shared buffer.
  return std::string(out.view());
}

void writeStackTrace() noexcept {
  FixedText& out = fatalText();
  out.clear();
  appendChainTraceback(out);
  showErrorMessage(out.view());
}

void showErrorMessage(std::string_view text) noexcept {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    // An interrupted write is tried again, and a partial one continues with the rest; a result of
    // 0 ends the loop, which could otherwise spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void callDepthLimitReached() noexcept {
  FixedText& out = fatalText();
  out.clear();
  appendChainTraceback(out);
  out.append(
      "Error: call depth limit reached in a debug build (2000 function calls). "
      "The limit is fixed in this build (kMaxActiveOps in src/base/trace.h); "
      "pages nested this deeply are better read without recursion.\n");
  showErrorMessage(out.view());
  // Unlike exit(), this runs no atexit handlers and no destructors of static objects.
  _exit(1);
}

}  // namespace pagelinks
