#include "driver/guarded.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "base/trace.h"

namespace pagelinks {
namespace {

TEST(GuardedSectionTest, ReleaseRunsOnceAndTheFirstFailureWins) {
  struct Case {
    const char* what;
    bool bodyFails;
    bool releaseFails;
    std::string kind;  // what reaches the top; empty when nothing does
  } cases[] = {
      {"both succeed", false, false, ""},
      {"body fails", true, false, "ValueError"},
      {"release fails after a failure: the first failure is reported", true, true, "ValueError"},
      {"release fails on its own", false, true, "SslError"},
  };
  for (const Case& c : cases) {
    int released = 0;
    std::string arrived;
    size_t traceLength = 0;
    try {
      OpGuard top("main", "m.cpp", 1);
      runGuarded(
          [&] {
            OpGuard fetch("fetch", "f.cpp", 2);
            if (c.bodyFails) raise(ValueError("body"));
          },
          [&] {
            ++released;
            OpGuard close("close", "c.cpp", 3);
            if (c.releaseFails) raise(SslError("close"));
          });
    } catch (const Error& err) {
      arrived = err.kind();
      traceLength = err.trace().size();
    }
    EXPECT_EQ(released, 1) << c.what;
    EXPECT_EQ(arrived, c.kind) << c.what;
    // The trace is the one recorded where the failure was raised: main, then fetch or close.
    if (!c.kind.empty()) {
      EXPECT_EQ(traceLength, 2u) << c.what;
    }
  }
}

}  // namespace
}  // namespace pagelinks
