// Advice to the kernel on the pages of large blocks: huge pages for one about to be
// written, and back to the system for the part of one that is done with.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace pagelinks {

inline constexpr size_t kHugePageSize = size_t{2} << 20;

// Fresh memory costs its first touch, and on the machines measured one 2 MiB fault costs
// far less than the 512 small ones it replaces. Only the 2 MiB-aligned part inside the
// block is advised, so nothing outside it changes; where the kernel offers no huge pages
// the advice is refused and nothing changes at all.
inline void adviseHugePages(void* block, size_t size) noexcept {
  const auto start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t first = (start + kHugePageSize - 1) & ~(uintptr_t{kHugePageSize} - 1);
  const uintptr_t last = (start + size) & ~(uintptr_t{kHugePageSize} - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// The pages wholly inside size bytes at block go back to the system; the bytes there then
// read as zeros. The memory stays its owner's (the heap's, say) and is made again when
// written. For a block that the run keeps but no longer reads: freed to a heap that is
// never trimmed, it would stay resident.
inline void discardPages(void* block, size_t size) noexcept {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t first = (start + page - 1) & ~(page - 1);
  const uintptr_t last = (start + size) & ~(page - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace pagelinks
