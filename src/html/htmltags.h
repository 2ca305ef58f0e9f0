// The HTML tag names the reader knows, and the two tables the tree builder acts on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/ascii.h"  // toLowerAscii and cmpIgnoreCase, for the names read from pages
#include "tree/xmltree.h"

namespace pagelinks {

// 0 is the unknown tag; the known tags count from 1 in the order of htmltags.def.
enum class HtmlTag : uint8_t {
  unknown,
#define PAGELINKS_HTML_TAG(name) name,
#include "html/htmltags.def"
#undef PAGELINKS_HTML_TAG
};

// The number of known tags, which is also the largest value.
inline constexpr int kHtmlTagCount = 0
#define PAGELINKS_HTML_TAG(name) +1  // NOLINT(bugprone-macro-parentheses): a term of the sum
#include "html/htmltags.def"
#undef PAGELINKS_HTML_TAG
    ;

// A set of tags, one bit per tag number. Unlike std::bitset it can be filled at compile
// time, so the builder's tables below are constants and a look-up in them is a plain load.
class HtmlTagSet {
 public:
  constexpr HtmlTagSet() = default;
  constexpr HtmlTagSet(std::initializer_list<HtmlTag> tags) {
    for (HtmlTag t : tags) set(static_cast<size_t>(t));
  }

  constexpr HtmlTagSet& set(size_t i) {
    words_[i / 64] |= uint64_t{1} << (i % 64);
    return *this;
  }
  constexpr bool operator[](size_t i) const { return ((words_[i / 64] >> (i % 64)) & 1) != 0; }
  constexpr bool any() const { return (words_[0] | words_[1]) != 0; }
  constexpr size_t count() const {
    return static_cast<size_t>(__builtin_popcountll(words_[0])) +
           static_cast<size_t>(__builtin_popcountll(words_[1]));
  }
  constexpr bool operator==(const HtmlTagSet&) const = default;

 private:
  static_assert(kHtmlTagCount < 128);
  std::array<uint64_t, 2> words_{};
};

// The name of a known tag ("" for unknown).
std::string_view htmlTagName(HtmlTag t);
// The same as a string that lives as long as the program, for elements to share.
const std::string& htmlTagString(HtmlTag t);
// All those names, indexed by tag number; they live as long as the program.
std::span<const std::string> htmlTagStrings();

// The tag whose name is exactly name (case-sensitive), or unknown.
HtmlTag toHtmlTag(std::string_view name);

// Case-insensitive lookup for names read from the page.
HtmlTag htmlTag(std::string_view name);

// The element's tag number, cached in its client data (0 means not looked up yet, or
// unknown). The lookup takes the tag as stored, with no case change.
HtmlTag htmlTag(const XmlNode& element);

// True when every byte is a lower-case ASCII letter (so also for "").
bool allLower(std::string_view name);

namespace detail {

inline constexpr HtmlTagSet kChildlessTags = {
    HtmlTag::area,  HtmlTag::base,  HtmlTag::basefont, HtmlTag::br,      HtmlTag::col,
    HtmlTag::frame, HtmlTag::hr,    HtmlTag::img,      HtmlTag::isindex, HtmlTag::link,
    HtmlTag::meta,  HtmlTag::param, HtmlTag::source,   HtmlTag::wbr};

constexpr std::array<HtmlTagSet, kHtmlTagCount + 1> makeEndRules() {
  using T = HtmlTag;
  std::array<HtmlTagSet, kHtmlTagCount + 1> rows{};
  const HtmlTagSet paragraphLike = {T::li, T::p, T::dt, T::dd, T::input, T::option};
  const HtmlTagSet listItemLike = {T::li, T::dt, T::dd, T::input, T::option};
  const HtmlTagSet cellLike = {T::tr, T::td, T::th, T::tfoot, T::thead};
  for (T t : {T::p, T::input, T::option}) rows[static_cast<size_t>(t)] = paragraphLike;
  for (T t : {T::dd, T::dt, T::li}) rows[static_cast<size_t>(t)] = listItemLike;
  for (T t : {T::td, T::th}) rows[static_cast<size_t>(t)] = cellLike;
  rows[static_cast<size_t>(T::tr)] = {T::tr};
  rows[static_cast<size_t>(T::optgroup)] = {T::option, T::optgroup};
  return rows;
}

inline constexpr std::array<HtmlTagSet, kHtmlTagCount + 1> kEndRules = makeEndRules();

}  // namespace detail

// Elements of these tags never get children.
inline const HtmlTagSet& childlessTags() { return detail::kChildlessTags; }

// The start tags that end an open element of tag t (empty for most tags).
inline const HtmlTagSet& implicitEndRules(HtmlTag t) {
  return detail::kEndRules[static_cast<size_t>(t)];
}

}  // namespace pagelinks
