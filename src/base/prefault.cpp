/*
 * Hands the steps of a block to helper threads, with each step's state kept under one mutex.
 * Raising the bound in allow wakes the helpers; run then picks the next open step and brings it in
 * with the mutex released, so that the writer can claim other steps meanwhile. A stop takes effect
 * between steps.
 */
#include "base/prefault.h"

#include <algorithm>

#include "base/sizes.h"

namespace pagelinks {

unsigned Prefault::helpersFor(size_t size) noexcept {
  if (size < kPrefaultFrom) return 0;
  const unsigned cores = usableCores();
  if (cores < 2) return 0;
  // One core stays with the writer: two cores give one helper.
  return std::min(kMostPrefaultHelpers, cores - 1);
}

Prefault::Prefault(void* block, size_t size, How how) : how_(how) {
  page_ = pageSize();
  begin_ = reinterpret_cast<uintptr_t>(block) & ~(page_ - 1);
  end_ = (reinterpret_cast<uintptr_t>(block) + size + page_ - 1) & ~(page_ - 1);
  const unsigned helpers = helpersFor(size);
  if (helpers == 0) return;
  // Filled before the helpers start, since run reads it. Without helpers it stays empty, and allow
  // and take return at once.
  steps_.assign((end_ - begin_ + kStep - 1) / kStep, Step::open);
  // Where none or not all could start, the writer takes the faults of the steps that no
  // helper reaches, as without helpers.
  (void)helpers_.start(helpers, [this](unsigned) { run(); });
}

// The helpers are waited for by helpers_, after this.
Prefault::~Prefault() = default;

void Prefault::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}

void Prefault::allow(size_t upTo) {
  {
    std::lock_guard lock(mutex_);
    // Rounded up: 3 MiB allows two steps.
    const size_t limit = std::min((upTo + kStep - 1) / kStep, steps_.size());
    if (limit <= allowed_) return;
    allowed_ = limit;
  }
  wake_.notify_all();
}

void Prefault::take(size_t at) {
  std::unique_lock lock(mutex_);
  const size_t i = at / kStep;
  if (i >= steps_.size()) return;
  stepDone_.wait(lock, [&] { return steps_[i] != Step::helping; });
  steps_[i] = Step::claimed;
}

void Prefault::run() noexcept {
  std::unique_lock lock(mutex_);
  while (true) {
    while (next_ < steps_.size() && steps_[next_] != Step::open) ++next_;
    // The skip is repeated in the predicate because the writer may claim steps while the helper
    // sleeps.
    wake_.wait(lock, [this] {
      while (next_ < steps_.size() && steps_[next_] != Step::open) ++next_;
      return stop_ || next_ < allowed_;
    });
    if (stop_) return;
    const size_t i = next_++;
    // Marked under the same lock that chose it, so no other helper picks it and take waits for it.
    steps_[i] = Step::helping;
    lock.unlock();
    bringIn(i);
    lock.lock();
    steps_[i] = Step::claimed;
    stepDone_.notify_all();
  }
}

void Prefault::bringIn(size_t step) noexcept {
  const uintptr_t begin = begin_ + step * kStep;
  const uintptr_t end = std::min(begin + kStep, end_);
  if (how_ == How::populate) {
    if (!populatePages(reinterpret_cast<void*>(begin), end - begin)) {
      std::lock_guard lock(mutex_);
      stop_ = true;  // not offered here, or the block is gone: nothing more to do
    }
    return;
  }
  // volatile keeps the compiler from dropping these writes.
  for (uintptr_t p = begin; p < end; p += page_) *reinterpret_cast<volatile char*>(p) = 0;
}

}  // namespace pagelinks
