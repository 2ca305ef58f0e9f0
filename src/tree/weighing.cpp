#include "tree/weighing.h"

#include <cstddef>

#include "tree/xmlnodes.h"

namespace pagelinks::detail {

size_t weigh(const XmlNode& n, size_t depth, Weights& w) {
  if (!n) return 0;
  if (n->k() != xnElement) {
    return kNodeWeight + asCharacter(n.get())->view().size();
  }
  if (depth > w.depthLimit) {
    w.tooDeep = true;
    return kNodeWeight;
  }
  const XmlElementObj& e = *asElement(n.get());
  Weight sum{2 * kNodeWeight, 0, 0};
  bool heavyChildren = false;
  for (const XmlNode& c : e.children()) {
    const size_t part = weigh(c, depth + 1, w);
    if (w.tooDeep) return sum.total;
    sum.total += part;
    if (part < kWeighed) {
      sum.light += part;
      ++sum.lights;
    } else {
      heavyChildren = true;
    }
  }
  // The heavy children of an element that the plan does not open are never read: they go
  // at once, so that the table holds no more than the open elements' children.
  if (heavyChildren && !opened(sum.total, depth)) {
    for (const XmlNode& c : e.children()) {
      if (c && c->k() == xnElement) w.heavy.erase(c.get());
    }
  }
  if (sum.total >= kWeighed) w.heavy.emplace(n.get(), sum);
  return sum.total;
}

}  // namespace pagelinks::detail
