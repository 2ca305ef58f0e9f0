#include "driver/links.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string_view>
#include <utility>

#include "base/trace.h"
#include "driver/console.h"
#include "driver/hrefcopies.h"
#include "driver/linkhref.h"
#include "driver/pagesizes.h"
#include "path/os.h"

namespace pagelinks {

namespace {

// Prefetches never fault and change nothing that is read.
void prefetchHref(std::string_view href) {
  if (href.empty()) return;
  __builtin_prefetch(href.data());
  __builtin_prefetch(href.data() + href.size() - 1);
}

// Every link is found before the first line is printed, so a search that cannot finish
// prints none of them. The hrefs are views into the tables of the tree, which holds them
// for as long as the report runs: no node is counted and no text copied per link. They
// are gathered in blocks rather than one array: an array that doubles copies itself into
// fresh memory each time, and on a page of many links that memory (twice the list,
// first touched) cost more than the search.
std::deque<std::string_view> gatherHrefs(const XmlNode& root) {
  std::deque<std::string_view> hrefs;
  // The search never returns its start node, but when a page's only top-level node is an
  // `a` element the reader makes that element the root, and its link must still count.
  if (root && kind(root) == xnElement && tag(root) == "a") hrefs.push_back(hrefOf(root.get()));
  forEachFound(root, "a", [&hrefs](const XmlNode& link) { hrefs.push_back(hrefOf(link.get())); });
  return hrefs;
}

void printLink(std::string_view href) {
  if (lacksHref(href)) {
    echoBinSafe({"Key has no attribute href"});
    return;
  }
  echoBinSafe({"striping"});
  // Views into the href: the pieces are only printed, so none is copied.
  const SplitFileView parts = splitFileView(href);
  echoBinSafe({"found a link!", parts.dir, "/", parts.name});
}

void printLinks(const std::deque<std::string_view>& hrefs) {
  // The hrefs lie in the tables of the tree, and the cut below waited for each one's
  // bytes: those of a link kHrefsAhead lines ahead are asked for while this one's lines
  // are written.
  auto ahead = hrefs.begin() + static_cast<std::ptrdiff_t>(std::min(kHrefsAhead, hrefs.size()));
  for (const std::string_view href : hrefs) {
    if (ahead != hrefs.end()) prefetchHref(*ahead++);
    printLink(href);
  }
}

// A large page's: the report takes the tree's last reference, which the copier's helper
// lets go of beside the lines. The hrefs are parts of the page, decoded, and take less
// than the page on any real one.
void printCopiedLinks(PageTree page) {
  HrefCopies hrefs(page.links, page.root, page.pageSize);
  for (size_t i = 0; i < page.links.size(); ++i) printLink(hrefs.at(i));
}

}  // namespace

void reportLinks(const XmlNode& root, CallSite site) {
  PL_FUNC_AT(site);
  printLinks(gatherHrefs(root));
}

void reportLinks(PageTree page, CallSite site) {
  PL_OP_AT("reportLinks", site);
  if (page.pageSize >= kLargePage) {
    printCopiedLinks(std::move(page));
    return;
  }
  std::deque<std::string_view> hrefs;
  for (XmlNodeObj* link : page.links) hrefs.push_back(hrefOf(link));
  printLinks(hrefs);
}

}  // namespace pagelinks
