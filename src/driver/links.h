// The link report: one or two console lines per `a` element of a document tree.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <thread>

#include "base/trace.h"
#include "tree/xmltree.h"

namespace pagelinks {

// For every `a` element, in document order, prints "striping" and then "found a link!"
// followed by the directory, "/" and the base name of its href, or "Key has no attribute
// href". The root counts when it is itself an `a` element (a page made of one link).
void reportLinks(const XmlNode& root, CallSite site = {});

// The links of a tree, read on a helper thread while the caller prints the tree; the
// caller must not change the tree meanwhile. The reader lists a tree's `a` elements as it
// makes them, so the helper only reads their hrefs, in the list's order. report() then
// prints them as reportLinks does and lets go of the tree: a large tree takes about as
// long to release as its lines take to write, so it is released on a helper thread beside
// them (the hrefs are copied out of it first). Where the helper could not finish (no
// thread, no memory), report() searches the tree itself, so every outcome is the one the
// report has without a helper.
class LinkSearch {
 public:
  // links: root's `a` elements in document order, root itself included when it is one.
  LinkSearch(const XmlNode& root, std::deque<XmlNodeObj*> links);
  LinkSearch(const LinkSearch&) = delete;
  LinkSearch& operator=(const LinkSearch&) = delete;
  ~LinkSearch();

  // root is the tree given to the constructor, whose last reference the report takes.
  void report(XmlNode root, CallSite site = {});

 private:
  void readListed() noexcept;

  // The tree, held from the constructor to the report, so that the listed elements, which
  // the helper reads meanwhile, stay alive.
  XmlNode root_;
  std::deque<XmlNodeObj*> listed_;  // the tree's `a` elements, not counted
  std::deque<std::string_view> hrefs_;
  std::string text_;  // the hrefs' bytes
  bool found_ = false;
  std::thread helper_;
};

}  // namespace pagelinks
