#include "tree/printplan.h"

#include <algorithm>

#include "tree/xmlnodes.h"

namespace pagelinks::detail {

namespace {

// The steps of the children from .. to of an element whose children are laid out at
// indent and lineBreaks, depth levels below the printed node: runs of siblings, up to cut
// in weight each, and for a child that the plan opens, its tags and the steps of its own
// children between them. Children too light to be weighed one by one count lightEach each.
void planChildren(const XmlNode* from, const XmlNode* to, int64_t indent, bool lineBreaks,
                  size_t depth, size_t cut, size_t lightEach, const Weights& w, Steps& steps);

void planNode(const XmlNode& n, const Weight& weight, int64_t indent, bool lineBreaks,
              bool afterText, size_t depth, size_t cut, const Weights& w, Steps& steps) {
  const XmlElementObj& e = *asElement(n.get());
  const ChildLayout children = childLayout(e, indent, kRenderStep, lineBreaks);
  steps.push_back({&n, &n + 1, indent, kNodeWeight, Step::startTag, lineBreaks, afterText});
  planChildren(e.children().begin(), e.children().end(), children.indent, children.lineBreaks,
               depth + 1, cut, weight.lights > 0 ? weight.light / weight.lights : 0, w, steps);
  steps.push_back({&n, &n + 1, indent, kNodeWeight, Step::endTag, lineBreaks, children.mixed});
}

void planChildren(const XmlNode* from, const XmlNode* to, int64_t indent, bool lineBreaks,
                  size_t depth, size_t cut, size_t lightEach, const Weights& w, Steps& steps) {
  const XmlNode* run = from;
  size_t runWeight = 0;
  bool runAfterText = false;
  auto endRun = [&](const XmlNode* at) {
    if (at > run) {
      steps.push_back({run, at, indent, runWeight, Step::siblings, lineBreaks, runAfterText});
    }
    runWeight = 0;
  };
  forEachSibling(from, to, false, [&](const XmlNode* c, bool afterText) {
    const auto found = *c ? w.heavy.find(c->get()) : w.heavy.end();
    const size_t weight = found != w.heavy.end() ? found->second.total : lightEach;
    if (found != w.heavy.end() && opened(weight, depth) &&
        asElement(c->get())->children().size() > 1) {
      endRun(c);
      planNode(*c, found->second, indent, lineBreaks, afterText, depth, cut, w, steps);
      run = c + 1;
    } else {
      if (runWeight == 0) {
        run = c;
        runAfterText = afterText;
      }
      runWeight += std::max<size_t>(weight, 1);
      if (runWeight >= cut) {
        endRun(c + 1);
        run = c + 1;
      }
    }
  });
  endRun(to);
}

void printStep(Printer& out, const Step& s) {
  switch (s.kind) {
    case Step::siblings:
      forEachSibling(s.first, s.end, s.afterText, [&](const XmlNode* c, bool afterText) {
        addImpl(out, *c, s.indent, kRenderStep, s.lineBreaks, afterText);
      });
      break;
    case Step::startTag:
      putStartTag(out, *asElement(s.first->get()), s.indent, s.lineBreaks, s.afterText);
      break;
    case Step::endTag:
      putEndTag(out, asElement(s.first->get())->str(), s.indent, s.lineBreaks, s.afterText);
      break;
  }
}

}  // namespace

void planSteps(const XmlNode& n, size_t total, const Weights& w, size_t cut, Steps& steps) {
  // The tree's root is printed as render prints it: at indent 0, its lines breaking.
  planChildren(&n, &n + 1, 0, true, 0, cut, total, w, steps);
}

void cutIntoRanges(std::span<const Step> steps, size_t partWeight,
                   std::pmr::vector<StepRange>& ranges) {
  size_t weight = 0;
  size_t first = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    weight += steps[i].weight;
    if (weight >= partWeight || i + 1 == steps.size()) {
      ranges.push_back({first, i + 1});
      first = i + 1;
      weight = 0;
    }
  }
}

void printSteps(Printer& out, std::span<const Step> steps, StepRange range) {
  for (size_t i = range.first; i < range.end; ++i) printStep(out, steps[i]);
}

}  // namespace pagelinks::detail
