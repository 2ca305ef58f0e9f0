/*
 * Checks the text composeReport makes of a raised error, and how the process ends on a fatal
 * signal or a failed allocation. The text tests open OpGuard entries, let a body raise inside them
 * and compare the report of the caught error. The ending tests run their statement under
 * EXPECT_EXIT, in a child process, so handlers installed there and the death itself leave the test
 * process as it was. They match both the way the child ended and what it wrote to stderr.
 */
#include "driver/report.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "base/error.h"
#include "base/helpers.h"
#include "base/trace.h"

namespace pagelinks {
namespace {

// Runs body with the given operations active (outermost first) and returns the report of
// the error that body raises.
struct Op {
  // Bare pointers that own nothing; the tests fill them with string literals, which live for the
  // whole run.
  const char* name;
  const char* file;
  int32_t line;
};

// Guards opened inside body are already gone when the handler runs, so their trace lines have to
// come from the error itself. An exception of another type passes through.
std::string reportOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& err) {
    return composeReport(err);
  }
  ADD_FAILURE() << "nothing was raised";
  return {};
}

// Recursion keeps one guard alive in each frame; a loop would close each guard at the end of its
// turn. With ops {f, g}, the first call opens f, the second opens g inside it, and the third finds
// index 2 equal to the size and runs body under both.
std::string reportWithOps(std::vector<Op> ops, const std::function<void()>& body,
                          size_t index = 0) {
  if (index == ops.size()) return reportOf(body);
  OpGuard guard(ops[index].name, ops[index].file, ops[index].line);
  return reportWithOps(ops, body, index + 1);
}

TEST(ReportTest, TraceLinesAndClosingLine) {
  struct Case {
    const char* what;
    std::vector<Op> ops;
    std::function<void()> raiser;
    std::string expected;
  };
  const std::string loc24 = "abcdefghijklmnopqrst.cpp";   // 24 characters
  const std::string loc25 = "abcdefghijklmnopqrstu.cpp";  // 25 characters
  // The location is filled up to 25 characters but is followed by at least one space: "m.cpp(12)"
  // has 9 and gets 16, while the 25-character name with "(7)" has 28 and gets one. The file names
  // are made up and differ from this file's, so raise leaves the given line numbers alone.
  const Case cases[] = {
      {"short location is padded to column 26",
       {{"main", "m.cpp", 12}},
       [] { raise(ValueError("bad")); },
       "m.cpp(12)                main\nError: unhandled exception: bad [ValueError]\n"},
      {"line 0 prints without parentheses",
       {{"main", "m.cpp", 0}},
       [] { raise(ValueError("x")); },
       "m.cpp                    main\nError: unhandled exception: x [ValueError]\n"},
      {"24 characters get one space",
       {{"f", "abcdefghijklmnopqrst.cpp", 0}},
       [] { raise(KeyError("k")); },
       loc24 + " f\nError: unhandled exception: k [KeyError]\n"},
      {"25 characters and more get one space",
       {{"f", "abcdefghijklmnopqrstu.cpp", 0}, {"g", "abcdefghijklmnopqrstu.cpp", 7}},
       [] { raise(KeyError("k")); },
       loc25 + " f\n" + loc25 + "(7) g\nError: unhandled exception: k [KeyError]\n"},
      {"empty message leaves two spaces before the kind",
       {{"main", "m.cpp", 3}},
       [] { raise(ValueError("")); },
       "m.cpp(3)                 main\nError: unhandled exception:  [ValueError]\n"},
      {"a multi-line message prints as it is",
       {{"main", "m.cpp", 3}},
       [] { raise(OSError(ECONNREFUSED, "more")); },
       "m.cpp(3)                 main\nError: unhandled exception: Connection refused\n"
       "Additional info: more [OSError]\n"},
      {"nothing active: the chain traceback says so",
       {},
       [] { raise(EOFError("EOF reached")); },
       "No stack traceback available\nError: unhandled exception: EOF reached [EOFError]\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reportWithOps(c.ops, c.raiser), c.expected) << c.what;
  }
}

// The expected line is counted back from __LINE__, so the distance between the raise statement and
// raiseLine must stay two lines; a line added between them fails the test.
TEST(ReportTest, RaiseMovesTheLineOfAnOperationInTheSameFile) {
  std::string report = reportOf([] {
    PL_OP("outer");
    raise(ValueError("v"));  // the line of this statement is in the trace
  });
  int raiseLine = __LINE__ - 2;
  std::string expected = "tests/driver/report_test.cpp(" + std::to_string(raiseLine) + ")";
  EXPECT_EQ(report.substr(0, expected.size()), expected) << report;
  // The path alone has 28 characters, more than the padded width, so exactly one space comes
  // before the name.
  EXPECT_NE(report.find(" outer\n"), std::string::npos) << report;
}

TEST(ReportTest, ReraiseAppendsTheChainInMarkers) {
  std::string report = reportWithOps({{"main", "m.cpp", 1}}, [] {
    try {
      // This guard closes as the exception leaves the try block, before the handler's opens. That
      // is why inner stands only in the first trace and handler only in the marked one, while
      // main, still open around both, appears twice.
      OpGuard inner("inner", "i.cpp", 5);
      raise(ValueError("again"));
    } catch (Error& err) {
      OpGuard handler("handler", "h.cpp", 9);
      reraise(err);
    }
  });
  EXPECT_EQ(report,
            "m.cpp(1)                 main\n"
            "i.cpp(5)                 inner\n"
            "[[reraised from:\n"
            "m.cpp(1)                 main\n"
            "h.cpp(9)                 handler\n"
            "]]\n"
            "Error: unhandled exception: again [ValueError]\n");
}

TEST(ReportDeathTest, FatalSignalsPrintTracebackAndDieBySignal) {
  struct Case {
    int signo;
    // A regular expression, hence the escaped dots, parentheses and question mark.
    const char* line;
  };
  const Case cases[] = {
      {SIGABRT, "SIGABRT: Abnormal termination\\."},
      {SIGFPE, "SIGFPE: Arithmetic error\\."},
      {SIGILL, "SIGILL: Illegal operation\\."},
      {SIGINT, "SIGINT: Interrupted by Ctrl-C\\."},
      {SIGSEGV, "SIGSEGV: Illegal storage access\\. \\(Attempt to read from nil\\?\\)"},
  };
  for (const Case& c : cases) {
    // The signal is raised on the calling thread and handled before std::raise returns, so the
    // guard is still open and main appears in the traceback. KilledBySignal wants death by that
    // same signal, which an exit with an error code would not satisfy. The anchors make the
    // pattern cover the whole of stderr.
    EXPECT_EXIT(
        {
          registerSignalHandler();
          OpGuard guard("main", "m.cpp", 4);
          std::raise(c.signo);
        },
        testing::KilledBySignal(c.signo),
        std::string("^Traceback \\(most recent call last\\)\nm.cpp\\(4\\) +main\n") + c.line +
            "\n$")
        << c.line;
  }
}

TEST(ReportDeathTest, SigpipeIsIgnored) {
  // A write to a connection the peer has closed must fail with EPIPE, not end the run.
  EXPECT_EXIT(
      {
        registerSignalHandler();
        std::raise(SIGPIPE);
        std::fputs("still running", stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^still running$");
}

// A sanitizer's allocator reports an allocation it cannot make itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The check has an #if of its own because a compiler without __has_feature could not parse the
// call in the same condition as the defined test. Despite its name, the macro is set for the
// thread sanitizer too.
#define PL_UNDER_ASAN 1
#endif
#endif

TEST(ReportDeathTest, AllocationFailureSaysOutOfMemory) {
#ifdef PL_UNDER_ASAN
  GTEST_SKIP() << "a sanitizer's allocator reports exhausted memory itself";
#endif
  // 2^60 bytes is below the string's max_size on a 64-bit platform, so reserve really asks the
  // allocator instead of throwing length_error, and no allocator can supply it. The anchored
  // pattern also shows that no traceback is printed, although an operation is active.
  EXPECT_EXIT(
      {
        installOutOfMemoryHandler();
        OpGuard guard("main", "m.cpp", 4);
        std::string huge;
        huge.reserve(static_cast<size_t>(1) << 60);
      },
      testing::ExitedWithCode(1), "^out of memory\n$");
}

// A helper whose work is done again elsewhere gives up instead of ending the run; the
// run ends as before once the helper's scope is left.
TEST(ReportDeathTest, AllocationFailureThrowsWhereAHelperSaysSo) {
#ifdef PL_UNDER_ASAN
  GTEST_SKIP() << "a sanitizer's allocator reports exhausted memory itself";
#endif
  EXPECT_EXIT(
      {
        installOutOfMemoryHandler();
        std::string huge;
        {
          const AllocationMayFail throwing;
          try {
            // A failed reserve leaves the string unchanged, so the same string can make the same
            // request again after the scope is left.
            huge.reserve(static_cast<size_t>(1) << 60);
          } catch (const std::bad_alloc&) {
            showErrorMessage("thrown\n");
          }
        }
        huge.reserve(static_cast<size_t>(1) << 60);
      },
      testing::ExitedWithCode(1), "^thrown\nout of memory\n$");
}

// A helper's failed allocation reaches its own start-up, which says that the helper gave
// up; only the main thread's ends the run, and it says so once.
TEST(ReportDeathTest, AHelpersAllocationFailureIsItsGivingUp) {
#ifdef PL_UNDER_ASAN
  GTEST_SKIP() << "a sanitizer's allocator reports exhausted memory itself";
#endif
  // The message "gave up" needs both a successful start and a false wait. It comes from the main
  // thread after the wait, so it appears once though four helpers fail.
  EXPECT_EXIT(
      {
        installOutOfMemoryHandler();
        Helpers helpers;
        const bool started = helpers.start(4, [](unsigned) {
          // The bad_alloc leaves this function uncaught; wait then returns false.
          std::string huge;
          huge.reserve(static_cast<size_t>(1) << 60);
        });
        if (started && !helpers.wait()) showErrorMessage("gave up\n");
        std::string huge;
        huge.reserve(static_cast<size_t>(1) << 60);
      },
      testing::ExitedWithCode(1), "^gave up\nout of memory\n$");
}

TEST(ReportTest, ConsistencyChecksHaveKindsOfTheirOwn) {
  std::string assertion = reportOf([] { assertionFailed("n.k == xnElement", "Got xnText"); });
  EXPECT_NE(assertion.find("`n.k == xnElement` Got xnText [AssertionError]"), std::string::npos)
      << assertion;
  // The arguments are the index, then the lowest and highest allowed: 5, 0 and 2 give "5 not in 0
  // .. 2".
  std::string index = reportOf([] { indexOutOfRange(5, 0, 2); });
  EXPECT_NE(index.find("index 5 not in 0 .. 2 [IndexError]"), std::string::npos) << index;
}

}  // namespace
}  // namespace pagelinks
