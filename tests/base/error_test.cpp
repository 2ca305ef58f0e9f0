/*
 * Checks what an error carries: its kind, its message and the trace copied from the active
 * operations when it is raised. The tests open OpGuard scopes, raise inside a callable given to
 * raisedBy, and inspect the error that comes back after those scopes have closed. Since the trace
 * depends on whatever is active, each expected trace counts on no other operation being open
 * around the test.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/trace.h"
#include "testing/raised.h"

namespace pagelinks {
namespace {

using testing::raisedBy;

TEST(ErrorTest, OSErrorMessages) {
  struct Case {
    int32_t code;
    const char* additional;
    const char* expected;
  };
  // Code 0 contributes no system text, so the additional text stands alone, or a fallback when
  // that is empty too. Otherwise the two are joined by a newline.
  const Case cases[] = {
      {0, "", "unknown OS error"},
      {0, "x", "Additional info: x"},
      {ECONNREFUSED, "", "Connection refused"},
      {ECONNREFUSED, "y", "Connection refused\nAdditional info: y"},
  };
  for (const Case& c : cases) {
    OSError err(c.code, c.additional);
    EXPECT_EQ(err.message(), c.expected) << c.code << " " << c.additional;
    EXPECT_EQ(err.kind(), "OSError");
    EXPECT_EQ(err.errorCode(), c.code);
  }
}

TEST(ErrorTest, AnEmptyKindIsFilledIn) {
  Error err("", "m");
  EXPECT_EQ(err.kind(), "Error");
  EXPECT_STREQ(err.what(), "m");
}

// Flattens a trace to one name@file:line row per entry, outermost first, so that a whole chain can
// be compared as one string.
std::string entries(const Error& err) {
  std::string out;
  for (const TraceEntry& e : err.trace()) {
    out += e.name + "@" + e.file + ":" + std::to_string(e.line) + "\n";
  }
  return out;
}

TEST(ErrorTest, RaiseCopiesTheChainOutermostFirst) {
  Error err = raisedBy([] {
    OpGuard outer("outer", "o.cpp", 1);
    OpGuard inner("inner", "i.cpp", 2);
    raise(ValueError("v"));
  });
  // Both guards are gone by now, so the entries must have been copied at the raise and not read
  // from the live chain.
  EXPECT_EQ(entries(err), "outer@o.cpp:1\ninner@i.cpp:2\n");
  EXPECT_EQ(err.kind(), "ValueError");
}

TEST(ErrorTest, NothingActiveLeavesTheTraceEmpty) {
  Error err = raisedBy([] { raise(EOFError("EOF reached")); });
  EXPECT_TRUE(err.trace().empty());
}

TEST(ErrorTest, RaiseMovesTheLineOfAnOperationInTheSameFileOnly) {
  int raiseLine = 0;
  Error err = raisedBy([&] {
    OpGuard other("other", "elsewhere.cpp", 7);
    PL_OP("here");
    // The raise stands on the next line; PL_OP recorded an earlier one, so a match below proves
    // that the raise moved it.
    raiseLine = __LINE__ + 1;
    raise(ValueError("v"));
  });
  ASSERT_EQ(err.trace().size(), 2u);
  EXPECT_EQ(err.trace()[0].line, 7);
  EXPECT_EQ(err.trace()[1].file, __FILE__);
  EXPECT_EQ(err.trace()[1].line, raiseLine);

  // Here the innermost operation belongs to another file, where a line number of this file would
  // mean nothing, so its 7 has to stay.
  Error foreign = raisedBy([] {
    OpGuard other("other", "elsewhere.cpp", 7);
    raise(ValueError("v"));
  });
  ASSERT_EQ(foreign.trace().size(), 1u);
  EXPECT_EQ(foreign.trace()[0].line, 7);
}

TEST(ErrorTest, ReraiseFramesTheChainInMarkers) {
  OpGuard top("main", "m.cpp", 1);
  Error err = raisedBy([] {
    try {
      OpGuard inner("inner", "i.cpp", 5);
      raise(ValueError("again"));
    } catch (Error& e) {
      OpGuard handler("handler", "h.cpp", 9);
      reraise(e);
    }
  });
  // The first raise saw main and inner, and the row with line -10 closes that part. By the time of
  // the reraise inner has ended and handler is open, so the second part lists main again with
  // handler, closed by -100. Marker rows have an empty name and file.
  EXPECT_EQ(entries(err),
            "main@m.cpp:1\ninner@i.cpp:5\n@:-10\nmain@m.cpp:1\nhandler@h.cpp:9\n@:-100\n");
}

TEST(ErrorTest, ConsistencyChecksHaveKindsOfTheirOwn) {
  Error assertion = raisedBy([] { assertionFailed("n.k == xnElement", "Got xnText"); });
  EXPECT_EQ(assertion.kind(), "AssertionError");
  EXPECT_NE(assertion.message().find("`n.k == xnElement` Got xnText"), std::string::npos)
      << assertion.message();
  // Searching backwards from position 0 can match at the very start alone, so this tests for a
  // prefix.
  EXPECT_EQ(assertion.message().rfind(__FILE__ "(", 0), 0u) << assertion.message();

  Error index = raisedBy([] { indexOutOfRange(5, 0, 2); });
  EXPECT_EQ(index.kind(), "IndexError");
  EXPECT_EQ(index.message(), "index 5 not in 0 .. 2");

  Error macro = raisedBy([] { PL_ASSERT(1 + 1 == 3); });
  EXPECT_EQ(macro.kind(), "AssertionError");
  EXPECT_NE(macro.message().find("`1 + 1 == 3`"), std::string::npos) << macro.message();
}

}  // namespace
}  // namespace pagelinks
