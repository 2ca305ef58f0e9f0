// Reading the fetched page. See pagereading.h.
#include "driver/pagereading.h"

#include <optional>
#include <utility>

#include "base/helpers.h"
#include "base/pagememory.h"
#include "base/sizes.h"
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

PageReader::PageReader() noexcept : ahead_(parseDepthHere()) {}

PageReader::~PageReader() { forget(); }

void PageReader::forget() noexcept {
  ahead_.stop();
  // A room whose body the fetch never ended still holds its arrival, which holds it.
  if (room_ != nullptr && room_->arrival() != nullptr) room_->ended(false);
  room_.reset();
}

void PageReader::newResponse() noexcept { forget(); }

BodyRoom* PageReader::roomFor(size_t length) noexcept {
  forget();
  // A length past any page's is most likely a lie: that body grows as it arrives.
  if (length > kMaxBodyReserve) return nullptr;
  // With a single core the reading ahead would only take turns with the fetch.
  const bool readAhead = length >= kReadAheadFrom && usableCores() >= 2;
  room_ = PageRoom::make(length, readAhead);
  if (room_ == nullptr) return nullptr;
  if (room_->arrival() != nullptr) ahead_.watch(room_->arrival());
  return room_.get();
}

PageTree PageReader::parseHtml(std::string& page, CallSite site) {
  std::optional<ParseAhead::Read> read;
  // The fetch returned the body of its last response, which is in the room when that
  // response was given one (and then came whole, or the fetch failed).
  if (room_ != nullptr && page.empty() && room_->cameWhole()) {
    read = ahead_.take();
    page = room_->take();
  }
  forget();
  PageTree tree;
  tree.pageSize = page.size();
  if (read) {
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
