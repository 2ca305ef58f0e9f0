// The heap's policy. See pagesizes.h.
#include "driver/pagesizes.h"

#include <malloc.h>

#include <limits>

namespace pagelinks {

void applyHeapPolicy() noexcept {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMapsFrom));
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
}

}  // namespace pagelinks
