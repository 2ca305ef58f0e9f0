// The plan of a printing cut into pieces: the printed text of a tree as a list of steps,
// each printed on its own into whatever sink, that together print what render prints.
// Only the tree's printing code sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <vector>

#include "tree/printer.h"
#include "tree/weighing.h"
#include "tree/xmltree.h"

namespace pagelinks::detail {

// One step of the printed text: a run of siblings, each printed whole as addImpl prints it,
// or the start or end tag of an element whose children are steps of their own, laid out as
// childLayout says.
struct Step {
  enum Kind : uint8_t { siblings, startTag, endTag };
  const XmlNode* first;  // siblings: the run; tags: the element
  const XmlNode* end;
  int64_t indent;
  size_t weight;
  Kind kind;
  bool lineBreaks;
  bool afterText;  // siblings, startTag: the sibling before was text; endTag: mixed content
};

using Steps = std::pmr::vector<Step>;

// The steps of printing the tree n, whose weight is total, as render prints it (w weighed
// it): runs of siblings up to cut in weight each, and for an element that the plan opens
// (weighing.h), its tags and the steps of its children between them. Their count grows
// with the tree's weight over cut and kOpenedFrom, whatever its depth.
void planSteps(const XmlNode& n, size_t total, const Weights& w, size_t cut, Steps& steps);

// A stretch of steps, steps[first] to steps[end - 1].
struct StepRange {
  size_t first;
  size_t end;
};

// The steps cut into ranges of about partWeight each, in order, appended to ranges.
void cutIntoRanges(std::span<const Step> steps, size_t partWeight,
                   std::pmr::vector<StepRange>& ranges);

// Prints the steps of range in order.
void printSteps(Printer& out, std::span<const Step> steps, StepRange range);

}  // namespace pagelinks::detail
