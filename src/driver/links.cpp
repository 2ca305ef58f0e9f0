#include "driver/links.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/helpers.h"
#include "base/trace.h"
#include "driver/console.h"
#include "driver/pagesizes.h"
#include "path/os.h"

namespace pagelinks {

namespace {

// What the search gathers for a link without an href: a view of the report's own
// marker, which no table can hand out.
constexpr char kNoHrefMarker[] = "no href";
constexpr std::string_view kNoHref(kNoHrefMarker);

// The href of an `a` element, or kNoHref. The table is read through the
// element's own reference, so no count is taken for it.
std::string_view hrefOf(XmlNodeObj* link) {
  const StringTable& table = static_cast<const XmlNodeObj*>(link)->fAttr();
  const std::optional<std::string_view> href = table ? table->find("href") : std::nullopt;
  return href ? *href : kNoHref;
}

// Prefetches never fault and change nothing that is read.
void prefetchHref(std::string_view href) {
  if (href.empty()) return;
  __builtin_prefetch(href.data());
  __builtin_prefetch(href.data() + href.size() - 1);
}

// Every link is found before the first line is printed, so a search that cannot finish
// prints none of them. The hrefs are views into the tables of the tree, which holds them
// for as long as the report runs: no node is counted and no text copied per link. They
// are gathered in blocks rather than one array: an array that doubles copies itself into
// fresh memory each time, and on a page of many links that memory (twice the list,
// first touched) cost more than the search.
std::deque<std::string_view> gatherHrefs(const XmlNode& root) {
  std::deque<std::string_view> hrefs;
  // The search never returns its start node, but when a page's only top-level node is an
  // `a` element the reader makes that element the root, and its link must still count.
  if (root && kind(root) == xnElement && tag(root) == "a") hrefs.push_back(hrefOf(root.get()));
  forEachFound(root, "a", [&hrefs](const XmlNode& link) { hrefs.push_back(hrefOf(link.get())); });
  return hrefs;
}

void printLink(std::string_view href) {
  if (href.data() == kNoHref.data()) {
    echoBinSafe({"Key has no attribute href"});
    return;
  }
  echoBinSafe({"striping"});
  // Views into the href: the pieces are only printed, so none is copied.
  const SplitFileView parts = splitFileView(href);
  echoBinSafe({"found a link!", parts.dir, "/", parts.name});
}

void printLinks(const std::deque<std::string_view>& hrefs) {
  // The hrefs lie in the tables of the tree, and the cut below waited for each one's
  // bytes: those of a link a few lines ahead are asked for while this one's lines are
  // written.
  constexpr size_t kHrefsAhead = 8;
  auto ahead = hrefs.begin() + static_cast<std::ptrdiff_t>(std::min(kHrefsAhead, hrefs.size()));
  for (const std::string_view href : hrefs) {
    if (ahead != hrefs.end()) prefetchHref(*ahead++);
    printLink(href);
  }
}

}  // namespace

void reportLinks(const XmlNode& root, CallSite site) {
  PL_FUNC_AT(site);
  printLinks(gatherHrefs(root));
}

namespace {

// The hrefs of listed links, copied one after the other out of their tree by a helper
// thread, which then lets go of the tree, while the caller prints those already copied.
//
// A large tree takes milliseconds to release, node by node, and the lines take as long to
// write as the system's calls do, so the two go side by side; the hrefs must leave the
// tree first. The copies are made only once the tree is printed, so they are never held
// beside its printed form; their room is taken at once by the calling thread, and only
// the part that the hrefs fill is touched. And the lines are printed from them rather
// than from the tables: the tables lie all over a tree too large for the
// cache, and reading an href from them waited on memory for each link, ahead of its lines
// or not, where the copies lie one after the other.
class HrefCopies {
 public:
  // The helper takes over the caller's tree, whose nodes links lists, once every href is
  // copied; the caller must not touch the tree meanwhile. Without a helper (one could not
  // start, or the room for the copies could not be had) nothing is copied and the tree
  // stays the caller's. room: about the bytes the hrefs take, room taken at once for the
  // copies; past it, the helper takes more.
  HrefCopies(const std::deque<XmlNodeObj*>& links, XmlNode& tree, size_t room) : links_(links) {
    if (links.empty() || !takeRoom(room)) {
      progress_.end();
      return;
    }
    if (!helper_.start(1, [this, &tree](unsigned) { copyAll(tree); })) progress_.end();
  }
  HrefCopies(const HrefCopies&) = delete;
  HrefCopies& operator=(const HrefCopies&) = delete;

  // The href of link i, as soon as it is copied. Where the helper gave up or never ran,
  // it did not let go of the tree, and the href is read there.
  std::string_view at(size_t i) {
    if (progress_.waitFor(i + 1) > i) return hrefs_[i];
    return hrefOf(links_[i]);
  }

 private:
  // Room for the copies, taken a block at a time, so that nothing copied ever moves.
  static constexpr size_t kBlock = size_t{64} << 10;

  // The room is only a speed-up's: where it cannot be had, the links are read from the
  // tree, as for a small page.
  bool takeRoom(size_t room) {
    try {
      const AllocationMayFail mayFail;
      room_ = std::make_unique_for_overwrite<char[]>(room);
      hrefs_.resize(links_.size());
    } catch (const std::bad_alloc&) {
      room_.reset();
      return false;
    }
    next_ = room_.get();
    end_ = next_ + room;
    return true;
  }

  // On the helper. An allocation that fails ends the copies where they are: the caller
  // reads the rest from the tree, which the helper then keeps.
  void copyAll(XmlNode& tree) {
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

  std::string_view copy(std::string_view href) {
    if (href.data() == kNoHref.data()) return href;
    if (href.empty()) return {};
    if (static_cast<size_t>(end_ - next_) < href.size()) {
      const size_t size = std::max(kBlock, href.size());
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      next_ = blocks_.back().get();
      end_ = next_ + size;
    }
    char* to = next_;
    std::memcpy(to, href.data(), href.size());
    next_ += href.size();
    return {to, href.size()};
  }

  const std::deque<XmlNodeObj*>& links_;
  std::unique_ptr<char[]> room_;
  std::vector<std::string_view> hrefs_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  char* end_ = nullptr;
  HelperProgress progress_;
  // Last, so that it is waited for before the members it uses go.
  Helpers helper_;
};

}  // namespace

void reportLinks(PageTree page, CallSite site) {
  if (page.pageSize >= kLargePage) {
    ListedLinks(std::move(page.links)).report(std::move(page.root), page.pageSize, site);
    return;
  }
  PL_OP_AT("reportLinks", site);
  std::deque<std::string_view> hrefs;
  for (XmlNodeObj* link : page.links) hrefs.push_back(hrefOf(link));
  printLinks(hrefs);
}

void ListedLinks::report(XmlNode root, size_t pageSize, CallSite site) {
  PL_OP_AT("reportLinks", site);
  // The hrefs are parts of the page, decoded, and take less than the page on any real one.
  HrefCopies hrefs(links_, root, pageSize);
  for (size_t i = 0; i < links_.size(); ++i) printLink(hrefs.at(i));
}

}  // namespace pagelinks
