// The link report: one or two console lines per `a` element of a document tree.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "base/trace.h"
#include "driver/pagetree.h"
#include "tree/xmltree.h"

namespace pagelinks {

// For every `a` element, in document order, prints "striping" and then "found a link!"
// followed by the directory, "/" and the base name of its href, or "Key has no attribute
// href". The root counts when it is itself an `a` element (a page made of one link).
void reportLinks(const XmlNode& root, CallSite site = {});

// The same for the links the reader listed as it made a page's tree (its `a` elements in
// document order, the root included when it is one): the tree is not searched again. A
// large page's go through ListedLinks; any other's are printed from the tree's tables.
void reportLinks(PageTree page, CallSite site = {});

// A large tree is let go of while its links' lines are written: a helper copies the hrefs
// out of it and then releases it, and the lines are printed from the copies.
class ListedLinks {
 public:
  explicit ListedLinks(std::deque<XmlNodeObj*> links) noexcept : links_(std::move(links)) {}

  // root: the tree the links are in, whose last reference the report takes; pageSize: the
  // size of the page it was read from.
  void report(XmlNode root, size_t pageSize, CallSite site = {});

 private:
  std::deque<XmlNodeObj*> links_;
};

}  // namespace pagelinks
