// The HTML tag names the reader knows, and the two tables the tree builder acts on.
#pragma once

#include <bitset>
#include <cstdint>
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

using HtmlTagSet = std::bitset<kHtmlTagCount + 1>;

// The name of a known tag ("" for unknown).
std::string_view htmlTagName(HtmlTag t);
// The same as a string that lives as long as the program, for elements to share.
const std::string& htmlTagString(HtmlTag t);

// The tag whose name is exactly name (case-sensitive), or unknown.
HtmlTag toHtmlTag(std::string_view name);

// Case-insensitive lookup for names read from the page.
HtmlTag htmlTag(std::string_view name);

// The element's tag number, cached in its client data (0 means not looked up yet, or
// unknown). The lookup takes the tag as stored, with no case change.
HtmlTag htmlTag(const XmlNode& element);

// True when every byte is a lower-case ASCII letter (so also for "").
bool allLower(std::string_view name);

// Elements of these tags never get children.
const HtmlTagSet& childlessTags();

// The start tags that end an open element of tag t (empty for most tags).
const HtmlTagSet& implicitEndRules(HtmlTag t);

}  // namespace pagelinks
