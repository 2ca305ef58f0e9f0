// The link report: one or two console lines per `a` element of a document tree.
#pragma once

#include "base/trace.h"
#include "tree/xmltree.h"

namespace pagelinks {

// For every `a` element, in document order, prints "striping" and then "found a link!"
// followed by the directory, "/" and the base name of its href, or "Key has no attribute
// href". The root counts when it is itself an `a` element (a page made of one link).
void reportLinks(const XmlNode& root, CallSite site = {});

// The same report from a tree the caller is done with: once the links are found (their
// hrefs copied out), the tree is released on a helper thread while the lines are
// written. For large trees, whose release costs about as much as writing their lines.
void reportLinksLettingGo(XmlNode root, CallSite site = {});

}  // namespace pagelinks
