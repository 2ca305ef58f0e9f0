#include "tree/parallelrender.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/helpers.h"
#include "base/pagememory.h"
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

// A subtree's weight stands for the time it takes to print, as read from the nodes alone:
// a text counts its length, and every node as much as copying kNodeWeight bytes takes.
// So weighed, parts of equal weight print in about equal times.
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
// opened elements, filling w; false where a part gave up (see base/helpers.h).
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

// Printing into blocks that go round. Parts of the plan are printed by the helpers, each
// into blocks of its own, and the caller hands the blocks on in the parts' order. The
// memory held is a few blocks per helper, whatever the tree's size.

// A block's size. A printer asks for at most this much at once.
constexpr size_t kStreamBlock = size_t{128} << 10;
// A part printed ahead of the one being handed on stops at this many blocks until its
// turn: what a helper ahead may hold.
constexpr size_t kBlocksAhead = 3;
// Parts weigh about this much: most print into one block (a page of small elements
// prints about a seventh of its weight), while a part of plain text takes two or three.
constexpr size_t kStreamPartWeight = size_t{256} << 10;
// The most pieces that go to the sink at once.
constexpr size_t kPiecesAtOnce = 64;

struct StreamBlock {
  char* data = nullptr;
  size_t used = 0;
  size_t part = 0;
  StreamBlock* next = nullptr;
};

struct StreamPart {
  size_t firstStep = 0;
  size_t endStep = 0;
  StreamBlock* filled = nullptr;  // the full blocks not yet taken by the caller, in order
  StreamBlock* lastFilled = nullptr;
  size_t held = 0;    // blocks taken from the free ones and not yet back
  size_t handed = 0;  // bytes of it handed to the sink
  bool done = false;
  bool failed = false;
};

// What the caller and the helpers share, under one lock: it is taken a few times a block.
// Parts are taken in order, and none more than window ahead of the part being handed on
// (the head). Parts other than the head hold at most kBlocksAhead blocks each, and there
// are two blocks more than all of them may hold: the head's printer always gets a block
// once the caller has handed on the head's full ones, so the printing always goes on.
class BlockStream {
 public:
  BlockStream(std::vector<StreamPart>& parts, std::span<StreamBlock> blocks, size_t window)
      : parts_(parts), window_(window) {
    for (StreamBlock& b : blocks) {
      b.next = free_;
      free_ = &b;
    }
  }
  BlockStream(const BlockStream&) = delete;
  BlockStream& operator=(const BlockStream&) = delete;

  static size_t blocksFor(size_t window) noexcept { return (window - 1) * kBlocksAhead + 2; }

  // A helper's side. The next part to print; false when there is none or the printing
  // was given up.
  bool takePart(size_t& part) {
    std::unique_lock<std::mutex> lock(mutex_);
    helpers_.wait(lock,
                  [&] { return stopped_ || next_ >= parts_.size() || next_ < head_ + window_; });
    if (stopped_ || next_ >= parts_.size()) return false;
    part = next_++;
    return true;
  }
  // A free block for part; gives up (HelperGaveUp) when the printing was stopped.
  StreamBlock* takeBlock(size_t part) {
    std::unique_lock<std::mutex> lock(mutex_);
    helpers_.wait(lock, [&] {
      return stopped_ || (free_ != nullptr && (part == head_ || parts_[part].held < kBlocksAhead));
    });
    if (stopped_) throw HelperGaveUp{};
    StreamBlock* b = free_;
    free_ = b->next;
    b->next = nullptr;
    b->used = 0;
    b->part = part;
    ++parts_[part].held;
    return b;
  }
  // A block that its part has filled as far as used.
  void handOn(StreamBlock* b) {
    const std::lock_guard<std::mutex> lock(mutex_);
    StreamPart& p = parts_[b->part];
    if (p.lastFilled != nullptr) {
      p.lastFilled->next = b;
    } else {
      p.filled = b;
    }
    p.lastFilled = b;
    if (b->part == head_) caller_.notify_one();
  }
  // A block that its part did not use.
  void giveBack(StreamBlock* b) {
    const std::lock_guard<std::mutex> lock(mutex_);
    release(b);
    helpers_.notify_all();
  }
  void partDone(size_t part, bool failed) {
    const std::lock_guard<std::mutex> lock(mutex_);
    parts_[part].done = true;
    parts_[part].failed = failed;
    if (part == head_) caller_.notify_one();
  }
  // Ends the printing: every helper comes back from its wait.
  void stop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    helpers_.notify_all();
  }

  // The caller's side: hands every part's blocks to sink in order, as they fill. A part
  // that failed on its helper the caller prints itself, as printHere(part, handed) does:
  // the bytes after the first handed ones, which went to sink from the helper's blocks.
  void handAllOn(TextSink& sink, const std::function<void(size_t, size_t)>& printHere) {
    std::array<std::string_view, kPiecesAtOnce> pieces;
    std::array<StreamBlock*, kPiecesAtOnce> taken{};
    std::unique_lock<std::mutex> lock(mutex_);
    while (head_ < parts_.size()) {
      size_t n = 0;
      while (n < kPiecesAtOnce && head_ < parts_.size()) {
        StreamPart& p = parts_[head_];
        if (p.filled != nullptr) {
          StreamBlock* b = p.filled;
          p.filled = b->next;
          if (p.filled == nullptr) p.lastFilled = nullptr;
          taken[n] = b;
          pieces[n] = std::string_view(b->data, b->used);
          p.handed += b->used;
          ++n;
          continue;
        }
        if (!p.done) break;
        if (p.failed) {
          if (n > 0) break;  // what came before it goes first
          lock.unlock();
          printHere(head_, p.handed);
          lock.lock();
        }
        ++head_;
        helpers_.notify_all();
      }
      if (n == 0) {
        if (head_ < parts_.size()) caller_.wait(lock);
        continue;
      }
      lock.unlock();
      sink.put(std::span<const std::string_view>(pieces.data(), n));
      lock.lock();
      for (size_t i = 0; i < n; ++i) release(taken[i]);
      helpers_.notify_all();
    }
  }

 private:
  void release(StreamBlock* b) noexcept {
    --parts_[b->part].held;
    b->next = free_;
    free_ = b;
  }

  std::mutex mutex_;
  std::condition_variable helpers_;
  std::condition_variable caller_;
  std::vector<StreamPart>& parts_;
  StreamBlock* free_ = nullptr;
  size_t window_;
  size_t head_ = 0;  // the part being handed on
  size_t next_ = 0;  // the next part to print
  bool stopped_ = false;
};

// A helper's room for one part: a block at a time from the stream, each handed on when
// the printer needs more than it has left.
class BlockRoom final : public Room {
 public:
  BlockRoom(BlockStream& stream, size_t part) : Room(kStreamBlock), stream_(stream), part_(part) {}
  BlockRoom(const BlockRoom&) = delete;
  BlockRoom& operator=(const BlockRoom&) = delete;
  char* enlarge(size_t& used, size_t needed, size_t& capacity) override {
    (void)needed;  // at most a block, as the room's largest need says
    if (block_ != nullptr && used > 0) {
      block_->used = used;
      stream_.handOn(std::exchange(block_, nullptr));
    }
    if (block_ == nullptr) block_ = stream_.takeBlock(part_);
    used = 0;
    capacity = kStreamBlock;
    return block_->data;
  }
  void finish(size_t used) noexcept override {
    if (block_ == nullptr) return;
    block_->used = used;
    if (used > 0) {
      stream_.handOn(std::exchange(block_, nullptr));
    } else {
      stream_.giveBack(std::exchange(block_, nullptr));
    }
  }

 private:
  BlockStream& stream_;
  size_t part_;
  StreamBlock* block_ = nullptr;
};

// Parts of the steps of about kStreamPartWeight each.
std::vector<StreamPart> cutIntoStreamParts(const std::vector<Step>& steps) {
  std::vector<StreamPart> parts;
  size_t weight = 0;
  size_t first = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    weight += steps[i].weight;
    if (weight >= kStreamPartWeight || i + 1 == steps.size()) {
      StreamPart& p = parts.emplace_back();
      p.firstStep = first;
      p.endStep = i + 1;
      first = i + 1;
      weight = 0;
    }
  }
  return parts;
}

// The caller's room for a part whose helper failed: one block, handed to the sink each time
// it fills, less the first skip bytes of the part (which the sink has had already).
class SinkRoom final : public Room {
 public:
  SinkRoom(TextSink& sink, size_t skip)
      : Room(kStreamBlock),
        sink_(sink),
        skip_(skip),
        block_(std::make_unique_for_overwrite<char[]>(kStreamBlock)) {}
  SinkRoom(const SinkRoom&) = delete;
  SinkRoom& operator=(const SinkRoom&) = delete;
  char* enlarge(size_t& used, size_t needed, size_t& capacity) override {
    (void)needed;  // at most a block, as the room's largest need says
    flush(used);
    used = 0;
    capacity = kStreamBlock;
    return block_.get();
  }
  // Only notes the end: writing to the sink may fail, which a finish must not.
  void finish(size_t used) noexcept override { last_ = used; }
  // Hands on what the printer wrote last, once it is done.
  void flushLast() { flush(std::exchange(last_, 0)); }

 private:
  void flush(size_t used) {
    std::string_view piece(block_.get(), used);
    const size_t skipped = std::min(skip_, piece.size());
    piece.remove_prefix(skipped);
    skip_ -= skipped;
    if (!piece.empty()) sink_.put(std::span<const std::string_view>(&piece, 1));
  }

  TextSink& sink_;
  size_t skip_;
  std::unique_ptr<char[]> block_;
  size_t last_ = 0;
};

void printSteps(Printer& out, const std::vector<Step>& steps, const StreamPart& part) {
  for (size_t i = part.firstStep; i < part.endStep; ++i) printStep(out, steps[i]);
}

// Everything a streamed printing needs before its first piece goes: where any of it cannot
// be had, the tree is printed the plain way.
struct StreamPlan {
  std::vector<Step> steps;
  std::vector<StreamPart> parts;
  std::vector<StreamBlock> blocks;
};

bool planStream(const XmlNode& n, unsigned threads, size_t minWeight, StreamPlan& plan) {
  Weights w;
  // The printer takes one operation record per element level, a helper as many as the
  // levels below its part: a tree that may come near the nesting limit is left to the
  // caller, which meets the limit as it would without helpers.
  const ActiveOp* op = innermostOp();
  w.depthLimit = static_cast<size_t>(helperDepthBudget(op != nullptr ? op->depth + 1 : 0));
  size_t total = 0;
  if (!weighInParallel(n, threads, w, total) || w.tooDeep || total < minWeight) return false;
  planChildren(&n, &n + 1, 0, true, std::max<size_t>(kStreamPartWeight / 4, 1), total, w,
               plan.steps);
  plan.parts = cutIntoStreamParts(plan.steps);
  plan.blocks.resize(BlockStream::blocksFor(size_t{2} * threads));
  return true;
}

}  // namespace

bool renderInParallelTo(const XmlNode& n, TextSink& sink, unsigned threads, size_t minWeight,
                        CallSite site) {
  PL_OP_AT("render", site);
  if (threads < 2) return false;
  StreamPlan plan;
  try {
    // The plan is only the speed-up's room.
    const AllocationMayFail mayFail;
    if (!planStream(n, threads, minWeight, plan)) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  const std::vector<Step>& steps = plan.steps;
  std::vector<StreamPart>& parts = plan.parts;
  std::vector<StreamBlock>& blocks = plan.blocks;
  // The blocks' memory, mapped for the printing alone: small pages, so that only the
  // bytes printed into are ever made resident.
  const MappedBlock memory = MappedBlock::map(blocks.size() * kStreamBlock);
  if (!memory) return false;
  for (size_t i = 0; i < blocks.size(); ++i) blocks[i].data = memory.data() + i * kStreamBlock;
  BlockStream stream(parts, blocks, size_t{2} * threads);
  // A part that fails on its helper (no memory for what its printer needs) is printed by
  // this thread, so once the first piece has gone the printing always ends whole.
  auto print = [&](unsigned) {
    size_t part = 0;
    while (stream.takePart(part)) {
      bool failed = false;
      try {
        BlockRoom into(stream, part);
        Printer out(into, 0);
        printSteps(out, steps, parts[part]);
      } catch (const HelperGaveUp&) {
        throw;  // stopped: nobody waits for the part any more
      } catch (...) {
        failed = true;
      }
      stream.partDone(part, failed);
    }
  };
  auto printHere = [&](size_t part, size_t skip) {
    SinkRoom room(sink, skip);
    {
      Printer out(room, 0);
      printSteps(out, steps, parts[part]);
    }
    room.flushLast();
  };
  Helpers helpers([&stream] { stream.stop(); });
  // Fewer helpers than asked for still print every part, one after the other.
  (void)helpers.start(threads, print);
  if (!helpers.running()) return false;
  stream.handAllOn(sink, printHere);
  (void)helpers.wait();
  return true;
}

}  // namespace pagelinks
