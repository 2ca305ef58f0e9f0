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
  for (const std::optional<std::string_view>& href : hrefs) {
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
