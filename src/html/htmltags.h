// The HTML tag names the reader knows, and the two tables the tree builder acts on.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>

#include "tree/xmltree.h"

namespace pagelinks {

// 0 is the unknown tag; the known tags count from 1 in this order (basefont follows bdo).
enum class HtmlTag : uint8_t {
  unknown,
  a,
  abbr,
  acronym,
  address,
  applet,
  area,
  article,
  aside,
  audio,
  b,
  base,
  bdi,
  bdo,
  basefont,
  big,
  blockquote,
  body,
  br,
  button,
  canvas,
  caption,
  center,
  cite,
  code,
  col,
  colgroup,
  command,
  datalist,
  dd,
  del,
  details,
  dfn,
  dialog,
  div,
  dir,
  dl,
  dt,
  em,
  embed,
  fieldset,
  figcaption,
  figure,
  font,
  footer,
  form,
  frame,
  frameset,
  h1,
  h2,
  h3,
  h4,
  h5,
  h6,
  head,
  header,
  hgroup,
  html,
  hr,
  i,
  iframe,
  img,
  input,
  ins,
  isindex,
  kbd,
  keygen,
  label,
  legend,
  li,
  link,
  map,
  mark,
  menu,
  meta,
  meter,
  nav,
  nobr,
  noframes,
  noscript,
  object,
  ol,
  optgroup,
  option,
  output,
  p,
  param,
  pre,
  progress,
  q,
  rp,
  rt,
  ruby,
  s,
  samp,
  script,
  section,
  select,
  small,
  source,
  span,
  strike,
  strong,
  style,
  sub,
  summary,
  sup,
  table,
  tbody,
  td,
  textarea,
  tfoot,
  th,
  thead,
  time,
  title,
  tr,
  track,
  tt,
  u,
  ul,
  var,
  video,
  wbr,
};

inline constexpr int kHtmlTagCount = 123;  // known tags; the largest value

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

// A copy with A-Z mapped to a-z; every other byte unchanged.
std::string toLowerAscii(std::string_view s);

// Compares after mapping A-Z to a-z in both: < 0, 0 or > 0.
int cmpIgnoreCase(std::string_view a, std::string_view b);

// Elements of these tags never get children.
const HtmlTagSet& childlessTags();

// The start tags that end an open element of tag t (empty for most tags).
const HtmlTagSet& implicitEndRules(HtmlTag t);

}  // namespace pagelinks
