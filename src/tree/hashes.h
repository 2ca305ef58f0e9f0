// String hashes of the attribute table and the header table.
#pragma once

#include <cstdint>
#include <string_view>

namespace pagelinks {

// MurmurHash3, x86 32-bit form, seed 0, zero-extended: "" -> 0, "hello" -> 0x248bfa47.
int64_t hash(std::string_view text) noexcept;

// One-at-a-time hash on 64 bits over the text with A-Z mapped to a-z.
int64_t hashIgnoreCase(std::string_view text) noexcept;

// As hashIgnoreCase, with every "_" skipped.
int64_t hashIgnoreStyle(std::string_view text) noexcept;

}  // namespace pagelinks
