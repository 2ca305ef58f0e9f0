#include "html/htmltags.h"

#include <array>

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

// Tag names are looked up once per element and once per start tag inside an element
// with implicit end rules, so the lookup is a small open-addressing table keyed by the
// length and three bytes of the name: one or two probes, one comparison. The table is
// made when the program is built, so a lookup tests no guard of a first use.
struct TagIndex {
  static constexpr size_t kSlots = 512;
  std::array<HtmlTag, kSlots> slots{};

  // The three bytes are taken lower-cased, which changes no known name, so a name read
  // from a page can be looked up without a lower-cased copy (findLowered); an exact lookup
  // of a name in another case just meets no equal name.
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

  // find of the name lower-cased, without making the lower-cased copy: the known names are
  // all lower case, so lower-casing each byte of the name as it is compared matches the
  // same ones. Every start tag of a page is looked up so.
  HtmlTag findLowered(std::string_view name) const {
    const size_t n = name.size();
    for (size_t i = slotOf(name);; i = (i + 1) & (kSlots - 1)) {
      HtmlTag t = slots[i];
      if (t == HtmlTag::unknown) return t;
      const std::string_view known = kTagNames[static_cast<size_t>(t)];
      if (known.size() != n) continue;
      size_t j = 0;
      while (j < n && known[j] == lowerAscii(name[j])) ++j;
      if (j == n) return t;
    }
  }
};

constexpr TagIndex kTagIndex;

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
  return kTagIndex.findLowered(name);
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
