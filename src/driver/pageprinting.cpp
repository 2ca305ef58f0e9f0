// Printing a page's tree. See pageprinting.h.
#include "driver/pageprinting.h"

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
    if (renderInParallelTo(tree.root, line, printingThreads(), kPrintInParallelFrom, site)) {
      line.end();
      return;
    }
  }
  printOverPage(tree.root, std::move(page), site);
}

}  // namespace pagelinks
