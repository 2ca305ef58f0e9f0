#include "driver/links.h"

#include <optional>
#include <string_view>
#include <vector>

#include "base/trace.h"
#include "driver/console.h"
#include "path/os.h"

namespace pagelinks {

namespace {

// The href of an `a` element, or none. The table is read through the element's own
// reference, so no count is taken for it.
std::optional<std::string_view> hrefOf(const XmlNode& link) {
  const StringTable& table = link->fAttr();
  return table ? table->find("href") : std::optional<std::string_view>();
}

// Prefetches never fault and change nothing that is read.
void prefetchHref(const std::optional<std::string_view>& href) {
  if (!href || href->empty()) return;
  __builtin_prefetch(href->data());
  __builtin_prefetch(href->data() + href->size() - 1);
}

}  // namespace

void reportLinks(const XmlNode& root, CallSite site) {
  PL_FUNC_AT(site);
  // Every link is found before the first line is printed, so a search that cannot finish
  // prints none of them. The hrefs are views into the tables of the tree, which holds
  // them for as long as the report runs: no node is counted and no text copied per link.
  std::vector<std::optional<std::string_view>> hrefs;
  // The search never returns its start node, but when a page's only top-level node is an
  // `a` element the reader makes that element the root, and its link must still count.
  if (root && kind(root) == xnElement && tag(root) == "a") hrefs.push_back(hrefOf(root));
  forEachFound(root, "a", [&hrefs](const XmlNode& link) { hrefs.push_back(hrefOf(link)); });
  // The hrefs lie in the tables of a tree too large for the cache, and the cut below
  // waited for each one's bytes: those of a link a few lines ahead are asked for while
  // this one's lines are written.
  constexpr size_t kHrefsAhead = 8;
  for (size_t i = 0; i < hrefs.size(); ++i) {
    if (i + kHrefsAhead < hrefs.size()) prefetchHref(hrefs[i + kHrefsAhead]);
    const std::optional<std::string_view>& href = hrefs[i];
    if (!href) {
      echoBinSafe({"Key has no attribute href"});
      continue;
    }
    echoBinSafe({"striping"});
    // Views into the href: the pieces are only printed, so none is copied.
    const SplitFileView parts = splitFileView(*href);
    echoBinSafe({"found a link!", parts.dir, "/", parts.name});
  }
}

}  // namespace pagelinks
