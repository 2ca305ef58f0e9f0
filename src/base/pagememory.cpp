/*
 * Rounds addresses and lengths to page units before they reach mmap, mremap, munmap and madvise.
 * Advice on a caller's block goes through one helper that narrows the range to whole units, while
 * a MappedBlock holds whole pages and unmaps them when it goes. The factories check a size before
 * rounding it, and answer a refusal with an empty block. Moves and takeFront pass address and
 * length on together, so no page has two owners.
 */
#include "base/pagememory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <utility>

namespace pagelinks {

namespace {

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels refuse it
#endif

// The unit must be a power of two, so that unit - 1 masks the low bits. With 4096, roundUp of 5000
// adds 4095 and clears 9095 down to 8192.
uintptr_t roundDown(uintptr_t n, uintptr_t unit) noexcept { return n & ~(unit - 1); }
uintptr_t roundUp(uintptr_t n, uintptr_t unit) noexcept { return roundDown(n + unit - 1, unit); }

// Advice on the whole units of unit bytes inside the block; nothing when there are none.
void adviseInside(void* block, size_t size, uintptr_t unit, int advice) noexcept {
  const auto start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t first = roundUp(start, unit);
  const uintptr_t last = roundDown(start + size, unit);
  // A 2 MiB block starting at 1 MiB gives first and last both 2 MiB, so no advice; a smaller one
  // can put last below first, where the subtraction would wrap.
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, advice);
}

// Whether size bytes, rounded up to whole pages and with extra bytes more, can be asked
// for at all: past that the sums would wrap and map a small block for a huge size.
bool mappable(size_t size, size_t extra = 0) noexcept {
  // One page is kept back for what roundUp may add later.
  return size != 0 && size <= std::numeric_limits<size_t>::max() - extra - pageSize();
}

char* mapAnonymous(size_t size) noexcept {
  void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return m == MAP_FAILED ? nullptr : static_cast<char*>(m);
}

}  // namespace

size_t pageSize() noexcept {
  static const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

void adviseHugePages(void* block, size_t size) noexcept {
  adviseInside(block, size, kHugePageSize, MADV_HUGEPAGE);
}

void adviseSmallPages(void* block, size_t size) noexcept {
  adviseInside(block, size, kHugePageSize, MADV_NOHUGEPAGE);
}

void discardPages(void* block, size_t size) noexcept {
  adviseInside(block, size, pageSize(), MADV_DONTNEED);
}

bool populatePages(void* block, size_t size) noexcept {
  // madvise refuses an address that is not page aligned, so the caller rounds it first, as
  // Prefault does.
  return madvise(block, size, MADV_POPULATE_WRITE) == 0;
}

MappedBlock::MappedBlock(MappedBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedBlock& MappedBlock::operator=(MappedBlock&& other) noexcept {
  // A self-move would otherwise unmap the block and leave it empty.
  if (this != &other) {
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedBlock::~MappedBlock() { unmap(); }

void MappedBlock::unmap() noexcept {
  if (data_ != nullptr) (void)munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

MappedBlock MappedBlock::map(size_t size) noexcept {
  if (!mappable(size)) return {};
  size = roundUp(size, pageSize());
  char* data = mapAnonymous(size);
  if (data == nullptr) return {};
  return {data, size};
}

MappedBlock MappedBlock::mapAligned(size_t size, size_t alignment) noexcept {
  if (!mappable(size, alignment)) return {};
  size = roundUp(size, pageSize());
  // With size and alignment 2 MiB and a mapping at 3 MiB, 3 to 7 is mapped, 4 to 6 is kept, and
  // both ends are unmapped.
  char* m = mapAnonymous(size + alignment);
  if (m == nullptr) return {};
  const auto start = reinterpret_cast<uintptr_t>(m);
  const uintptr_t aligned = roundUp(start, alignment);
  if (aligned > start) (void)munmap(m, aligned - start);
  const uintptr_t tail = aligned + size;
  if (start + size + alignment > tail) {
    (void)munmap(reinterpret_cast<void*>(tail), start + size + alignment - tail);
  }
  return {reinterpret_cast<char*>(aligned), size};
}

MappedBlock MappedBlock::mapStack(size_t size, size_t guard) noexcept {
  if (!mappable(size, guard)) return {};
  size = roundUp(size, pageSize());
  void* m =
      mmap(nullptr, guard + size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return {};
  // Owned before mprotect, so that the early return below unmaps it.
  MappedBlock block(static_cast<char*>(m), guard + size);
  if (mprotect(block.data_ + guard, size, PROT_READ | PROT_WRITE) != 0) return {};
  return block;
}

bool MappedBlock::resize(size_t size) noexcept {
  if (data_ == nullptr || !mappable(size)) return false;
  size = roundUp(size, pageSize());
  // On failure the old mapping stands, so the members change only after success. On success,
  // pointers into the old place may be stale.
  void* m = mremap(data_, size_, size, MREMAP_MAYMOVE);
  if (m == MAP_FAILED) return false;
  data_ = static_cast<char*>(m);
  size_ = size;
  return true;
}

MappedBlock MappedBlock::takeFront(size_t size) noexcept {
  size = roundUp(size, pageSize());
  if (size == 0) return {};
  if (size >= size_) return std::move(*this);
  // Splitting needs no system call: munmap works on page ranges, so each block can later unmap its
  // own part.
  MappedBlock front(data_, size);
  data_ += size;
  size_ -= size;
  return front;
}

void MappedBlock::adviseHugePages() const noexcept {
  if (data_ != nullptr) (void)madvise(data_, size_, MADV_HUGEPAGE);
}

}  // namespace pagelinks
