// Weighing a tree for a printing cut into pieces: how long each heavy subtree takes to
// print, as read from the nodes alone, so that the pieces can be cut about equal. Only the
// tree's printing code sees it.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <unordered_map>

#include "base/sizes.h"
#include "tree/xmltree.h"

namespace pagelinks::detail {

// A subtree's weight stands for the time it takes to print: a text counts its length, and
// every node as much as copying kNodeWeight bytes takes. So weighed, parts of equal weight
// print in about equal times.
inline constexpr size_t kNodeWeight = 128;
// kWeighed, kOpenedFrom and kOpenedDepth are in base/sizes.h with the other sizes.
using pagelinks::kOpenedDepth;
using pagelinks::kOpenedFrom;
using pagelinks::kWeighed;

// Whether the plan opens an element of weight total, depth levels below the printed node.
inline bool opened(size_t total, size_t depth) noexcept {
  return total >= kOpenedFrom && depth < kOpenedDepth;
}

struct Weight {
  size_t total;   // of the element's subtree
  size_t light;   // of its children lighter than kWeighed, together
  size_t lights;  // how many children those are
};

struct Weights {
  explicit Weights(std::pmr::memory_resource* memory = std::pmr::get_default_resource())
      : heavy(memory) {}
  // The elements of kWeighed or more whose parent the plan opens (and the printed node):
  // the plan reads no others.
  std::pmr::unordered_map<const XmlNodeObj*, Weight> heavy;
  size_t depthLimit = 0;  // the weighing gives up deeper than this
  bool tooDeep = false;
};

// The weight of n's subtree, n being depth levels down, with its heavy elements added to w.
// Recursive once per element level, to at most w.depthLimit levels; deeper, it sets
// w.tooDeep and stops.
size_t weigh(const XmlNode& n, size_t depth, Weights& w);

}  // namespace pagelinks::detail
