// Printing a page's tree. See pageprinting.h.
#include "driver/pageprinting.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include "base/helpers.h"
#include "driver/console.h"
#include "driver/pagesizes.h"
#include "tree/parallelrender.h"
#include "tree/xmlrender.h"

namespace pagelinks {

namespace {

unsigned printingThreads() { return std::min(kMostPrintingThreads, usableCores()); }

// The page's room takes the printed tree; what does not fit goes into a second block,
// guessed at an eighth of the page.
void printOverPage(const XmlNode& root, std::string page, CallSite site) {
  const size_t restGuess = page.size() / 8;
  const RenderedOverString printed = renderOver(root, std::move(page), restGuess, site);
  echoBinSafe({printed.head(), printed.rest()}, site);
}

}  // namespace

void printTree(const PageTree& tree, std::string page, CallSite site) {
  if (tree.pageSize >= kLargePage) {
    ConsoleLine line;
    const unsigned threads = printingThreads();
    // Where no helpers print it, this thread prints it in blocks all the same: printed over
    // the page, it would be held whole beside the tree, in pages that went back behind the
    // reader and are made anew.
    if (renderInParallelTo(tree.root, line, threads, kPrintInParallelFrom, site) ||
        renderInBlocksTo(tree.root, line, site)) {
      line.end();
      return;
    }
    // Helpers that read the page ahead may have left the heap a little larger than the
    // plain path would have it, and main() has the heap keep what it is given: its free
    // top goes back, so that the plain printing finds at least the room it would have had
    // without them. Only a tree that meets the nesting limit is printed so.
    if (threads > 1) (void)malloc_trim(0);
  }
  printOverPage(tree.root, std::move(page), site);
}

}  // namespace pagelinks
