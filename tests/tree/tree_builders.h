// Small builders for trees in tests.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "tree/xmltree.h"

namespace pagelinks::testing {

inline XmlNode el(std::string tag, std::initializer_list<XmlNode> kids = {}) {
  XmlNode n = newElement(std::move(tag));
  for (const XmlNode& k : kids) add(n, k);
  return n;
}

// An element with attributes stored in the given order.
inline XmlNode elAttrs(std::string tag,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> attrs,
                       std::initializer_list<XmlNode> kids = {}) {
  XmlNode n = el(std::move(tag), kids);
  setAttrs(n, newStringTable(attrs, StringTableMode::caseSensitive));
  return n;
}

inline XmlNode tx(std::string text) { return newText(std::move(text)); }

inline XmlNode character(XmlNodeKind k, std::string text) {
  return newCharacterNode(k, std::move(text));
}

}  // namespace pagelinks::testing
