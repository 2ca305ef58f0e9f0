#include "tree/weighing.h"

#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

#include "base/helpers.h"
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
  for (const XmlNode& c : e.children) {
    const size_t part = weigh(c, depth + 1, w);
    if (w.tooDeep) return sum.total;
    sum.total += part;
    if (part < kWeighed) {
      sum.light += part;
      ++sum.lights;
    }
  }
  if (sum.total >= kWeighed) w.heavy.emplace(n.get(), sum);
  return sum.total;
}

// The parallel weighing, apart from the plain one above, which it only shares out: the
// top of the tree is cut into stretches of siblings without weighing anything (the stretch
// of most siblings splits in halves, a stretch of one element gives way to the stretch of
// its children: the element is opened). Each thread weighs whole stretches, taken in turn;
// an opened element's weight is then summed from what lies below it.
namespace {

struct Stretch {
  const XmlNode* first;
  const XmlNode* end;
  const XmlNodeObj* parent;  // the opened element the siblings belong to; null at the top
  size_t depth;
  Weight weight{0, 0, 0};  // of the siblings, together
};

struct Opened {
  const XmlNode* node;
  const XmlNodeObj* parent;
  size_t depth;
};

void cutTop(const XmlNode& n, size_t want, size_t depthLimit, std::vector<Stretch>& stretches,
            std::vector<Opened>& opened) {
  stretches.push_back({&n, &n + 1, nullptr, 0});
  while (stretches.size() < want) {
    size_t widest = stretches.size();
    for (size_t i = 0; i < stretches.size(); ++i) {
      const Stretch& st = stretches[i];
      const bool opens = st.end - st.first == 1 && *st.first && (*st.first)->k() == xnElement &&
                         !asElement(st.first->get())->children.empty() && st.depth < depthLimit;
      if (st.end - st.first < 2 && !opens) continue;
      if (widest == stretches.size() ||
          st.end - st.first > stretches[widest].end - stretches[widest].first) {
        widest = i;
      }
    }
    if (widest == stretches.size()) return;  // nothing left to cut
    Stretch& st = stretches[widest];
    if (st.end - st.first >= 2) {
      const XmlNode* middle = st.first + (st.end - st.first) / 2;
      Stretch second{middle, st.end, st.parent, st.depth};
      st.end = middle;
      stretches.insert(stretches.begin() + static_cast<std::ptrdiff_t>(widest) + 1, second);
    } else {
      const XmlNode* node = st.first;
      const ChildList& children = asElement(node->get())->children;
      opened.push_back({node, st.parent, st.depth});
      st = {children.begin(), children.end(), node->get(), st.depth + 1};
    }
  }
}

}  // namespace

bool weighInParallel(const XmlNode& n, unsigned threads, Weights& w, size_t& total) {
  std::vector<Stretch> stretches;
  std::vector<Opened> opened;
  cutTop(n, size_t{4} * threads, w.depthLimit, stretches, opened);
  std::vector<Weights> found(threads);
  std::atomic<size_t> next{0};
  auto weighSome = [&](unsigned t) {
    Weights& mine = found[t];
    mine.depthLimit = w.depthLimit;
    for (size_t i = next++; i < stretches.size(); i = next++) {
      Stretch& st = stretches[i];
      for (const XmlNode* c = st.first; c != st.end; ++c) {
        const size_t part = weigh(*c, st.depth, mine);
        st.weight.total += part;
        if (part < kWeighed) {
          st.weight.light += part;
          ++st.weight.lights;
        }
      }
    }
  };
  // Where a helper could not start, this thread weighs what none takes.
  if (!runBesideHelpers(threads, weighSome)) return false;
  for (unsigned t = 0; t < threads; ++t) {
    w.tooDeep = w.tooDeep || found[t].tooDeep;
    if (w.heavy.empty()) {
      w.heavy = std::move(found[t].heavy);
    } else {
      w.heavy.insert(found[t].heavy.begin(), found[t].heavy.end());
    }
  }
  // Opened elements, the innermost first: each adds itself to what is below it, and then
  // to its parent as a child.
  std::unordered_map<const XmlNodeObj*, Weight> sums;
  for (const Stretch& st : stretches) {
    Weight& to = sums[st.parent];
    to.total += st.weight.total;
    to.light += st.weight.light;
    to.lights += st.weight.lights;
  }
  for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
    Weight own = sums[it->node->get()];
    own.total += 2 * kNodeWeight;
    if (own.total >= kWeighed) w.heavy[it->node->get()] = own;
    Weight& to = sums[it->parent];
    to.total += own.total;
    if (own.total < kWeighed) {
      to.light += own.total;
      ++to.lights;
    }
  }
  total = sums[nullptr].total;
  return true;
}

}  // namespace pagelinks::detail
