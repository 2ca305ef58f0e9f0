// Errors, the chain of active operations, and the failure report.
//
// Every failure in pagelinks is a typed error carried as a C++ exception. Nothing
// catches it except the top of main, which writes the report and exits with status 1.
// The report shows which operations were active when the error was raised; that chain
// is kept by an RAII record (OpGuard) at the top of each traced function.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace pagelinks {

// ---------------------------------------------------------------------------------------
// The chain of active operations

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

[[noreturn]] void callDepthLimitReached() noexcept;

class OpGuard {
 public:
  OpGuard(const char* name, const char* file, int32_t line) noexcept
      : rec{detail::innermostActive, name, file, line, 0} {
    if (rec.prev != nullptr) rec.depth = static_cast<uint16_t>(rec.prev->depth + 1);
    // The signal handler may walk the chain at any instruction: the record must be
    // complete before it becomes reachable.
    std::atomic_signal_fence(std::memory_order_release);
    detail::innermostActive = &rec;
    if (rec.depth >= kMaxActiveOps) [[unlikely]]
      callDepthLimitReached();
  }
  ~OpGuard() { detail::innermostActive = rec.prev; }
  OpGuard(const OpGuard&) = delete;
  OpGuard& operator=(const OpGuard&) = delete;

  ActiveOp rec;
};

// Marks the enclosing function as an operation of the trace, under the given name.
#define PL_OP(opName) \
  ::pagelinks::OpGuard plOpGuard_ { opName, __FILE__, __LINE__ }
// The same, named after the enclosing function.
#define PL_FUNC() PL_OP(__func__)
// Records the current line in the enclosing operation, before a call worth naming.
#define PL_AT() (plOpGuard_.rec.line = __LINE__)

// ---------------------------------------------------------------------------------------
// Errors

struct TraceEntry {
  static constexpr int32_t kReraiseOpen = -10;
  static constexpr int32_t kReraiseClose = -100;

  std::string name;
  std::string file;
  int32_t line;
};

class Error : public std::exception {
 public:
  Error(std::string kind, std::string message);

  const std::string& kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const std::vector<TraceEntry>& trace() const noexcept { return trace_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // Copies the active-operation chain into the trace: whole on the first raise,
  // framed by the re-raise markers on every later one.
  void recordTrace();

 private:
  std::string kind_;
  std::string message_;
  std::vector<TraceEntry> trace_;
};

#define PL_DECLARE_ERROR_KIND(Kind)                                          \
  class Kind : public Error {                                                \
   public:                                                                   \
    explicit Kind(std::string message) : Error(#Kind, std::move(message)) {} \
  }

PL_DECLARE_ERROR_KIND(ValueError);
PL_DECLARE_ERROR_KIND(HttpRequestError);
PL_DECLARE_ERROR_KIND(ProtocolError);
PL_DECLARE_ERROR_KIND(SslError);
PL_DECLARE_ERROR_KIND(TimeoutError);
PL_DECLARE_ERROR_KIND(LibraryError);
PL_DECLARE_ERROR_KIND(IOError);
PL_DECLARE_ERROR_KIND(EOFError);
PL_DECLARE_ERROR_KIND(KeyError);
// Failed internal consistency checks.
PL_DECLARE_ERROR_KIND(IndexError);
PL_DECLARE_ERROR_KIND(OverflowError);
PL_DECLARE_ERROR_KIND(RangeError);
PL_DECLARE_ERROR_KIND(AssertionError);

#undef PL_DECLARE_ERROR_KIND

class OSError : public Error {
 public:
  // The message is the system's text for errorCode (nothing for 0), then, when
  // additional is not empty, "Additional info: " + additional on a line of its own;
  // "unknown OS error" if that leaves it empty.
  explicit OSError(int32_t errorCode, std::string_view additional = {});

  int32_t errorCode() const noexcept { return errorCode_; }

  static std::string composeMessage(int32_t errorCode, std::string_view additional);

 private:
  int32_t errorCode_;
};

namespace detail {
void noteRaiseSite(const char* file, int line) noexcept;
}

// Raises err: records the trace once, then throws it. The innermost operation's line is
// moved to the raise site when the raise happens in that operation's own file.
template <class E>
[[noreturn]] void raise(E err, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  detail::noteRaiseSite(file, line);
  err.recordTrace();
  throw err;
}

// Raises an error that is already in flight once more. Must be called from inside a
// handler of that error; the trace grows by the re-raise part.
[[noreturn]] void reraise(Error& err, const char* file = __builtin_FILE(),
                          int line = __builtin_LINE());

// Internal consistency checks. The message names the source position and the condition.
[[noreturn]] void assertionFailed(std::string_view condition, std::string_view detail,
                                  const char* file = __builtin_FILE(), int line = __builtin_LINE());
[[noreturn]] void indexOutOfRange(int64_t index, int64_t low, int64_t high,
                                  const char* file = __builtin_FILE(), int line = __builtin_LINE());

#define PL_ASSERT(cond)                                   \
  do {                                                    \
    if (!(cond)) ::pagelinks::assertionFailed(#cond, ""); \
  } while (false)

// ---------------------------------------------------------------------------------------
// The report

// The whole report for an error that reached the top: its trace (or the chain
// traceback when it has none) and "Error: unhandled exception: <message> [<kind>]".
std::string composeReport(const Error& err);

// Writes the report with one call of showErrorMessage.
void reportUnhandledError(const Error& err);

// The traceback of the active-operation chain: "Traceback (most recent call last)" and
// at most 128 operation lines, or "No stack traceback available".
std::string composeStackTrace();

// Writes that traceback to standard error.
void writeStackTrace() noexcept;

// Writes bytes to standard error in one piece; failures are ignored.
void showErrorMessage(std::string_view text) noexcept;

// Installs the fatal-signal handlers and ignores SIGPIPE. Called once, first thing.
void registerSignalHandler() noexcept;

// Ends the run when a 2001st operation is entered.
[[noreturn]] void callDepthLimitReached() noexcept;

// Makes a failed allocation end the run through outOfMemory.
void installOutOfMemoryHandler() noexcept;

// Ends the run with "out of memory", without a traceback.
[[noreturn]] void outOfMemory() noexcept;

}  // namespace pagelinks
