/*
 * Checks the chain of active operations and the text made from it. An OpGuard links its record to
 * the innermost one and unlinks it at the end of its scope, a call site passed in moves the line
 * of the calling record, and the traceback is composed by walking the chain. The chain is shared
 * state: the tests that compare depths, counts or whole tracebacks need it empty when they start.
 */
#include "base/trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/error.h"

namespace pagelinks {
namespace {

// Nests n operations named op0 (outermost) .. op<n-1> and returns the chain traceback
// composed at the innermost one.
std::string tracebackAtDepth(int n, int i = 0) {
  // Composed here, while all n guards of the outer calls are still alive.
  if (i == n) return composeStackTrace();
  OpGuard guard("op", "t.cpp", i);
  return tracebackAtDepth(n, i + 1);
}

int countLines(const std::string& s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

TEST(TraceTest, ChainTracebackKeepsOuter31AndInner96) {
  std::string at128 = tracebackAtDepth(128);
  // One heading and a line per operation. Cutting starts at 129, since 31 outer lines, one
  // omission line and 96 inner ones already make 128.
  EXPECT_EQ(countLines(at128), 1 + 128);
  EXPECT_EQ(at128.find("omitted"), std::string::npos);

  std::string at129 = tracebackAtDepth(129);
  // Of operations 0 to 128 the first 31 are 0 to 30 and the last 96 are 33 to 128, which leaves
  // out 31 and 32.
  EXPECT_EQ(countLines(at129), 1 + 31 + 1 + 96);
  // Operation i records line i; line 0 prints without parentheses.
  EXPECT_NE(at129.find("t.cpp(30)                op\n(2 calls omitted) ...\nt.cpp(33) "),
            std::string::npos)
      << at129;
  EXPECT_EQ(at129.substr(0, 40), "Traceback (most recent call last)\nt.cpp ");
}

TEST(TraceTest, ChainTracebackWithNothingActive) {
  EXPECT_EQ(innermostOp(), nullptr);
  EXPECT_EQ(composeStackTrace(), "No stack traceback available\n");
}

TEST(TraceTest, GuardsLinkAndUnlinkWithDepth) {
  {
    OpGuard outer("outer", "o.cpp", 1);
    EXPECT_EQ(innermostOp(), &outer.rec);
    EXPECT_EQ(outer.rec.depth, 0);
    {
      OpGuard inner("inner", "i.cpp", 2);
      EXPECT_EQ(innermostOp(), &inner.rec);
      EXPECT_EQ(inner.rec.prev, &outer.rec);
      EXPECT_EQ(inner.rec.depth, 1);
    }
    EXPECT_EQ(innermostOp(), &outer.rec);
  }
  EXPECT_EQ(innermostOp(), nullptr);
}

TEST(TraceTest, TraceLinesPadToColumn26) {
  struct Case {
    const char* file;
    int64_t line;
    const char* expected;
  };
  // The name starts in column 26: "m.cpp(12)" has 9 characters and gets 16 spaces. Lines of zero
  // or below are not printed. A 24-character path still fits with one space, and a longer one
  // pushes the name right but keeps that space.
  const Case cases[] = {
      {"m.cpp", 12, "m.cpp(12)                f\n"},
      {"m.cpp", 0, "m.cpp                    f\n"},
      {"m.cpp", -3, "m.cpp                    f\n"},
      {"abcdefghijklmnopqrst.cpp", 0, "abcdefghijklmnopqrst.cpp f\n"},
      {"abcdefghijklmnopqrstu.cpp", 7, "abcdefghijklmnopqrstu.cpp(7) f\n"},
  };
  for (const Case& c : cases) {
    std::string grown;
    GrowingText g(grown);
    appendTraceLine(g, c.file, c.line, "f");
    EXPECT_EQ(grown, c.expected) << c.file << " " << c.line;
    FixedText fixed;
    appendTraceLine(fixed, c.file, c.line, "f");
    EXPECT_EQ(fixed.view(), c.expected) << c.file << " " << c.line;
  }
}

TEST(TraceTest, FixedTextCutsOffWhatDoesNotFit) {
  // Static storage outlives the test, so a repeated run would find the old contents without the
  // clear.
  static FixedText text;
  text.clear();
  std::string chunk(1000, 'x');
  for (int i = 0; i < 100; ++i) text.append(chunk);
  // 65 chunks make 65000 bytes, and the next one is cut to its first 536 to fill the buffer to
  // 65536.
  EXPECT_EQ(text.size(), 64u * 1024u);
  text.appendChar('y');
  text.appendInt(-12);
  EXPECT_EQ(text.size(), 64u * 1024u);
  text.clear();
  // The smallest 64-bit value, written as a subtraction because its digits alone exceed the signed
  // range. Its negation does not fit either, so printing must not rely on negating it.
  text.appendInt(-9223372036854775807 - 1);
  EXPECT_EQ(text.view(), "-9223372036854775808");
}

void nestOps(int n) {
  if (n == 0) return;
  PL_OP("nested");
  nestOps(n - 1);
}

TEST(TraceDeathTest, TwoThousandOperationsRunAndTheNextOneEndsTheRun) {
  // Runs in this process and unwinds fully, so the child below starts from an empty chain.
  nestOps(kMaxActiveOps);  // works
  // The operation over the limit is part of the report: 2001 in the chain less the 31 and 96 shown
  // gives 1874.
  EXPECT_EXIT(nestOps(kMaxActiveOps + 1), testing::ExitedWithCode(1),
              "\\(1874 calls omitted\\) \\.\\.\\.\n(.|\n)*Error: call depth limit reached in a "
              "debug build \\(2000 function calls\\)\\. [^\n]+\n$");
}

// A traced function that answers what its caller's record says once it has been entered.
int32_t callerLineSeen(CallSite site = {}) {
  // The default argument is evaluated at each call, so site names the caller's line and entering
  // moves the caller's record to it.
  PL_FUNC_AT(site);
  return innermostOp()->prev->line;
}

TEST(TraceTest, EachCallNamesItsOwnLineInTheCallingOperation) {
  PL_OP("caller");
  const int32_t firstCall = __LINE__ + 1;
  const int32_t seenAtFirst = callerLineSeen();
  const int32_t secondCall = __LINE__ + 1;
  const int32_t seenAtSecond = callerLineSeen();
  EXPECT_EQ(seenAtFirst, firstCall);
  EXPECT_EQ(seenAtSecond, secondCall);
  // Between calls the operation is still at the last one it made.
  EXPECT_EQ(plOpGuard_.rec.line, secondCall);
}

TEST(TraceTest, OnlyACallInTheCallersOwnFileMovesItsLine) {
  // The same path in another array: equal text, another pointer.
  static const char kSameText[] = "a.cpp";
  struct Case {
    const char* file;
    int32_t line;
    int32_t expected;
  };
  const Case cases[] = {
      {"a.cpp", 9, 9},
      {kSameText, 11, 11},
      {"a.h", 13, 5},  // an inline helper in a header: no line of a.cpp
      {"b.cpp", 15, 5},
  };
  OpGuard caller("caller", "a.cpp", 5);
  for (const Case& c : cases) {
    // Each round may move the line, so it is put back for the next case.
    caller.rec.line = 5;
    { OpGuard callee("callee", "c.cpp", 1, CallSite{c.file, c.line}); }
    EXPECT_EQ(caller.rec.line, c.expected) << c.file << "(" << c.line << ")";
  }
}

// Raises on behalf of the operation that calls it, as the response reader's httpError does.
[[noreturn]] void failOnBehalf(CallSite site = {}) {
  // Opens no operation of its own, so the caller stays innermost and receives the line passed on
  // here.
  raise(ValueError("failed"), site.file, site.line);
}

// Kept outside the function because raisingOp leaves by an exception and cannot return the line.
int32_t raisingOpCall = 0;

void raisingOp(CallSite site = {}) {
  PL_FUNC_AT(site);
  raisingOpCall = __LINE__ + 1;
  failOnBehalf();
}

TEST(TraceTest, AHelperThatRaisesNamesTheCallInTheOperation) {
  PL_OP("outer");
  const int32_t outerCall = __LINE__ + 2;
  try {
    raisingOp();
    FAIL() << "no error";
  } catch (const Error& err) {
    ASSERT_EQ(err.trace().size(), 2u);
    EXPECT_EQ(err.trace()[0].line, outerCall);
    EXPECT_EQ(err.trace()[1].name, "raisingOp");
    EXPECT_EQ(err.trace()[1].line, raisingOpCall);
  }
}

int32_t nestedCallLine = 0;

void nestCalls(int n, CallSite site = {}) {
  PL_FUNC_AT(site);
  if (n == 0) return;
  nestedCallLine = __LINE__ + 1;
  nestCalls(n - 1);
}

TEST(TraceDeathTest, TheNestingLimitNamesTheCallThatWentTooDeep) {
  // Run first to record the line of the recursive call in this process; what the child process
  // stores does not come back.
  nestCalls(1);
  const std::string expected = "trace_test\\.cpp\\(" + std::to_string(nestedCallLine) +
                               "\\) +nestCalls\n[^\n]*nestCalls\nError: call depth limit";
  // Calls with n from 2000 down to 0 would open 2001 operations, one too many. The last but one
  // must show the line of the recursive call.
  EXPECT_EXIT(nestCalls(kMaxActiveOps), testing::ExitedWithCode(1), expected);
}

}  // namespace
}  // namespace pagelinks
