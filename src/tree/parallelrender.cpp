#include "tree/parallelrender.h"

#include <algorithm>
#include <memory>
#include <memory_resource>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/blockstream.h"
#include "base/helpers.h"
#include "base/pagememory.h"
#include "base/sizes.h"
#include "base/trace.h"
#include "tree/printer.h"
#include "tree/printplan.h"
#include "tree/weighing.h"
#include "tree/xmlnodes.h"

namespace pagelinks {

namespace {

using detail::Printer;
using detail::PrintSink;
using detail::printSteps;
using detail::Step;
using detail::StepRange;

// Parts of the plan are printed by the helpers, each into blocks of its own from a block
// stream, and this thread hands the blocks on in the parts' order. Their sizes
// (kStreamBlock, kStreamPartWeight, kPartsPerThread) are in base/sizes.h.

// A helper's sink for one part: a block at a time from the stream, each handed on when
// the printer needs more than it has left.
class BlockSink final : public PrintSink {
 public:
  BlockSink(BlockStream& stream, size_t part)
      : PrintSink(kStreamBlock), stream_(stream), part_(part) {}
  BlockSink(const BlockSink&) = delete;
  BlockSink& operator=(const BlockSink&) = delete;
  char* enlarge(size_t& used, size_t needed, size_t& capacity) override {
    (void)needed;  // at most a block, as the sink's largest need says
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

// The caller's sink for a part whose helper failed: one block, handed to the sink each time
// it fills, less the first skip bytes of the part (which the sink has had already).
class ForwardingSink final : public PrintSink {
 public:
  ForwardingSink(TextSink& sink, size_t skip)
      : PrintSink(kStreamBlock),
        sink_(sink),
        skip_(skip),
        block_(std::make_unique_for_overwrite<char[]>(kStreamBlock)) {}
  ForwardingSink(const ForwardingSink&) = delete;
  ForwardingSink& operator=(const ForwardingSink&) = delete;
  char* enlarge(size_t& used, size_t needed, size_t& capacity) override {
    (void)needed;  // at most a block, as the sink's largest need says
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

// Memory for the plan and its weighing, mapped for them alone and unmapped when they go.
// Whether the plan is had or not, the plain printing after it then finds the memory it would
// have had without it: freed into the heap, which main() has keep what it is given, the
// plan's memory would stay taken until the run ends.
class MappedMemory final : public std::pmr::memory_resource {
 private:
  void* do_allocate(size_t bytes, size_t alignment) override {
    // Mappings start on a page, more aligned than anything the plan holds.
    (void)alignment;
    MappedBlock block = MappedBlock::map(bytes);
    if (!block) throw std::bad_alloc();
    blocks_.push_back(std::move(block));
    return blocks_.back().data();
  }
  // The pool hands back few, large blocks, most of them only when it goes.
  void do_deallocate(void* p, size_t bytes, size_t alignment) noexcept override {
    (void)bytes;
    (void)alignment;
    auto it = std::find_if(blocks_.begin(), blocks_.end(),
                           [p](const MappedBlock& b) { return b.data() == p; });
    if (it != blocks_.end()) blocks_.erase(it);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::vector<MappedBlock> blocks_;
};

// The plan's memory, taken from mappings and given back all at once when it goes. Pooled, so
// that what the weighing frees as it goes (the heavy elements of elements not opened) is
// reused.
class PlanMemory {
 public:
  PlanMemory() : pools_(&mapped_) {}
  std::pmr::memory_resource* resource() noexcept { return &pools_; }

 private:
  MappedMemory mapped_;
  std::pmr::unsynchronized_pool_resource pools_;
};

// Everything a streamed printing needs before its first piece goes: where any of it cannot
// be had, the tree is printed the plain way.
struct StreamPlan {
  explicit StreamPlan(std::pmr::memory_resource* memory)
      : steps(memory), ranges(memory), parts(memory), blocks(memory) {}
  detail::Steps steps;
  std::pmr::vector<StepRange> ranges;  // the steps of each part
  std::pmr::vector<StreamPart> parts;
  std::pmr::vector<StreamBlock> blocks;
};

bool planStream(const XmlNode& n, unsigned threads, size_t minWeight, StreamPlan& plan) {
  // The weighing's table is needed only until the steps are planned.
  PlanMemory weighing;
  detail::Weights w(weighing.resource());
  // The printer takes one operation record per element level, a helper as many as the
  // levels below its part: a tree that may come near the nesting limit is left to the
  // caller, which meets the limit as it would without helpers.
  const ActiveOp* op = innermostOp();
  w.depthLimit = static_cast<size_t>(helperDepthBudget(op != nullptr ? op->depth + 1 : 0));
  const size_t total = detail::weigh(n, 0, w);
  if (w.tooDeep || total < minWeight) return false;
  detail::planSteps(n, total, w, std::max<size_t>(kStreamPartWeight / 4, 1), plan.steps);
  detail::cutIntoRanges(plan.steps, kStreamPartWeight, plan.ranges);
  plan.parts.resize(plan.ranges.size());
  plan.blocks.resize(BlockStream::blocksFor(kPartsPerThread * threads));
  return true;
}

// Whether n prints within levels more element levels: the printer enters one operation
// per element level. Recursive once per element level, at most levels deep.
bool nestsWithin(const XmlNode& n, int levels) noexcept {
  if (!n || n->k() != xnElement) return true;
  if (levels == 0) return false;
  for (const XmlNode& c : asElement(n.get())->children()) {
    if (!nestsWithin(c, levels - 1)) return false;
  }
  return true;
}

}  // namespace

bool renderInParallelTo(const XmlNode& n, TextSink& sink, unsigned threads, size_t minWeight,
                        CallSite site) {
  PL_OP_AT("render", site);
  if (threads < 2) return false;
  PlanMemory planMemory;
  StreamPlan plan(planMemory.resource());
  try {
    // The plan is only the speed-up's memory.
    const AllocationMayFail mayFail;
    if (!planStream(n, threads, minWeight, plan)) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  const std::span<const Step> steps = plan.steps;
  const std::span<const StepRange> ranges = plan.ranges;
  const std::span<StreamBlock> blocks = plan.blocks;
  // The blocks' memory, mapped for the printing alone: small pages, so that only the
  // bytes printed into are ever made resident.
  const MappedBlock memory = MappedBlock::map(blocks.size() * kStreamBlock);
  if (!memory) return false;
  for (size_t i = 0; i < blocks.size(); ++i) blocks[i].data = memory.data() + i * kStreamBlock;
  BlockStream stream(plan.parts, blocks, kPartsPerThread * threads);
  // A part that fails on its helper (no memory for what its printer needs) is printed by
  // this thread, so once the first piece has gone the printing always ends whole.
  auto print = [&](unsigned) {
    size_t part = 0;
    while (stream.takePart(part)) {
      bool failed = false;
      try {
        BlockSink into(stream, part);
        Printer out(into, 0);
        printSteps(out, steps, ranges[part]);
      } catch (const HelperGaveUp&) {
        throw;  // stopped: nobody waits for the part any more
      } catch (...) {
        failed = true;
      }
      stream.partDone(part, failed);
    }
  };
  auto printHere = [&](size_t part, size_t skip) {
    ForwardingSink forward(sink, skip);
    {
      Printer out(forward, 0);
      printSteps(out, steps, ranges[part]);
    }
    forward.flushLast();
  };
  Helpers helpers([&stream] { stream.stop(); });
  // Fewer helpers than asked for still print every part, one after the other.
  (void)helpers.start(threads, print);
  if (!helpers.running()) return false;
  stream.handAllOn(sink, printHere);
  (void)helpers.wait();
  return true;
}

bool renderInBlocksTo(const XmlNode& n, TextSink& sink, CallSite site) {
  PL_OP_AT("render", site);
  // The operations that the printer may still enter below this one.
  const int levels = kMaxActiveOps - 1 - innermostOp()->depth;
  if (!nestsWithin(n, levels)) return false;
  ForwardingSink forward(sink, 0);
  {
    Printer out(forward, 0);
    detail::addImpl(out, n, 0, detail::kRenderStep, true, false);
  }
  forward.flushLast();
  return true;
}

}  // namespace pagelinks
