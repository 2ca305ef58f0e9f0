// copyBytes: memcpy for the short texts that make up most of a page's nodes and
// attributes, where the library's call and its dispatch cost more than the copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pagelinks {

namespace detail {
// Copies n bytes, at least sizeof(Word) and at most twice that, as two words that overlap
// in the middle.
template <class Word>
inline void copyHeadAndTail(char* to, const char* from, size_t n) noexcept {
  Word head;
  Word tail;
  std::memcpy(&head, from, sizeof head);
  std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
  std::memcpy(to, &head, sizeof head);
  std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
}
}  // namespace detail

// Copies n bytes from from to to, which do not overlap. Below 16 bytes, two loads of a
// fixed size that overlap in the middle cover any length without a loop.
inline void copyBytes(char* to, const char* from, size_t n) noexcept {
  if (n >= 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    detail::copyHeadAndTail<uint64_t>(to, from, n);
  } else if (n >= 4) {
    detail::copyHeadAndTail<uint32_t>(to, from, n);
  } else if (n != 0) {
    // One to three bytes: the first, the middle and the last, which may coincide.
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

}  // namespace pagelinks
