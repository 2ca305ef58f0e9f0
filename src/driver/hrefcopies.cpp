// The href copier. See hrefcopies.h.
#include "driver/hrefcopies.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "driver/linkhref.h"
#include "driver/pagesizes.h"

namespace pagelinks {

HrefCopies::HrefCopies(const std::deque<XmlNodeObj*>& links, XmlNode& tree, size_t firstMemory)
    : links_(links) {
  if (links.empty() || usableCores() < 2 || !takeMemory(firstMemory)) {
    progress_.end();
    return;
  }
  if (!helper_.start(1, [this, &tree](unsigned) { copyAll(tree); })) progress_.end();
}

std::string_view HrefCopies::at(size_t i) {
  if (progress_.waitFor(i + 1) > i) return hrefs_[i];
  return hrefOf(links_[i]);
}

// The memory is only a speed-up's: where it cannot be had, the links are read from the
// tree, as for a small page.
bool HrefCopies::takeMemory(size_t firstMemory) {
  try {
    const AllocationMayFail mayFail;
    memory_ = std::make_unique_for_overwrite<char[]>(firstMemory);
    hrefs_.resize(links_.size());
  } catch (const std::bad_alloc&) {
    memory_.reset();
    return false;
  }
  next_ = memory_.get();
  end_ = next_ + firstMemory;
  return true;
}

// On the helper. An allocation that fails ends the copies where they are: the caller
// reads the rest from the tree, which the helper then keeps. Releasing the tree here is
// what ties the copier to the one heap of every thread (hrefcopies.h).
void HrefCopies::copyAll(XmlNode& tree) {
  struct Ended {
    HelperProgress& progress;
    ~Ended() { progress.end(); }
  } ended{progress_};
  for (size_t i = 0; i < links_.size(); ++i) {
    hrefs_[i] = copy(hrefOf(links_[i]));
    progress_.publish(i + 1);
  }
  tree = XmlNode();
}

std::string_view HrefCopies::copy(std::string_view href) {
  if (lacksHref(href)) return href;
  if (href.empty()) return {};
  if (static_cast<size_t>(end_ - next_) < href.size()) {
    const size_t size = std::max(kHrefCopyBlock, href.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    next_ = blocks_.back().get();
    end_ = next_ + size;
  }
  char* to = next_;
  std::memcpy(to, href.data(), href.size());
  next_ += href.size();
  return {to, href.size()};
}

}  // namespace pagelinks
