/*
 * Hashes strings in two unrelated ways: hash mixes four bytes at a time in 32-bit arithmetic,
 * while the other two share one byte-by-byte 64-bit loop.
 */
#include "tree/hashes.h"

#include <bit>
#include <cstring>

#include "base/ascii.h"

namespace pagelinks {
namespace {

constexpr uint32_t kC1 = 0xcc9e2d51;
constexpr uint32_t kC2 = 0x1b873593;

uint32_t mixBlock(uint32_t k) noexcept {
  k *= kC1;
  k = std::rotl(k, 15);
  return k * kC2;
}

uint64_t oneAtATime(std::string_view text, bool skipUnderscore) noexcept {
  uint64_t h = 0;
  for (char c : text) {
    // Skipping leaves h untouched, so "a_b" hashes as "ab" and "_" as the empty text.
    if (skipUnderscore && c == '_') continue;
    // Without the cast, bytes from 0x80 up would be added as negative numbers where char is
    // signed.
    h += static_cast<uint8_t>(lowerAscii(c));
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

}  // namespace

int64_t hash(std::string_view text) noexcept {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  uint32_t h = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // Shifts make the value the same on any byte order and need no alignment of data.
    uint32_t k = static_cast<uint32_t>(data[i]) | static_cast<uint32_t>(data[i + 1]) << 8 |
                 static_cast<uint32_t>(data[i + 2]) << 16 |
                 static_cast<uint32_t>(data[i + 3]) << 24;
    h ^= mixBlock(k);
    h = std::rotl(h, 13);
    h = h * 5 + 0xe6546b64;
  }
  uint32_t tail = 0;
  // 0 to 3 bytes remain: "hello" leaves one, so tail is 0x6f.
  switch (n - i) {
    case 3:
      tail |= static_cast<uint32_t>(data[i + 2]) << 16;
      [[fallthrough]];
    case 2:
      tail |= static_cast<uint32_t>(data[i + 1]) << 8;
      [[fallthrough]];
    case 1:
      tail |= data[i];
      h ^= mixBlock(tail);
      break;
    default:
      break;
  }
  // The length tells apart texts with equal tails, such as "a" with and without a zero byte after
  // it.
  h ^= static_cast<uint32_t>(n);
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return static_cast<int64_t>(h);
}

int64_t hashIgnoreCase(std::string_view text) noexcept {
  return static_cast<int64_t>(oneAtATime(text, false));
}

int64_t hashIgnoreStyle(std::string_view text) noexcept {
  return static_cast<int64_t>(oneAtATime(text, true));
}

}  // namespace pagelinks
