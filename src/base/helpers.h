// Helper threads: the one way pagelinks runs work beside the main thread.
//
// Every helper is a speed-up. Whatever it does, the main thread could do itself on the plain
// path, and that path alone decides how a run ends. So a helper never ends the run or
// reports anything. Three rules follow from that:
// - Signals are for the main thread, whose chain the report shows: a helper starts with the
//   asynchronous signals blocked (SIGINT above all), so their handler never runs on a helper
//   or twice at once.
// - A helper that cannot go on gives up. That covers a failed allocation (on a helper it
//   throws std::bad_alloc rather than reaching the fatal new-handler), its depth budget met
//   (HelperGaveUp) and any error its work raises. The caller is told "the helper gave up"
//   and answers it in one way: it does the work itself on the plain path, where a real
//   failure is met again and reported from the main chain.
// - "Could not start" is a return value, answered in the same way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace pagelinks {

// The CPUs this process may run on (its affinity mask, so `taskset` counts), at least 1.
// Read once: each speed-up sizes its helpers from this one number. More threads than these
// would only take turns with each other.
unsigned usableCores() noexcept;

// Takes, on the main thread at the start of the run, the stack memory that its work nested to
// the limit needs. The stack grows as it is used, and under an address-space limit each
// growth is memory taken like any mapping's; with the deep work of reading a large page done
// on a helper, the main thread's stack may first go deep late (printing the tree), when the
// heap has taken the rest of the limit, and a stack that cannot grow ends the run with
// SIGSEGV instead of "out of memory". Once grown, the stack's mapping stays; its pages go
// back at once, so the run holds only the address space.
void takeMainStackMemory() noexcept;

// A helper's chain of operations starts empty, but its work is done for an operation of
// the caller, whose chain the nesting limit (kMaxActiveOps) counts. So a helper stops
// kHelperDepthMargin operations short of where the caller's own work would meet the limit:
// the operations that one level of work opens within itself (the next event, a refill) stay
// below it, and the caller, doing the work again, meets the limit where it always does.
inline constexpr int kHelperDepthMargin = 16;
// How many levels a helper may go to for work that the caller would do at depth
// callerDepth; 0 when none.
int helperDepthBudget(int callerDepth) noexcept;

// What a helper's work throws where it cannot go on without overstepping its budget: its
// depth budget met, or the caller stopping it. Caught by the helper's start-up.
struct HelperGaveUp {};

// While one lives, a failed allocation on this thread throws std::bad_alloc instead of
// ending the run. Every helper runs under one; the main thread takes one around the memory
// of a speed-up (a block it only needs to go faster), so that such memory, when it cannot be
// had, sends the run the plain way.
class AllocationMayFail {
 public:
  AllocationMayFail() noexcept;
  ~AllocationMayFail();
  AllocationMayFail(const AllocationMayFail&) = delete;
  AllocationMayFail& operator=(const AllocationMayFail&) = delete;

 private:
  bool was_;
};

// For the new-handler: whether a failed allocation on this thread throws.
bool allocationMayFailHere() noexcept;

// A group of helper threads running one piece of work, each with its own index. Joined
// in the destructor, after the stop function (if any) has asked them to come back.
// Each helper has a stack of the usual size that is unmapped as soon as it has ended
// (the C library keeps ended threads' stacks for later ones, memory that the plain path
// may need), so that no helper leaves anything behind.
class Helpers {
 public:
  // The work of helper i of count. Any exception it lets out means the helper gave up.
  using Work = std::function<void(unsigned)>;

  // stop: makes running work return soon (wakes it, cancels its input); called before the
  // helpers are waited for in the destructor.
  explicit Helpers(std::function<void()> stop = {});
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;
  ~Helpers();

  // Starts count helpers running work(0) .. work(count - 1). False where not all could be
  // started ("could not start"): those that did run on, and the caller must still do
  // what the missing ones would have done. The helpers of an earlier start must have
  // been waited for.
  [[nodiscard]] bool start(unsigned count, Work work);
  // Whether helpers were started and not yet waited for.
  bool running() const noexcept { return !threads_.empty(); }
  // Waits for every helper to end. True when none gave up.
  bool wait() noexcept;
  // Whether a helper has given up so far (also while the others run).
  bool gaveUp() const noexcept { return gaveUp_.load(std::memory_order_acquire); }

 private:
  struct Thread;
  void runOne(unsigned index) noexcept;

  std::function<void()> stop_;
  Work work_;
  std::vector<std::unique_ptr<Thread>> threads_;
  std::atomic<bool> gaveUp_{false};
};

// How far a helper has got, for a caller that consumes its results in order: the helper
// publishes a count, the caller waits until the count reaches what it needs or the helper
// has ended. Waiting is on a condition variable; publishing costs a lock only when
// someone waits.
class HelperProgress {
 public:
  // The helper's side: the first count results are ready.
  void publish(size_t count) noexcept;
  // The helper's side: no more results come (all are there, or it gave up).
  void end() noexcept;
  // The caller's side: the count once it is at least count or the helper has ended.
  size_t waitFor(size_t count) noexcept;

 private:
  void wake() noexcept;

  std::atomic<size_t> count_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> waiting_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace pagelinks
