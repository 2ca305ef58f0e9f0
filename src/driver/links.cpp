#include "driver/links.h"

#include "base/trace.h"
#include "driver/console.h"
#include "path/os.h"

namespace pagelinks {

void reportLinks(const XmlNode& root) {
  PL_FUNC();
  // The search never returns its start node, but when a page's only top-level node is an
  // `a` element the reader makes that element the root, and its link must still count.
  std::vector<XmlNode> links;
  if (root && kind(root) == xnElement && tag(root) == "a") links.push_back(root);
  PL_AT();
  findAll(root, "a", links);
  for (const XmlNode& link : links) {
    StringTable table = attrs(link);
    if (!table || !hasKey(table, "href")) {
      echoBinSafe({"Key has no attribute href"});
      continue;
    }
    echoBinSafe({"striping"});
    PL_AT();
    SplitFileResult parts = splitFile(table["href"]);
    echoBinSafe({"found a link!", parts.dir, "/", parts.name});
  }
}

}  // namespace pagelinks
