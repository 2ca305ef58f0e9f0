// The tokenizer's byte classes and the runs that its scanners take over them; shared by
// the files of the tokenizer only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/scan.h"
#include "html/lexbase.h"

namespace pagelinks::markup {

// Character classes, one bit each. The *Stop classes are the bytes at which a scanner's
// fast run ends: its delimiters plus the refill characters and the end marker, so no run
// ever steps over the window's sentinel.
enum : uint16_t {
  kNameStart = 1 << 0,
  kNameChar = 1 << 1,
  kWhite = 1 << 2,
  kTextStop = 1 << 3,      // character data: < & and the refill characters
  kQuotedStop = 1 << 4,    // quoted value: whitespace, & / both quotes
  kUnquotedStop = 1 << 5,  // unquoted value: its enders, & / CR
  kCommentStop = 1 << 6,   // - and the refill characters
  kCDataStop = 1 << 7,     // ] and the refill characters
  kPIStop = 1 << 8,        // ? and the refill characters
  kDeclStop = 1 << 9,      // < > and the refill characters
  kSpaceStop = 1 << 10,    // everything but space and tab
};

constexpr std::array<uint16_t, 256> makeClasses() {
  std::array<uint16_t, 256> t{};
  auto add = [&t](std::string_view chars, uint16_t bits) {
    for (char c : chars) t[static_cast<uint8_t>(c)] |= bits;
  };
  for (size_t c = 0; c < 256; ++c) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter || c == '_' || c == ':' || c >= 128) t[c] |= kNameStart | kNameChar;
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') t[c] |= kNameChar;
    if (c != ' ' && c != '\t') t[c] |= kSpaceStop;
  }
  constexpr std::string_view refill("\r\n/\0", 4);
  add(" \t\r\n", kWhite);
  add(refill,
      kTextStop | kQuotedStop | kUnquotedStop | kCommentStop | kCDataStop | kPIStop | kDeclStop);
  add("<&", kTextStop);
  add(" \t&\"'", kQuotedStop);
  add(std::string_view("\t\n\f \"'<=>`&", 11), kUnquotedStop);
  add("-", kCommentStop);
  add("]", kCDataStop);
  add("?", kPIStop);
  add("<>", kDeclStop);
  return t;
}

inline constexpr std::array<uint16_t, 256> kClass = makeClasses();

inline bool is(char c, uint16_t bits) { return (kClass[static_cast<uint8_t>(c)] & bits) != 0; }

// Moves pos over the bytes outside the class stop; they never include a refill character.
inline int64_t runUntil(const char* b, int64_t pos, uint16_t stop) {
  while (!is(b[pos], stop)) ++pos;
  return pos;
}

// The same for a stop class listed as bytes, 16 bytes at a time. The loads may reach
// behind the sentinel into the window's padding (CharReader::kScanPadding), but the first
// stop byte found lies at the sentinel at the latest, because every stop set holds the
// refill characters and the end marker.
template <char... Stops>
struct StopList {
  static_assert(CharReader::kScanPadding >= static_cast<int64_t>(scan::kPaddedReach));

  static int64_t runUntil(const char* b, int64_t pos) {
    return scan::firstOfPadded<Stops...>(b + pos) - b;
  }

  // The list must hold exactly the bytes of the class that the other scanners test.
  static constexpr bool listsClass(uint16_t stop) {
    for (size_t c = 0; c < 256; ++c) {
      const bool inClass = (kClass[c] & stop) != 0;
      if (inClass != scan::plain::isOneOf<Stops...>(static_cast<char>(c))) return false;
    }
    return true;
  }
};

using TextStops = StopList<'<', '&', '\0', '\r', '\n', '/'>;
using QuotedStops = StopList<' ', '\t', '&', '"', '\'', '\0', '\r', '\n', '/'>;
static_assert(TextStops::listsClass(kTextStop));
static_assert(QuotedStops::listsClass(kQuotedStop));

inline int64_t textRunUntil(const char* b, int64_t pos) { return TextStops::runUntil(b, pos); }

inline int64_t quotedRunUntil(const char* b, int64_t pos) { return QuotedStops::runUntil(b, pos); }

inline void appendRun(std::string& out, const char* b, int64_t from, int64_t to) {
  out.append(b + from, static_cast<size_t>(to - from));
}

}  // namespace pagelinks::markup
