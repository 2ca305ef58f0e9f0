/*
 * Turns character references into code points and code points into UTF-8 bytes. A leading '#'
 * sends a reference to the digit parser, while other names go through a binary search of the
 * shared table. Zero means no match along that path, so entityToUtf8 tests for it before calling
 * the encoder, which would write a zero byte.
 */
#include "html/entities.h"

#include <algorithm>
#include <charconv>

namespace pagelinks {

namespace {

int32_t numericToRune(std::string_view digits, int base) {
  if (digits.empty()) return 0;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // from_chars stops at the first character that is no digit, so the end check rejects "65a".
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  // from_chars accepts a minus sign, so "#x-5" arrives here as -5.
  if (value < 0 || value >= 0x110000) return 0;
  return static_cast<int32_t>(value);
}

}  // namespace

int32_t entityToRune(std::string_view entity) {
  if (entity.size() < 2) return 0;
  if (entity[0] == '#') {
    char second = entity[1];
    if (second >= '0' && second <= '9') return numericToRune(entity.substr(1), 10);
    if (second == 'x' || second == 'X') return numericToRune(entity.substr(2), 16);
    return 0;
  }
  const detail::EntityEntry* first = detail::kEntityTable;
  const detail::EntityEntry* last = first + detail::kEntityCount;
  // The search relies on the table's byte order by name.
  const detail::EntityEntry* it = std::lower_bound(
      first, last, entity,
      [](const detail::EntityEntry& e, std::string_view name) { return e.name < name; });
  if (it == last || it->name != entity) return 0;
  return it->rune;
}

std::string entityToUtf8(std::string_view entity) {
  int32_t r = entityToRune(entity);
  std::string out;
  if (r != 0) appendUtf8(out, static_cast<uint32_t>(r));
  return out;
}

std::string toUTF8(int32_t c) {
  std::string out;
  appendUtf8(out, static_cast<uint32_t>(c));
  return out;
}

void appendUtf8(std::string& out, uint32_t c) {
  auto byte = [](uint32_t b) { return static_cast<char>(static_cast<uint8_t>(b)); };
  int continuation;
  uint32_t lead;
  if (c < 0x80) {
    out.push_back(byte(c));
    return;
  } else if (c < 0x800) {
    continuation = 1, lead = 0xC0;
  } else if (c < 0x10000) {
    continuation = 2, lead = 0xE0;
  } else if (c < 0x200000) {
    continuation = 3, lead = 0xF0;
  } else if (c < 0x4000000) {
    continuation = 4, lead = 0xF8;
  } else if (c < 0x80000000u) {
    continuation = 5, lead = 0xFC;
  } else {
    return;
  }
  // For 0x20AC continuation is 2: the lead is 0xE0 + 2 = 0xE2, then 0x82 and 0xAC follow.
  out.push_back(byte(lead + (c >> (6 * continuation))));
  for (int i = continuation - 1; i >= 0; --i) out.push_back(byte(0x80 + ((c >> (6 * i)) & 0x3F)));
}

}  // namespace pagelinks
