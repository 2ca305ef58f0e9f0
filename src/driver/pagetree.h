// What the reading of a page hands on to its printing and its link report.
#pragma once

#include <cstddef>
#include <deque>

#include "tree/xmltree.h"

namespace pagelinks {

struct PageTree {
  XmlNode root;
  // The `a` elements in document order, the root included when it is one, as the reader
  // made them; they live in root's tree.
  std::deque<XmlNodeObj*> links;
  size_t pageSize = 0;  // the bytes of the page the tree was read from
};

}  // namespace pagelinks
