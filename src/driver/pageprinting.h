// Printing a page's tree as one line on standard output.
#pragma once

#include <string>

#include "base/trace.h"
#include "driver/pagetree.h"

namespace pagelinks {

// Writes the tree and its line feed, flushed, before it returns; a failure while the
// tree is printed writes none of it. A large tree is printed in blocks that are written
// as they fill: on several threads where it is heavy enough and the helpers can be had,
// on this one otherwise (one usable CPU among them). A small tree, and one that nests too
// deep to be printed so, is printed over page, the room of the page it was read from,
// which the tree holds none of. Output that cannot be written fails as echoBinSafe's does;
// the failure names the call at site.
void printTree(const PageTree& tree, std::string page, CallSite site = {});

}  // namespace pagelinks
