// Reading the fetched page. See pagereading.h.
#include "driver/pagereading.h"

#include <optional>
#include <utility>

#include "base/pagememory.h"
#include "base/trace.h"
#include "driver/pagesizes.h"
#include "html/htmlparser.h"
#include "html/lexbase.h"

namespace pagelinks {

namespace {

// The depth that parseHtml's operation has when it is called from the current one.
int parseDepthHere() noexcept {
  const ActiveOp* here = innermostOp();
  return here != nullptr ? here->depth + 1 : 0;
}

}  // namespace

PageReader::PageReader() noexcept : BodyWatcher(kReadAheadFrom), ahead_(parseDepthHere()) {}

void PageReader::watch(const std::shared_ptr<Arrival>& arrival) noexcept { ahead_.watch(arrival); }

PageTree PageReader::parseHtml(std::string& page, CallSite site) {
  PageTree tree;
  tree.pageSize = page.size();
  if (std::optional<ParseAhead::Read> read = ahead_.take(page)) {
    tree.root = std::move(read->tree);
    tree.links = std::move(read->links);
    // Read to its end already; nothing reads the page again.
    discardPages(page.data(), page.size());
    return tree;
  }
  // The reader copies the page into its window piece by piece, so behind it a large
  // page's pages can go back.
  const ParseHtmlOptions reading{
      .links = &tree.links, .pagesGoBack = page.size() >= kLargePage, .inputSize = page.size()};
  tree.root = pagelinks::parseHtml(StringStream::overView(page), std::string(kHtmlSourceName),
                                   nullptr, reading, site);
  return tree;
}

}  // namespace pagelinks
