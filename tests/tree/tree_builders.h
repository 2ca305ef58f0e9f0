// Small builders for trees in tests.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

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

// An element with a chain of below more elements nested under it; 3000 is well past the
// nesting limit of the printer and the search.
inline XmlNode chainOfDepth(int below) {
  XmlNode root = newElement("d");
  XmlNode last = root;
  for (int i = 0; i < below; ++i) {
    XmlNode next = newElement("d");
    add(last, next);
    last = next;
  }
  return root;
}

struct NamedTree {
  std::string name;
  XmlNode tree;
};

// Trees of every shape the printer treats apart, for comparing a form of printing with the
// plain one: nothing, a childless element, escapes, mixed content, and deep nesting with a
// text long enough to cross any sink's block edge.
inline std::vector<NamedTree> treesOfEveryShape() {
  XmlNode deep = el("div");
  XmlNode cur = deep;
  for (int i = 0; i < 200; ++i) {
    XmlNode next = elAttrs("div", {{"class", "c&\"'"}});
    add(cur, next);
    cur = next;
  }
  add(cur, el("p", {tx(std::string(70000, 'x') + "<&>\"'"), el("b")}));
  return {
      {"absent node", XmlNode()},
      {"childless element", el("br")},
      {"text with escapes", tx("<>&\"'x")},
      {"mixed content", el("p", {tx("Hello "), el("b", {tx("x")}), newComment("c&"), newCData("d<"),
                                 character(xnEntity, "amp")})},
      {"deep nesting with a long text", deep},
  };
}

}  // namespace pagelinks::testing
