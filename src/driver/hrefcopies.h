// The hrefs of a large page's listed links, copied out of its tree by a helper thread,
// which then lets go of the tree, while the caller prints those already copied.
//
// A large tree takes milliseconds to release, node by node, and the lines take as long to
// write as the system's calls do, so the two go side by side; the hrefs must leave the
// tree first. The copies are made only once the tree is printed, so they are never held
// beside its printed form; their memory is taken at once by the calling thread, and only
// the part that the hrefs fill is touched. And the lines are printed from them rather
// than from the tables: the tables lie all over a tree too large for the cache, and
// reading an href from them waited on memory for each link, ahead of its lines or not,
// where the copies lie one after the other.
//
// The helper releases the tree the main thread allocated, and takes blocks for copies past
// the first memory. That stays within the run's memory only because every thread shares one
// heap (M_ARENA_MAX in main.cpp): the helper frees into and allocates from the heap the
// main thread goes on using, and reserves no heap of its own, whose address space a run
// near its memory limit would miss where the plain path finishes.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "base/helpers.h"
#include "tree/xmltree.h"

namespace pagelinks {

class HrefCopies {
 public:
  // The helper takes over the caller's tree, whose nodes links lists, once every href is
  // copied, and releases it; the caller must not touch the tree meanwhile. Without a
  // helper nothing is copied and the tree stays the caller's: where one could not start,
  // where the memory for the copies could not be had, and on one usable CPU, where the
  // helper would only take turns with the lines it is meant to go beside. firstMemory: about
  // the bytes the hrefs take, memory taken at once for the copies; past it, the helper
  // takes more.
  HrefCopies(const std::deque<XmlNodeObj*>& links, XmlNode& tree, size_t firstMemory);
  HrefCopies(const HrefCopies&) = delete;
  HrefCopies& operator=(const HrefCopies&) = delete;
  ~HrefCopies() = default;

  // The href of link i (hrefOf's view for a link without one), as soon as it is copied.
  // Where the helper gave up or never ran, it did not let go of the tree, and the href is
  // read there.
  std::string_view at(size_t i);

 private:
  bool takeMemory(size_t firstMemory);
  void copyAll(XmlNode& tree);
  std::string_view copy(std::string_view href);

  const std::deque<XmlNodeObj*>& links_;
  std::unique_ptr<char[]> memory_;
  std::vector<std::string_view> hrefs_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  char* end_ = nullptr;
  HelperProgress progress_;
  // Last, so that it is waited for before the members it uses go.
  Helpers helper_;
};

}  // namespace pagelinks
