// Named character references and the UTF-8 encoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pagelinks {

// The code point of a reference given without "&" and ";" (a name, "#65" or "#x41"), or
// 0 when there is none. Names match exactly, letter case included.
int32_t entityToRune(std::string_view entity);

// The UTF-8 text of entityToRune(entity); empty when that is 0.
std::string entityToUtf8(std::string_view entity);

// The UTF-8 bytes of a code point, taken as unsigned 32 bits: up to six bytes for values
// below 0x80000000, nothing for the rest. 0 gives one byte 0.
std::string toUTF8(int32_t c);
void appendUtf8(std::string& out, uint32_t c);

namespace detail {
struct EntityEntry {
  std::string_view name;
  int32_t rune;
};
inline constexpr int kEntityCount = 2031;
// Sorted by name in byte order.
extern const EntityEntry kEntityTable[kEntityCount];
}  // namespace detail

}  // namespace pagelinks
