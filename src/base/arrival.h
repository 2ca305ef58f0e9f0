// A block that one thread fills from the front while another reads what has come so far.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace pagelinks {

// The filling thread says how far the block is final (arrived) and, once, that no more
// comes (end). A reader waits for as many bytes as it needs (awaitAtLeast) and may give
// up on the rest (cancel); the filling thread never waits for a reader. The bytes stay
// where they are: the block must not move while the arrival lives, and its owner, held
// here, keeps it alive for a reader that outlasts the filling thread's use of it.
class Arrival {
 public:
  Arrival(std::shared_ptr<const char> block, size_t expected) noexcept
      : block_(std::move(block)), expected_(expected) {}
  Arrival(const Arrival&) = delete;
  Arrival& operator=(const Arrival&) = delete;

  const char* data() const noexcept { return block_.get(); }
  // How many bytes the block is to hold when whole.
  size_t expected() const noexcept { return expected_; }

  // The filling thread's side. Bytes [0, count) are final; count only grows.
  void arrived(size_t count) noexcept;
  // No more bytes come; whole says whether all expected ones did.
  void end(bool whole) noexcept;

  // The reader's side. Waits until at least count bytes have arrived, or no more will, or
  // the reader cancelled, and returns how many have arrived by then (0 once cancelled).
  size_t awaitAtLeast(size_t count) noexcept;
  // Whether the block came whole; meaningful once the filling thread has ended it.
  bool cameWhole() const noexcept;
  // Wakes and stops the reader: from now on awaitAtLeast returns 0 at once.
  void cancel() noexcept;

 private:
  std::shared_ptr<const char> block_;
  const size_t expected_;
  std::atomic<size_t> arrived_{0};
  // The count a waiting reader needs; none waits while it is the largest size.
  std::atomic<size_t> wanted_{static_cast<size_t>(-1)};
  mutable std::mutex mutex_;
  std::condition_variable more_;
  std::atomic<bool> cancelled_{false};
  bool ended_ = false;  // under mutex_, as is whole_
  bool whole_ = false;
};

}  // namespace pagelinks
