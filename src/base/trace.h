// The chain of active operations and its traceback.
//
// The failure report shows which operations were active when an error was raised; that
// chain is kept by an RAII record (OpGuard) at the top of each traced function, so it
// stays right while exceptions unwind. The signal handler and the nesting-limit exit read
// the same chain, so its traceback can be composed without taking locks or allocating.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace pagelinks {

// One running operation. Records live on the stack of the operation they describe and
// are linked innermost first, so the signal handler can walk them without allocating.
struct ActiveOp {
  ActiveOp* prev;
  const char* name;
  const char* file;
  int32_t line;
  uint16_t depth;  // active operations outside this one; 0 for the outermost
};

// More than this many nested operations end the run (see callDepthLimitReached).
inline constexpr int kMaxActiveOps = 2000;

// The innermost active operation, or nullptr.
ActiveOp* innermostOp() noexcept;

namespace detail {
// The innermost active operation; read through innermostOp(). Declared here so that the
// records, taken in every traced function, are made in place rather than by a call.
extern constinit thread_local ActiveOp* innermostActive;
}  // namespace detail

// Ends the run when a 2001st operation is entered: the chain traceback and the limit's
// message on standard error, status 1, nothing released.
[[noreturn]] void callDepthLimitReached() noexcept;

// Where a call was made. Each traced function takes one as its last parameter, defaulted,
// so the compiler fills in the file and line of every call and the calling operation's
// record can name the call it is executing without a marker line before each call. A
// helper that is not traced itself but calls or raises on behalf of an operation takes
// one the same way and passes it on, so the line stays that of the call in the
// operation. (std::source_location is not usable with clang 14 and libstdc++ 12; the
// builtins behind it are.)
struct CallSite {
  const char* file = __builtin_FILE();
  int32_t line = __builtin_LINE();
};

// The same file, for the paths __FILE__ and __builtin_FILE() give. The literals of one
// translation unit are usually one object, so the comparison of text is rarely reached.
inline bool sameSourceFile(const char* a, const char* b) noexcept {
  return a == b || std::strcmp(a, b) == 0;
}

// Moves op's current line to the call at site. A call made in another file (an inline
// helper in a header, say) names no line of op's file, so it leaves the line alone.
inline void noteCallSite(ActiveOp* op, CallSite site) noexcept {
  if (op != nullptr && sameSourceFile(op->file, site.file)) op->line = site.line;
}

class OpGuard {
 public:
  OpGuard(const char* name, const char* file, int32_t line) noexcept
      : rec{detail::innermostActive, name, file, line, 0} {
    enter();
  }
  // Entered from the call at caller: the calling operation's line moves there first, so
  // that every report from here on (the nesting limit's included) names that call.
  OpGuard(const char* name, const char* file, int32_t line, CallSite caller) noexcept
      : rec{detail::innermostActive, name, file, line, 0} {
    noteCallSite(rec.prev, caller);
    enter();
  }
  ~OpGuard() { detail::innermostActive = rec.prev; }
  OpGuard(const OpGuard&) = delete;
  OpGuard& operator=(const OpGuard&) = delete;

  ActiveOp rec;

 private:
  void enter() noexcept {
    if (rec.prev != nullptr) rec.depth = static_cast<uint16_t>(rec.prev->depth + 1);
    // The signal handler may walk the chain at any instruction: the record must be
    // complete before it becomes reachable.
    std::atomic_signal_fence(std::memory_order_release);
    detail::innermostActive = &rec;
    if (rec.depth >= kMaxActiveOps) [[unlikely]]
      callDepthLimitReached();
  }
};

// Marks the enclosing function as an operation of the trace, under the given name,
// entered from the call at site (the function's CallSite parameter).
#define PL_OP_AT(opName, site) \
  ::pagelinks::OpGuard plOpGuard_ { opName, __FILE__, __LINE__, site }
// The same, named after the enclosing function.
#define PL_FUNC_AT(site) PL_OP_AT(__func__, site)
// For the few operations whose callers cannot pass a site (operators, the outermost
// operation): the calling operation keeps the line it had.
#define PL_OP(opName) \
  ::pagelinks::OpGuard plOpGuard_ { opName, __FILE__, __LINE__ }
#define PL_FUNC() PL_OP(__func__)

// ---------------------------------------------------------------------------------------
// Composing tracebacks

// A fixed buffer that texts are appended to without allocating, so the signal handler
// and the nesting-limit exit can compose their reports while the heap may be in use.
// What does not fit is cut off.
class FixedText {
 public:
  void append(std::string_view s) noexcept;
  void appendChar(char c, size_t count = 1) noexcept;
  void appendInt(int64_t v) noexcept;
  size_t size() const noexcept { return used_; }
  std::string_view view() const noexcept { return {data_.data(), used_}; }
  void clear() noexcept { used_ = 0; }

 private:
  static constexpr size_t kSize = 64 * 1024;
  std::array<char, kSize> data_{};
  size_t used_ = 0;
};

// The growing counterpart of FixedText, for reports composed on the normal path.
class GrowingText {
 public:
  explicit GrowingText(std::string& out) : out_(out) {}
  void append(std::string_view s) { out_.append(s); }
  void appendChar(char c, size_t count = 1) { out_.append(count, c); }
  void appendInt(int64_t v) { out_.append(std::to_string(v)); }
  size_t size() const { return out_.size(); }

 private:
  std::string& out_;
};

// Names line up in column 26 whenever the location is shorter than 25 characters.
inline constexpr size_t kTraceNameColumn = 25;

// The trace-line rule: the file, "(line)" when the line is positive, padding to the name
// column (at least one space), the operation name.
template <class Out>
void appendTraceLine(Out& out, std::string_view file, int64_t line, std::string_view name) {
  size_t start = out.size();
  out.append(file);
  if (line > 0) {
    out.append("(");
    out.appendInt(line);
    out.append(")");
  }
  size_t written = out.size() - start;
  out.appendChar(' ', written < kTraceNameColumn ? kTraceNameColumn - written : 1);
  out.append(name);
  out.append("\n");
}

// The traceback of the active-operation chain: "Traceback (most recent call last)" and
// at most 128 operation lines, or "No stack traceback available". Safe in a signal
// handler.
void appendChainTraceback(FixedText& out) noexcept;

// The one buffer of the reports that end the process (a fatal signal, the nesting limit);
// only one of them can be under way.
FixedText& fatalText() noexcept;

// The chain traceback as a string.
std::string composeStackTrace();

// Writes the chain traceback to standard error.
void writeStackTrace() noexcept;

// Writes bytes to standard error in one piece; failures are ignored.
void showErrorMessage(std::string_view text) noexcept;

}  // namespace pagelinks
