#include "driver/links.h"

#include <optional>
#include <string_view>

#include "base/trace.h"
#include "driver/console.h"
#include "path/os.h"

namespace pagelinks {

void reportLinks(const XmlNode& root, CallSite site) {
  PL_FUNC_AT(site);
  // The search never returns its start node, but when a page's only top-level node is an
  // `a` element the reader makes that element the root, and its link must still count.
  std::vector<XmlNode> links;
  if (root && kind(root) == xnElement && tag(root) == "a") links.push_back(root);
  findAll(root, "a", links);
  for (const XmlNode& link : links) {
    StringTable table = attrs(link);
    const std::optional<std::string_view> href =
        table ? table->find("href") : std::optional<std::string_view>();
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
