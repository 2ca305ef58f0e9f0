// An ordered block stream: a text made of parts that helper threads write at once, each
// into blocks of a fixed pool that go round, while the thread that wants the text hands
// the blocks to a sink in the parts' order. The memory held is the pool, whatever the
// text's length.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>

#include "base/sizes.h"
#include "base/textsink.h"

namespace pagelinks {

// A block of the pool: its bytes (of a size the writers agree on), how many are written,
// the part it is lent to, and the next block in whichever list it is on.
struct StreamBlock {
  char* data = nullptr;
  size_t used = 0;
  size_t part = 0;
  StreamBlock* next = nullptr;
};

// One part's state in the stream; made by the caller, kept by the stream.
struct StreamPart {
  StreamBlock* filled = nullptr;  // the full blocks not yet taken by the caller, in order
  StreamBlock* lastFilled = nullptr;
  size_t held = 0;    // blocks taken from the free ones and not yet back
  size_t handed = 0;  // bytes of it handed to the sink
  bool done = false;
  bool failed = false;
};

// What the caller and the writers share, under one lock: it is taken a few times a block.
// Parts are taken in order, and none more than window ahead of the part being handed on
// (the head). Parts other than the head hold at most kBlocksAhead blocks each, and the pool
// has two blocks more than all of them may hold: the head's writer always gets a block once
// the caller has handed on the head's full ones, so the writing always goes on.
class BlockStream {
 public:
  // A part written ahead of the one being handed on stops at this many blocks until its
  // turn: what a writer ahead may hold (base/sizes.h).
  static constexpr size_t kBlocksAhead = pagelinks::kBlocksAhead;
  // The most pieces that go to the sink at once.
  static constexpr size_t kPiecesAtOnce = 64;

  // The pool must have blocksFor(window) blocks; parts and blocks outlive the stream.
  BlockStream(std::span<StreamPart> parts, std::span<StreamBlock> blocks, size_t window) noexcept;
  BlockStream(const BlockStream&) = delete;
  BlockStream& operator=(const BlockStream&) = delete;

  // The pool's size for parts written at most window at a time (window at least 1).
  static size_t blocksFor(size_t window) noexcept { return (window - 1) * kBlocksAhead + 2; }

  // A writer's side. The next part to write; false when there is none or the writing was
  // stopped.
  bool takePart(size_t& part);
  // A free block for part, its used count 0; gives up (HelperGaveUp, base/helpers.h) when
  // the writing was stopped.
  StreamBlock* takeBlock(size_t part);
  // A block that its part has filled as far as used.
  void handOn(StreamBlock* b);
  // A block that its part did not use.
  void giveBack(StreamBlock* b);
  // The part's writer is done with it; failed: it did not write all of it.
  void partDone(size_t part, bool failed);
  // Ends the writing: every writer comes back from its wait.
  void stop();

  // The caller's side: hands every part's blocks to sink in order, as they fill. A part
  // that failed on its writer the caller writes itself, as writeHere(part, handed) does:
  // the part's bytes after its first handed ones, which went to sink from its blocks.
  void handAllOn(TextSink& sink, const std::function<void(size_t, size_t)>& writeHere);

 private:
  void release(StreamBlock* b) noexcept;

  std::mutex mutex_;
  std::condition_variable writers_;
  std::condition_variable caller_;
  std::span<StreamPart> parts_;
  StreamBlock* free_ = nullptr;
  size_t window_;
  size_t head_ = 0;  // the part being handed on
  size_t next_ = 0;  // the next part to write
  bool stopped_ = false;
};

}  // namespace pagelinks
