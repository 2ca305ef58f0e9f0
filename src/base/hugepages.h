// Asking the kernel for huge pages on a large block that is about to be written.
#pragma once

#include <sys/mman.h>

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

}  // namespace pagelinks
