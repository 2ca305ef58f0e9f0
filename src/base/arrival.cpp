#include "base/arrival.h"

namespace pagelinks {

namespace {
constexpr size_t kNoneWaiting = static_cast<size_t>(-1);
}  // namespace

// The count and the wanted mark are each stored before the other is read, both
// sequentially consistent: either the reader sees the bytes it wants, or the filling
// thread sees that it waits and wakes it under the lock the reader waits with.
void Arrival::arrived(size_t count) noexcept {
  arrived_.store(count);
  if (count >= wanted_.load()) {
    std::lock_guard<std::mutex> lock(mutex_);
    more_.notify_all();
  }
}

void Arrival::end(bool whole) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  whole_ = whole;
  more_.notify_all();
}

size_t Arrival::awaitAtLeast(size_t count) noexcept {
  if (cancelled_.load(std::memory_order_relaxed)) return 0;
  const size_t have = arrived_.load(std::memory_order_acquire);
  if (have >= count) return have;
  std::unique_lock<std::mutex> lock(mutex_);
  wanted_.store(count);
  while (!cancelled_.load(std::memory_order_relaxed) && !ended_ && arrived_.load() < count) {
    more_.wait(lock);
  }
  wanted_.store(kNoneWaiting);
  if (cancelled_.load(std::memory_order_relaxed)) return 0;
  return arrived_.load();
}

bool Arrival::cameWhole() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_ && whole_;
}

void Arrival::cancel() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_.store(true, std::memory_order_relaxed);
  more_.notify_all();
}

}  // namespace pagelinks
