// The link report: one or two console lines per `a` element of a document tree.
#pragma once

#include <string>
#include <string_view>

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
// large page's tree is let go of while the lines are written, its hrefs read from copies
// (driver/hrefcopies.h); any other's are printed from the tree's tables.
void reportLinks(PageTree page, CallSite site = {});

}  // namespace pagelinks
