#include "tree/parallelrender.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "tree/printer.h"
#include "tree/xmlnodes.h"

namespace pagelinks {

namespace {

using detail::addImpl;
using detail::holdsCharacterData;
using detail::isTextKind;
using detail::Printer;
using detail::putEndTag;
using detail::putStartTag;
using detail::Room;

// One printing thread's room: its stretch of the shared string, then blocks mapped for it
// alone. A block is never moved or grown, so the bytes written stay where they are and
// each full block is one piece of the text.
class SliceRoom final : public Room {
 public:
  SliceRoom(char* slice, size_t size, std::vector<std::string_view>& pieces)
      : slice_(slice), sliceSize_(size), pieces_(pieces) {}
  SliceRoom(const SliceRoom&) = delete;
  SliceRoom& operator=(const SliceRoom&) = delete;
  // Blocks not handed on (the part failed) go back here.
  ~SliceRoom() {
    for (const auto& [block, size] : mapped_) (void)munmap(block, size);
  }
  char* enlarge(size_t& used, size_t needed, size_t& capacity) override {
    if (block_ == nullptr && sliceSize_ >= needed && sliceSize_ > 0) {
      block_ = slice_;
      capacity = sliceSize_;
      return block_;
    }
    if (block_ != nullptr && used > 0) pieces_.emplace_back(block_, used);
    // Half the stretch again, at least: a thread whose part prints longer than its
    // stretch takes few blocks.
    const size_t size = roundUp(std::max({needed, sliceSize_ / 2, kMinBlock}), pageSize());
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    if (size >= kHugePage) (void)madvise(m, size, MADV_HUGEPAGE);
    mapped_.emplace_back(static_cast<char*>(m), size);
    block_ = static_cast<char*>(m);
    used = 0;
    capacity = size;
    return block_;
  }
  void finish(size_t used) noexcept override {
    if (block_ != nullptr && used > 0) pieces_.emplace_back(block_, used);
  }
  // The mappings go to the result once every thread is done, so that a thread never
  // changes what another one reads.
  std::vector<std::pair<char*, size_t>>& mapped() noexcept { return mapped_; }

 private:
  static constexpr size_t kMinBlock = size_t{1} << 20;
  static constexpr size_t kHugePage = size_t{2} << 20;
  static size_t pageSize() noexcept { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
  static size_t roundUp(size_t n, size_t unit) noexcept { return (n + unit - 1) / unit * unit; }

  char* slice_;
  size_t sliceSize_;
  char* block_ = nullptr;
  std::vector<std::string_view>& pieces_;
  std::vector<std::pair<char*, size_t>> mapped_;
};

// A subtree's weight stands for the time it takes to print, as read from the nodes alone:
// a text counts its length, and every node as much as copying kNodeWeight bytes takes.
// So weighed, the parts of all.html and of the 68 MB page printed in about equal times.
constexpr size_t kNodeWeight = 128;
// Elements at least this heavy are weighed one by one; the lighter children of each are
// weighed together. Far below the weight at which a tree is cut for its threads.
constexpr size_t kWeighed = size_t{32} << 10;

struct Weight {
  size_t total;   // of the element's subtree
  size_t light;   // of its children lighter than kWeighed, together
  size_t lights;  // how many children those are
};

struct Weights {
  std::unordered_map<const XmlNodeObj*, Weight> heavy;
  size_t depthLimit = 0;  // the weighing gives up deeper than this
  bool tooDeep = false;
};

// The weight of n's subtree. Recursive once per element level, to at most depthLimit
// levels.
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

// Runs work(i) for each i from 1 to count - 1 on a helper thread and work(0) on this one,
// then waits for the helpers. False where a helper could not be started; the helpers
// before it ran.
template <class Work>
bool runOnThreads(size_t count, Work& work) {
  std::vector<std::thread> helpers;
  bool started = true;
  try {
    helpers.reserve(count);
    for (size_t i = 1; i < count; ++i) helpers.emplace_back(work, i);
  } catch (const std::system_error&) {
    started = false;
  }
  work(0);
  for (std::thread& t : helpers) t.join();
  return started;
}

// Weighing on several threads. The top of the tree is cut into stretches of siblings
// without weighing anything: the stretch of most siblings splits in halves, a stretch of
// one element gives way to the stretch of its children (the element is opened). Each
// thread weighs whole stretches, taken in turn; an opened element's weight is then
// summed from what lies below it.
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

// Weighs the stretches on up to threads threads (this one among them) and then the
// opened elements, filling w; false where a helper failed.
bool weighInParallel(const XmlNode& n, unsigned threads, Weights& w, size_t& total) {
  std::vector<Stretch> stretches;
  std::vector<Opened> opened;
  cutTop(n, size_t{4} * threads, w.depthLimit, stretches, opened);
  std::vector<Weights> found(threads);
  std::vector<char> failed(threads, 0);
  std::atomic<size_t> next{0};
  auto weighSome = [&](size_t t) noexcept {
    Weights& mine = found[t];
    mine.depthLimit = w.depthLimit;
    try {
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
    } catch (...) {
      failed[t] = 1;
    }
  };
  // Without a helper, this thread weighs what none takes.
  (void)runOnThreads(threads, weighSome);
  for (unsigned t = 0; t < threads; ++t) {
    if (failed[t] != 0) return false;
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

// One step of the printed text: a run of siblings, each printed whole as addImpl prints
// it, or the start or end tag of an element whose children are steps of their own, as
// addElement prints them.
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

// The steps of the children from .. to of an element printed with these settings (as
// addElement prints them): runs of siblings, up to cut in weight each, and for a child of
// at least cut, its tags and the steps of its own children between them. Children too
// light to be weighed one by one count lightEach each.
void planChildren(const XmlNode* from, const XmlNode* to, int64_t indent, bool lineBreaks,
                  size_t cut, size_t lightEach, const Weights& w, std::vector<Step>& steps);

void planNode(const XmlNode& n, const Weight& weight, int64_t indent, bool lineBreaks,
              bool afterText, size_t cut, const Weights& w, std::vector<Step>& steps) {
  const XmlElementObj& e = *asElement(n.get());
  const bool mixed = holdsCharacterData(e);
  steps.push_back({&n, &n + 1, indent, kNodeWeight, Step::startTag, lineBreaks, afterText});
  planChildren(e.children.begin(), e.children.end(), mixed ? indent : indent + 2,
               lineBreaks && !mixed, cut, weight.lights > 0 ? weight.light / weight.lights : 0, w,
               steps);
  steps.push_back({&n, &n + 1, indent, kNodeWeight, Step::endTag, lineBreaks, mixed});
}

void planChildren(const XmlNode* from, const XmlNode* to, int64_t indent, bool lineBreaks,
                  size_t cut, size_t lightEach, const Weights& w, std::vector<Step>& steps) {
  const XmlNode* run = from;
  size_t runWeight = 0;
  bool runAfterText = false;
  bool previousWasText = false;
  auto endRun = [&](const XmlNode* at) {
    if (at > run) {
      steps.push_back({run, at, indent, runWeight, Step::siblings, lineBreaks, runAfterText});
    }
    runWeight = 0;
  };
  for (const XmlNode* c = from; c != to; ++c) {
    const auto found = *c ? w.heavy.find(c->get()) : w.heavy.end();
    const size_t weight = found != w.heavy.end() ? found->second.total : lightEach;
    if (weight >= cut && found != w.heavy.end() && asElement(c->get())->children.size() > 1) {
      endRun(c);
      planNode(*c, found->second, indent, lineBreaks, previousWasText, cut, w, steps);
      run = c + 1;
    } else {
      if (runWeight == 0) {
        run = c;
        runAfterText = previousWasText;
      }
      runWeight += std::max<size_t>(weight, 1);
      if (runWeight >= cut) {
        endRun(c + 1);
        run = c + 1;
      }
    }
    previousWasText = isTextKind(*c);
  }
  endRun(to);
}

void printStep(Printer& out, const Step& s) {
  switch (s.kind) {
    case Step::siblings: {
      bool previousWasText = s.afterText;
      for (const XmlNode* c = s.first; c != s.end; ++c) {
        addImpl(out, *c, s.indent, 2, s.lineBreaks, previousWasText);
        previousWasText = isTextKind(*c);
      }
      break;
    }
    case Step::startTag:
      putStartTag(out, *asElement(s.first->get()), s.indent, s.lineBreaks, s.afterText);
      break;
    case Step::endTag:
      putEndTag(out, asElement(s.first->get())->str(), s.indent, s.lineBreaks, s.afterText);
      break;
  }
}

// The parts per thread: the start of each thread's run of steps (and the end), cut where
// the weight before reaches each thread's share.
std::vector<size_t> cutIntoParts(const std::vector<Step>& steps, unsigned threads) {
  size_t total = 0;
  for (const Step& s : steps) total += s.weight;
  std::vector<size_t> starts{0};
  size_t before = 0;
  for (size_t i = 0; i < steps.size() && starts.size() < threads; ++i) {
    if (before * threads >= total * starts.size()) starts.push_back(i);
    before += steps[i].weight;
  }
  starts.push_back(steps.size());
  return starts;
}

}  // namespace

RenderedPieces::RenderedPieces(RenderedPieces&& other) noexcept
    : room_(std::move(other.room_)),
      whole_(std::move(other.whole_)),
      inParts_(other.inParts_),
      parts_(std::move(other.parts_)),
      mapped_(std::move(other.mapped_)) {}

RenderedPieces::~RenderedPieces() {
  for (const auto& [block, size] : mapped_) (void)munmap(block, size);
}

std::vector<std::string_view> RenderedPieces::pieces() const {
  if (!inParts_) return {whole_.head(), whole_.rest()};
  std::vector<std::string_view> out;
  out.reserve(parts_.size());
  for (const Piece& p : parts_) {
    out.emplace_back(p.block != nullptr ? p.block : room_.data() + p.offset, p.size);
  }
  return out;
}

size_t RenderedPieces::size() const noexcept {
  if (!inParts_) return whole_.size();
  size_t total = 0;
  for (const Piece& p : parts_) total += p.size;
  return total;
}

RenderedPieces renderOverInParallel(const XmlNode& n, std::string room, unsigned threads,
                                    size_t minWeight, CallSite site) {
  PL_OP_AT("render", site);
  RenderedPieces result;
  Weights w;
  // The printer takes one operation record per element level, a helper as many as the
  // levels below its part: a tree that may come near the nesting limit is printed by this
  // thread alone, which meets the limit as it would without helpers.
  const ActiveOp* op = innermostOp();
  const size_t outer = op != nullptr ? size_t{op->depth} + 1 : 0;
  w.depthLimit = kMaxActiveOps > outer + 16 ? kMaxActiveOps - outer - 16 : 0;
  size_t total = 0;
  if (threads > 1 && weighInParallel(n, threads, w, total) && !w.tooDeep && total >= minWeight) {
    std::vector<Step> steps;
    // Parts of about an eighth of a thread's share: small enough that the cut between
    // threads falls near its mark.
    planChildren(&n, &n + 1, 0, true, std::max<size_t>(total / (8 * threads), 1), total, w, steps);
    const std::vector<size_t> starts = cutIntoParts(steps, threads);
    const size_t parts = starts.size() - 1;
    room.resize(room.capacity());
    std::vector<std::vector<std::string_view>> pieces(parts);
    std::vector<std::vector<std::pair<char*, size_t>>> mapped(parts);
    std::vector<char> failed(parts, 0);
    size_t stepsWeight = 0;
    for (const Step& st : steps) stepsWeight += st.weight;
    size_t weightBefore = 0;
    std::vector<size_t> sliceAt(parts + 1, room.size());
    for (size_t p = 0; p < parts; ++p) {
      sliceAt[p] =
          static_cast<size_t>(static_cast<double>(room.size()) * static_cast<double>(weightBefore) /
                              static_cast<double>(std::max<size_t>(stepsWeight, 1)));
      for (size_t i = starts[p]; i < starts[p + 1]; ++i) weightBefore += steps[i].weight;
    }
    auto printPart = [&](size_t p) noexcept {
      try {
        SliceRoom into(room.data() + sliceAt[p], sliceAt[p + 1] - sliceAt[p], pieces[p]);
        {
          Printer out(into, 0);
          for (size_t i = starts[p]; i < starts[p + 1]; ++i) printStep(out, steps[i]);
        }
        mapped[p] = std::exchange(into.mapped(), {});
      } catch (...) {
        failed[p] = 1;
      }
    };
    if (!runOnThreads(parts, printPart)) failed[0] = 1;  // printed by this thread alone below
    bool ok = true;
    for (size_t p = 0; p < parts; ++p) {
      ok = ok && failed[p] == 0;
      for (auto& m : mapped[p]) result.mapped_.push_back(m);
    }
    if (ok) {
      // Pieces in the room are kept as offsets: the room's buffer moves with the result.
      // As addresses, one unsigned compare tells both ends; comparing pointers into
      // different objects is unspecified.
      const auto roomStart = reinterpret_cast<uintptr_t>(room.data());
      for (auto& list : pieces) {
        for (std::string_view piece : list) {
          const uintptr_t offset = reinterpret_cast<uintptr_t>(piece.data()) - roomStart;
          const bool inRoom = offset < room.size();
          result.parts_.push_back(
              {inRoom ? nullptr : piece.data(), inRoom ? offset : 0, piece.size()});
        }
      }
      result.room_ = std::move(room);
      result.inParts_ = true;
      return result;
    }
    // A helper failed: its part is printed again, with every other, by this thread.
    for (const auto& [block, size] : result.mapped_) (void)munmap(block, size);
    result.mapped_.clear();
  }
  const size_t restGuess = room.capacity() / 8;
  result.whole_ = renderOver(n, std::move(room), restGuess);
  return result;
}

}  // namespace pagelinks
