#include "base/helpers.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <thread>

#include "base/pagememory.h"
#include "base/sizes.h"
#include "base/trace.h"

namespace pagelinks {

namespace {

thread_local bool allocationMayFail = false;

// Every signal is blocked on a helper but those that the kernel sends to the thread whose
// own instruction caused them: blocked, such a signal would kill the process without its
// report. (abort() unblocks SIGABRT for itself, so a helper that aborts is still seen.)
// A Ctrl-C, or any signal sent from outside, so goes to the main thread.
sigset_t signalsForTheMainThread() noexcept {
  sigset_t set;
  sigfillset(&set);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
    sigdelset(&set, fault);
  }
  return set;
}

// Blocks those signals on this thread while it lives, so that the threads started
// meanwhile begin with them blocked (a new thread takes its starter's mask); then puts
// the mask back.
class SignalsBlocked {
 public:
  SignalsBlocked() noexcept {
    const sigset_t set = signalsForTheMainThread();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_{};
};

unsigned readUsableCores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned online = std::thread::hardware_concurrency();
  return online > 0 ? online : 1;
}

// The stack size a thread gets by default (from the stack limit, as the main thread's):
// a helper goes as deep as its caller's work would.
size_t defaultStackSize() noexcept {
  constexpr size_t kFallback = size_t{8} << 20;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return kFallback;
  size_t size = 0;
  if (pthread_attr_getstacksize(&attr, &size) != 0 || size == 0) size = kFallback;
  pthread_attr_destroy(&attr);
  return size;
}

// The guard below a helper's stack (kStackGuard) and the main thread's stack memory
// (kMainStackMemory, touched kMainStackChunk at a time) are in base/sizes.h.

// deepest: the address where the deepest frame's chunk began, once the frames are gone.
[[gnu::noinline]] void touchStack(size_t chunks, uintptr_t& deepest) noexcept {
  std::array<char, kMainStackChunk> chunk;
  volatile char* const bytes = chunk.data();
  for (size_t i = 0; i < kMainStackChunk; i += 4096) bytes[i] = 0;
  if (chunks > 1) {
    touchStack(chunks - 1, deepest);
  } else {
    deepest = reinterpret_cast<uintptr_t>(chunk.data());
  }
  bytes[0] = 1;  // the frame lives until the deeper ones are done
}

}  // namespace

void takeMainStackMemory() noexcept {
  size_t memory = kMainStackMemory;
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    memory = std::min<size_t>(memory, limit.rlim_cur / 2);
  }
  const size_t chunks = memory / kMainStackChunk;
  if (chunks < 2) return;
  uintptr_t deepest = 0;
  touchStack(chunks, deepest);
  // The stack's mapping has grown and stays so; the pages themselves go back, to be made
  // again, with no growth, only if the work goes that deep. The chunk nearest the frames
  // in use is left alone.
  discardPages(reinterpret_cast<void*>(deepest), (chunks - 1) * kMainStackChunk);
}

// One helper: its stack, mapped for it, and the thread once started.
struct Helpers::Thread {
  Helpers* owner = nullptr;
  unsigned index = 0;
  MappedBlock stack;
  pthread_t id{};
  bool started = false;

  Thread(Helpers* o, unsigned i) noexcept : owner(o), index(i) {}
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Joined before its stack is unmapped.
  ~Thread() {
    if (started) pthread_join(id, nullptr);
  }

  static void* run(void* self) noexcept {
    auto* t = static_cast<Thread*>(self);
    t->owner->runOne(t->index);
    return nullptr;
  }

  // False where the stack or the thread cannot be had.
  bool start() noexcept {
    stack = MappedBlock::mapStack(defaultStackSize(), kStackGuard);
    if (!stack) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    const bool ok =
        pthread_attr_setstack(&attr, stack.data() + kStackGuard, stack.size() - kStackGuard) == 0 &&
        pthread_create(&id, &attr, &Thread::run, this) == 0;
    pthread_attr_destroy(&attr);
    started = ok;
    return ok;
  }
};

unsigned usableCores() noexcept {
  static const unsigned cores = readUsableCores();
  return cores;
}

int helperDepthBudget(int callerDepth) noexcept {
  const int budget = kMaxActiveOps - callerDepth - kHelperDepthMargin;
  return budget > 0 ? budget : 0;
}

AllocationMayFail::AllocationMayFail() noexcept : was_(allocationMayFail) {
  allocationMayFail = true;
}

AllocationMayFail::~AllocationMayFail() { allocationMayFail = was_; }

bool allocationMayFailHere() noexcept { return allocationMayFail; }

Helpers::Helpers(std::function<void()> stop) : stop_(std::move(stop)) {}

Helpers::~Helpers() {
  if (running() && stop_) stop_();
  (void)wait();
}

bool Helpers::start(unsigned count, Work work) {
  gaveUp_.store(false, std::memory_order_relaxed);
  work_ = std::move(work);
  const SignalsBlocked blocked;
  try {
    const AllocationMayFail mayFail;
    threads_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      auto t = std::make_unique<Thread>(this, i);
      if (!t->start()) return false;  // a thread limit, no room for its stack
      threads_.push_back(std::move(t));
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool Helpers::wait() noexcept {
  threads_.clear();  // each joins its thread and unmaps its stack
  if (!gaveUp()) return true;
  // A helper that gave up may have grown the heap for what it has freed since: its free
  // top goes back, so that the plain path finds the memory it would have had without it.
  (void)malloc_trim(0);
  return false;
}

void Helpers::runOne(unsigned index) noexcept {
  const AllocationMayFail mayFail;
  try {
    work_(index);
  } catch (...) {
    gaveUp_.store(true, std::memory_order_release);
  }
}

void HelperProgress::publish(size_t count) noexcept {
  count_.store(count, std::memory_order_seq_cst);
  if (waiting_.load(std::memory_order_seq_cst)) wake();
}

void HelperProgress::end() noexcept {
  ended_.store(true, std::memory_order_seq_cst);
  wake();
}

void HelperProgress::wake() noexcept {
  // Taking the lock orders this after a waiter's check: it is either waiting already or
  // sees the new count before it would wait.
  { const std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

size_t HelperProgress::waitFor(size_t count) noexcept {
  const auto ready = [&] {
    return count_.load(std::memory_order_seq_cst) >= count ||
           ended_.load(std::memory_order_seq_cst);
  };
  if (!ready()) {
    std::unique_lock lock(mutex_);
    // The flag comes before the check: a publish after the check sees it and wakes us.
    waiting_.store(true, std::memory_order_seq_cst);
    changed_.wait(lock, ready);
    waiting_.store(false, std::memory_order_seq_cst);
  }
  return count_.load(std::memory_order_acquire);
}

}  // namespace pagelinks
