/*
 * Finds the last byte of a range that belongs to a small set chosen at run time, working from the
 * end; the SSE2 form leaves the front remainder to the bytewise one.
 */
#include "base/scan.h"

namespace pagelinks::scan {

namespace plain {

const char* lastOf(std::string_view set, const char* p, size_t n) noexcept {
  for (const char* q = p + n; q != p;) {
    --q;
    if (set.find(*q) != std::string_view::npos) return q;
  }
  return nullptr;
}

}  // namespace plain

#if defined(__SSE2__)
namespace sse2 {

const char* lastOf(std::string_view set, const char* p, size_t n) noexcept {
  size_t left = n;
  // An empty set would leave wanted[0] unset and a larger one would overrun the array, so both go
  // to the plain form whole.
  if (!set.empty() && set.size() <= kMaxRuntimeSet) {
    __m128i wanted[kMaxRuntimeSet];
    for (size_t k = 0; k < set.size(); ++k) wanted[k] = _mm_set1_epi8(set[k]);
    while (left >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + left - 16));
      __m128i hit = _mm_cmpeq_epi8(v, wanted[0]);
      for (size_t k = 1; k < set.size(); ++k) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, wanted[k]));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      // The highest set bit is the latest match: mask 0x12 has matches at 1 and 4, and 31 - 27
      // picks 4.
      if (mask != 0) return p + left - 16 + (31 - __builtin_clz(mask));
      left -= 16;
    }
  }
  return plain::lastOf(set, p, left);
}

}  // namespace sse2
#endif

}  // namespace pagelinks::scan
