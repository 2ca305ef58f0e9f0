#include "html/htmltags.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/error.h"

namespace pagelinks {

namespace {

constexpr std::array<std::string_view, kHtmlTagCount + 1> kTagNames = {
    "",
#define PAGELINKS_HTML_TAG(name) #name,
#include "html/htmltags.def"
#undef PAGELINKS_HTML_TAG
};

// The numbers are fixed (elements carry them in client data) and the list is their only
// source, so an entry moved, added or dropped by mistake must not compile: there are 123,
// in alphabetical order apart from three names that each sit one place late (basefont
// after bdo, dir after div, hr after html).
constexpr bool isPlacedLate(std::string_view name) {
  return name == "basefont" || name == "dir" || name == "hr";
}
constexpr bool inFixedOrder() {
  std::string_view previous;
  for (size_t t = 1; t <= kHtmlTagCount; ++t) {
    std::string_view name = kTagNames[t];
    if (isPlacedLate(name)) continue;
    if (name <= previous) return false;
    previous = name;
  }
  return true;
}
static_assert(kHtmlTagCount == 123);
static_assert(inFixedOrder());
static_assert(kTagNames[13] == "bdo" && kTagNames[14] == "basefont");
static_assert(kTagNames[34] == "div" && kTagNames[35] == "dir");
static_assert(kTagNames[57] == "html" && kTagNames[58] == "hr");
static_assert(kTagNames[1] == "a" && kTagNames[kHtmlTagCount] == "wbr");

constexpr size_t longestTagName() {
  size_t n = 0;
  for (std::string_view name : kTagNames) n = name.size() > n ? name.size() : n;
  return n;
}
// Lets the case-folding lookup reject longer names before copying them.
constexpr size_t kMaxTagName = longestTagName();

// The exact lookup (toHtmlTag) is a small open-addressing table keyed by the length and
// three bytes of the name: one or two probes, one comparison. The table is made when the
// program is built, so a lookup tests no guard of a first use.
struct TagIndex {
  static constexpr size_t kSlots = 512;
  std::array<HtmlTag, kSlots> slots{};

  // The three bytes are taken lower-cased, which changes no known name; a name in another
  // case just meets no equal name.
  static constexpr size_t slotOf(std::string_view name) {
    size_t n = name.size();
    auto at = [&](size_t i) {
      return static_cast<size_t>(static_cast<uint8_t>(lowerAscii(name[i])));
    };
    return (n * 131 + at(0) * 31 + at(n - 1) * 7 + at(n / 2)) & (kSlots - 1);
  }

  constexpr TagIndex() {
    for (size_t t = 1; t <= kHtmlTagCount; ++t) {
      size_t i = slotOf(kTagNames[t]);
      while (slots[i] != HtmlTag::unknown) i = (i + 1) & (kSlots - 1);
      slots[i] = HtmlTag(t);
    }
  }

  // Names are at most kMaxTagName bytes, so the bytes are compared here rather than in a
  // call.
  static bool sameName(std::string_view known, std::string_view name) {
    if (known.size() != name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      if (known[i] != name[i]) return false;
    }
    return true;
  }

  HtmlTag find(std::string_view name) const {
    for (size_t i = slotOf(name);; i = (i + 1) & (kSlots - 1)) {
      HtmlTag t = slots[i];
      if (t == HtmlTag::unknown || sameName(kTagNames[static_cast<size_t>(t)], name)) return t;
    }
  }
};

constexpr TagIndex kTagIndex;

// The case-folding lookup of names read from the page, by whole words: every start tag
// of a page is looked up, and folding and comparing byte by byte cost more than the rest
// of making its element. A name of up to 16 bytes is read into two words, zero past its
// end, A-Z folded in all bytes at once, and found by its words in a table of the known
// names made when the program is built.
struct NameWords {
  uint64_t lo = 0;
  uint64_t hi = 0;

  static constexpr uint64_t kOnes = 0x0101010101010101ULL;

  // The bytes of name (at most 16), little-endian, without reading past it: loads of a
  // fixed size that overlap where the name is shorter carry the same bytes twice.
  static NameWords of(std::string_view name) noexcept {
    const char* p = name.data();
    const size_t n = name.size();
    NameWords w;
    if (n >= 8) {
      std::memcpy(&w.lo, p, 8);
      if (n > 8) {
        std::memcpy(&w.hi, p + n - 8, 8);
        w.hi >>= 8 * (16 - n);
      }
    } else if (n >= 4) {
      uint32_t head;
      uint32_t tail;
      std::memcpy(&head, p, 4);
      std::memcpy(&tail, p + n - 4, 4);
      w.lo = head | uint64_t{tail} << (8 * (n - 4));
    } else if (n != 0) {
      w.lo = uint64_t{static_cast<uint8_t>(p[0])} |
             uint64_t{static_cast<uint8_t>(p[n / 2])} << (8 * (n / 2)) |
             uint64_t{static_cast<uint8_t>(p[n - 1])} << (8 * (n - 1));
    }
    return w;
  }

  // Adds 0x20 to the bytes A-Z, and to no other byte (those of 0x80 and up included).
  static constexpr uint64_t folded(uint64_t x) noexcept {
    const uint64_t low7 = x & (0x7f * kOnes);
    const uint64_t atLeastA = low7 + (0x80 - 'A') * kOnes;
    const uint64_t pastZ = low7 + (0x80 - 'Z' - 1) * kOnes;
    const uint64_t upper = atLeastA & ~pastZ & ~x & (0x80 * kOnes);
    return x | (upper >> 2);
  }
};

struct FoldedIndex {
  static constexpr size_t kSlots = 512;
  struct Slot {
    uint64_t lo = 0;
    uint64_t hi = 0;
    uint8_t size = 0;  // 0: unoccupied
    HtmlTag tag = HtmlTag::unknown;
  };
  std::array<Slot, kSlots> slots{};

  static constexpr size_t slotOf(uint64_t lo, uint64_t hi, size_t n) noexcept {
    return static_cast<size_t>(((lo ^ (hi * 31) ^ n) * 0x9E3779B97F4A7C15ULL) >> 55) & (kSlots - 1);
  }

  constexpr FoldedIndex() {
    for (size_t t = 1; t <= kHtmlTagCount; ++t) {
      const std::string_view name = kTagNames[t];
      uint64_t lo = 0;
      uint64_t hi = 0;
      for (size_t i = 0; i < name.size(); ++i) {
        const uint64_t byte = uint64_t{static_cast<uint8_t>(name[i])} << (8 * (i % 8));
        if (i < 8) {
          lo |= byte;
        } else {
          hi |= byte;
        }
      }
      size_t i = slotOf(lo, hi, name.size());
      while (slots[i].size != 0) i = (i + 1) & (kSlots - 1);
      slots[i] = Slot{lo, hi, static_cast<uint8_t>(name.size()), HtmlTag(t)};
    }
  }

  HtmlTag find(std::string_view name) const noexcept {
    const NameWords w = NameWords::of(name);
    const uint64_t lo = NameWords::folded(w.lo);
    const uint64_t hi = NameWords::folded(w.hi);
    for (size_t i = slotOf(lo, hi, name.size());; i = (i + 1) & (kSlots - 1)) {
      const Slot& s = slots[i];
      if (s.size == 0) return HtmlTag::unknown;
      if (s.lo == lo && s.hi == hi && s.size == name.size()) return s.tag;
    }
  }
};

static_assert(longestTagName() <= 16);
constexpr FoldedIndex kFoldedIndex;

}  // namespace

std::string_view htmlTagName(HtmlTag t) {
  size_t i = static_cast<size_t>(t);
  return i < kTagNames.size() ? kTagNames[i] : std::string_view();
}

std::span<const std::string> htmlTagStrings() {
  static const std::array<std::string, kHtmlTagCount + 1> names = [] {
    std::array<std::string, kHtmlTagCount + 1> out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = std::string(kTagNames[i]);
    return out;
  }();
  return names;
}

const std::string& htmlTagString(HtmlTag t) {
  const std::span<const std::string> names = htmlTagStrings();
  size_t i = static_cast<size_t>(t);
  return i < names.size() ? names[i] : names[0];
}

HtmlTag toHtmlTag(std::string_view name) {
  if (name.empty() || name.size() > kMaxTagName) return HtmlTag::unknown;
  return kTagIndex.find(name);
}

bool allLower(std::string_view name) {
  for (char c : name) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

HtmlTag htmlTag(std::string_view name) {
  // Longer names are not known tags.
  if (name.empty() || name.size() > kMaxTagName) return HtmlTag::unknown;
  return kFoldedIndex.find(name);
}

HtmlTag htmlTag(const XmlNode& element) {
  int64_t cached = clientData(element);
  if (cached != 0) {
    if (cached < 0 || cached > kHtmlTagCount) {
      raise(RangeError("value out of range: " + std::to_string(cached) + " notin 0 .. " +
                       std::to_string(kHtmlTagCount)));
    }
    return HtmlTag(cached);
  }
  HtmlTag t = toHtmlTag(tag(element));
  if (t != HtmlTag::unknown) setClientData(element, static_cast<int64_t>(t));
  return t;
}

}  // namespace pagelinks
