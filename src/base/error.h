// Errors: the one way failures travel.
//
// A failure in pagelinks is a typed error carried as a C++ exception derived from Error
// below, which carries the trace of the operations that were active when it was raised.
// Two other exceptions are thrown on purpose, and nothing else (no std::runtime_error or
// the like):
// - std::bad_alloc, for memory that cannot be had (an allocation, or a block mapped for
//   the tree or its printed form). It carries no trace: on the main thread it ends the
//   run with "out of memory" (main); on a helper, or for the memory of a speed-up taken
//   under AllocationMayFail, it is that helper's or speed-up's giving up.
// - HelperGaveUp, thrown only on a helper (its depth budget met, or its caller stopping
//   it) and caught where the helper starts (base/helpers.h); it never reaches main.
//
// Who catches what. A failure ends the run: the top of main catches it, writes the report
// and exits with status 1. Other code catches only to do one of these, and says which:
// - Release and pass on: a catch that frees or restores what it holds (a socket that
//   failed its handshake, a table entry put back, the guarded section's clean-up) and
//   then throws the same failure on, by `throw;` or reraise.
// - Answer the helper's giving up: a helper thread's failure (no memory, its depth budget,
//   an error of its work) never travels; its start-up catches it and the caller does the
//   work itself on the plain path, which meets any real failure in its own place
//   (base/helpers.h). The same for the memory of a speed-up that cannot be had
//   (AllocationMayFail): the run goes the plain way.
// - Expected outcomes of the protocol, decided where the catch is: a reused connection
//   found gone before any answer is sent once more on a new one (fetch/httpclient.cpp);
//   a TLS stream that ends without close_notify while a body is read to its end is kept
//   as a pending failure, raised only when that body is the page (readToTheEnd in
//   fetch/response.cpp); such an end while waiting for an answer on a reused connection
//   means no answer.
// Anything else, caught, goes on to main unchanged.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace pagelinks {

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

#define PL_DECLARE_ERROR_KIND(Kind)                                                  \
  class Kind : public Error { /* NOLINT(bugprone-macro-parentheses): a class name */ \
   public:                                                                           \
    explicit Kind(std::string message) : Error(#Kind, std::move(message)) {}         \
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

}  // namespace pagelinks
