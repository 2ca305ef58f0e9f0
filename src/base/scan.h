// Searches for the first or the last of a few bytes, 16 bytes at a time where SSE2 is
// there. The tokenizer's text runs, the reader's search for the end of its window and the
// printer's escaping all spend their time here, so the byte sets that are known when the
// code is built are template arguments: each search then compiles to a few compares per
// block and no table.
//
// Every form comes twice: scan::sse2 (where the target has SSE2) and scan::plain, which
// also finishes what is shorter than a block. The forms in scan:: itself take the fastest
// one there is; tests call both and compare them.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pagelinks::scan {

// How many bytes past the matching byte firstOfPadded may read: it loads whole blocks
// from its start, so the block that holds the match ends at most 15 bytes behind it.
constexpr size_t kPaddedReach = 15;

// The most bytes that lastOf takes in a set known only at run time.
constexpr size_t kMaxRuntimeSet = 4;

namespace plain {

template <char... Set>
constexpr bool isOneOf(char c) noexcept {
  return ((c == Set) || ...);
}

// One load per byte, where a chain of compares would cost one per byte of the set: the
// tails that the block forms leave are short, but there is one at every text run.
template <char... Set>
inline constexpr std::array<bool, 256> kMembers = [] {
  std::array<bool, 256> t{};
  ((t[static_cast<unsigned char>(Set)] = true), ...);
  return t;
}();

template <char... Set>
inline bool isMember(char c) noexcept {
  return kMembers<Set...>[static_cast<unsigned char>(c)];
}

// The first byte of Set in [p, p + n), or p + n.
template <char... Set>
const char* firstOf(const char* p, size_t n) noexcept {
  const char* const end = p + n;
  while (p != end && !isMember<Set...>(*p)) ++p;
  return p;
}

// The first byte of Set from p on; the caller knows that there is one. Reads no byte
// past it.
template <char... Set>
const char* firstOfPadded(const char* p) noexcept {
  while (!isMember<Set...>(*p)) ++p;
  return p;
}

// The last byte of set in [p, p + n), or nullptr; set holds at most kMaxRuntimeSet bytes.
const char* lastOf(std::string_view set, const char* p, size_t n) noexcept;

}  // namespace plain

#if defined(__SSE2__)
namespace sse2 {

template <char... Set>
inline unsigned matchMask(const char* p) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hit = _mm_setzero_si128();
  ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(Set)))), ...);
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

// As plain::firstOf: whole blocks inside [p, p + n), then the plain form for the rest,
// so nothing outside the range is read.
template <char... Set>
const char* firstOf(const char* p, size_t n) noexcept {
  const char* const end = p + n;
  while (end - p >= 16) {
    const unsigned mask = matchMask<Set...>(p);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  return plain::firstOf<Set...>(p, static_cast<size_t>(end - p));
}

// As plain::firstOf, except that it may read up to kPaddedReach bytes past the match:
// the caller guarantees that those are allocated.
template <char... Set>
const char* firstOfPadded(const char* p) noexcept {
  for (;;) {
    const unsigned mask = matchMask<Set...>(p);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
}

// As plain::lastOf: whole blocks from the end of [p, p + n), then the plain form for the
// bytes in front of them.
const char* lastOf(std::string_view set, const char* p, size_t n) noexcept;

}  // namespace sse2

using sse2::firstOf;
using sse2::firstOfPadded;
using sse2::lastOf;
#else
using plain::firstOf;
using plain::firstOfPadded;
using plain::lastOf;
#endif

}  // namespace pagelinks::scan
