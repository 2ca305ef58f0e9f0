// copyBytes: memcpy for the short texts that make up most of a page's nodes and
// attributes, where the library's call and its dispatch cost more than the copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pagelinks {

// Copies n bytes from from to to, which do not overlap. Below 16 bytes, two loads of a
// fixed size that overlap in the middle cover any length without a loop.
inline void copyBytes(char* to, const char* from, size_t n) noexcept {
  if (n >= 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    uint64_t head;
    uint64_t tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head;
    uint32_t tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else if (n != 0) {
    // One to three bytes: the first, the middle and the last, which may coincide.
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

}  // namespace pagelinks
