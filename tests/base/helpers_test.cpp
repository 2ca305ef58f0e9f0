/*
 * Exercises a group of worker threads from start to join, and the progress counter through which a
 * worker hands results to its starter. Each test passes start() a count and a callable that
 * receives the helper's index, then joins through wait() or the destructor. Work reports back
 * through captured locals, which are declared before the Helpers object so that they outlive the
 * threads.
 */
#include "base/helpers.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/trace.h"
#include "testing/sanitized.h"

namespace pagelinks {
namespace {

TEST(HelpersTest, EachHelperRunsItsIndexAndIsWaitedFor) {
  std::vector<std::atomic<int>> ran(4);
  {
    Helpers helpers;
    ASSERT_TRUE(helpers.start(4, [&](unsigned i) { ran[i] += 1; }));
    EXPECT_TRUE(helpers.running());
    EXPECT_TRUE(helpers.wait());
    EXPECT_FALSE(helpers.running());
  }
  for (const auto& r : ran) EXPECT_EQ(r.load(), 1);
}

TEST(HelpersTest, AnyFailureOfTheWorkIsGivingUp) {
  const std::vector<std::function<void()>> failures = {
      [] { throw HelperGaveUp{}; },
      [] { throw std::bad_alloc(); },
      [] { raise(ValueError("an error of the work")); },
      [] {
        // On a helper a failed allocation throws, as the new-handler of the program
        // makes it where allocations may fail.
        EXPECT_TRUE(allocationMayFailHere());
#ifndef PL_SANITIZED_ALLOCATOR
        std::string huge;
        huge.reserve(size_t{1} << 62);
#endif
        // Still makes this case fail when the reservation above is compiled out.
        throw std::bad_alloc();
      },
  };
  for (const auto& fail : failures) {
    Helpers helpers;
    // Helper 0 returns normally, so one failure out of two is enough to turn wait() false.
    ASSERT_TRUE(helpers.start(2, [&](unsigned i) {
      if (i == 1) fail();
    }));
    EXPECT_FALSE(helpers.wait());
    EXPECT_TRUE(helpers.gaveUp());
  }
  EXPECT_FALSE(allocationMayFailHere());
}

TEST(HelpersTest, SignalsSentToTheProcessAreBlockedOnHelpers) {
  std::atomic<bool> interruptBlocked{false};
  // Both flags start opposite to the expected result, so work that never ran fails the test.
  std::atomic<bool> faultBlocked{true};
  Helpers helpers;
  ASSERT_TRUE(helpers.start(1, [&](unsigned) {
    sigset_t mask;
    // With a null new set the call only reads the mask, and SIG_SETMASK has no effect.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    interruptBlocked = sigismember(&mask, SIGINT) == 1;
    faultBlocked = sigismember(&mask, SIGSEGV) == 1;
  }));
  EXPECT_TRUE(helpers.wait());
  EXPECT_TRUE(interruptBlocked);
  EXPECT_FALSE(faultBlocked);
  // The starter's own mask is as it was.
  sigset_t mine;
  pthread_sigmask(SIG_SETMASK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGINT), 0);
}

TEST(HelpersTest, TheDestructorStopsAndWaits) {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  {
    // Setting the flag under the mutex keeps a helper from missing the wake-up between its check
    // and its sleep.
    Helpers helpers([&] {
      const std::lock_guard lock(m);
      stop = true;
      cv.notify_all();
    });
    ASSERT_TRUE(helpers.start(3, [&](unsigned) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return stop; });
    }));
  }
  EXPECT_TRUE(stop);
}

TEST(HelpersTest, ProgressIsWaitedForInOrder) {
  constexpr size_t kCount = 100000;
  std::vector<size_t> results(kCount);
  HelperProgress progress;
  Helpers helpers;
  ASSERT_TRUE(helpers.start(1, [&](unsigned) {
    for (size_t i = 0; i < kCount; ++i) {
      results[i] = i * 3;
      progress.publish(i + 1);
    }
    progress.end();
  }));
  for (size_t i = 0; i < kCount; ++i) {
    // The count may already be past the one asked for; above i means results[i] was written before
    // its publish.
    ASSERT_GT(progress.waitFor(i + 1), i);
    ASSERT_EQ(results[i], i * 3);
  }
  EXPECT_TRUE(helpers.wait());
}

TEST(HelpersTest, ProgressEndsShortWhenTheHelperGivesUp) {
  HelperProgress progress;
  Helpers helpers;
  ASSERT_TRUE(helpers.start(1, [&](unsigned) {
    progress.publish(2);
    progress.end();
    throw HelperGaveUp{};
  }));
  // Ten are asked for but two were published, so end() releases the waiter with 2.
  EXPECT_EQ(progress.waitFor(10), 2u);
  EXPECT_FALSE(helpers.wait());
}

TEST(HelpersTest, DepthBudgetStaysShortOfTheLimit) {
  EXPECT_EQ(helperDepthBudget(0), kMaxActiveOps - kHelperDepthMargin);
  EXPECT_EQ(helperDepthBudget(100), kMaxActiveOps - 100 - kHelperDepthMargin);
  // The plain subtraction would give minus the margin here; the budget stops at zero.
  EXPECT_EQ(helperDepthBudget(kMaxActiveOps), 0);
  EXPECT_GE(usableCores(), 1u);
}

}  // namespace
}  // namespace pagelinks
