// Populating fresh memory on helper threads, a little ahead of the thread that fills it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/helpers.h"
#include "base/pagememory.h"

namespace pagelinks {

// The first touch of fresh memory costs a page fault, most of it while the kernel zeroes
// the page: for a large page's tree that can outweigh reading the HTML. Helpers that
// touch the pages first take that cost off the thread that fills them, and several take
// it in parallel.
//
// The block is worked in steps of a huge page (one where the kernel offers them),
// front to back, as far as allow() lets the helpers go. How they bring a step in:
// - touch: they write a zero into each page of it. The block must be fresh mapped
//   memory, and its writer must take() a step before it writes there: a step is then
//   either the writer's or one helper's, never both at once. Page faults take no lock
//   that the writer's own mapping calls wait for.
// - populate: they ask the kernel to populate it (MADV_POPULATE_WRITE), which changes no
//   byte, so the writer need not take steps; the call holds the process's mapping lock
//   while it works, so it suits a writer that maps nothing meanwhile. Where the kernel
//   does not offer it, the helpers stop at once.
class Prefault {
 public:
  enum class How { touch, populate };
  static constexpr size_t kStep = kHugePageSize;

  // No helper starts for a small block or where the machine has a single core.
  Prefault(void* block, size_t size, How how);
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;
  // Stops after the steps under way and waits for the helpers; the block must stay mapped
  // until then.
  ~Prefault();

  // The helpers may go up to offset upTo in the block (a step that starts below it is
  // taken whole).
  void allow(size_t upTo);
  // The writer's claim on the step at offset at (a multiple of kStep): from its return the
  // step is the writer's alone. It waits for a helper that is touching it; a step no
  // helper reached yet the helpers now skip.
  void take(size_t at);

  // How many helpers a block of size bytes gets: none when it is small or the machine has
  // a single core.
  static unsigned helpersFor(size_t size) noexcept;

 private:
  void run() noexcept;
  void stop() noexcept;
  void bringIn(size_t step) noexcept;

  How how_;
  // The block's pages: its start rounded down and its end up to the page size. Steps
  // are counted from begin_.
  uintptr_t begin_ = 0;
  uintptr_t end_ = 0;
  uintptr_t page_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;      // helpers: more allowed, or stop
  std::condition_variable stepDone_;  // the writer: a helper finished a step
  enum class Step : uint8_t { open, helping, claimed };
  std::vector<Step> steps_;
  size_t allowed_ = 0;  // helpers take steps below this number
  size_t next_ = 0;     // no step below this is open
  bool stop_ = false;
  // Last, so that it is waited for before the members it uses go.
  Helpers helpers_{[this] { stop(); }};
};

}  // namespace pagelinks
