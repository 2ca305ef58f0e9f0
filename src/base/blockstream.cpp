/*
 * Writers loop through takePart, takeBlock, handOn and partDone while one caller sits in
 * handAllOn, which collects full blocks from the head part, sends them to the sink and frees them.
 * Moving the head opens the window for the next part and lifts the block limit for the new head's
 * writer. Lists, counts and flags change only under mutex_; block bytes are written and sunk
 * outside it.
 */
#include "base/blockstream.h"

#include <array>
#include <string_view>

#include "base/helpers.h"

namespace pagelinks {

BlockStream::BlockStream(std::span<StreamPart> parts, std::span<StreamBlock> blocks,
                         size_t window) noexcept
    : parts_(parts), window_(window) {
  for (StreamBlock& b : blocks) {
    b.next = free_;
    free_ = &b;
  }
}

bool BlockStream::takePart(size_t& part) {
  std::unique_lock<std::mutex> lock(mutex_);
  // With head_ 2 and window_ 3, parts 2 to 4 may be taken; part 5 waits until head_ is 3.
  writers_.wait(lock,
                [&] { return stopped_ || next_ >= parts_.size() || next_ < head_ + window_; });
  if (stopped_ || next_ >= parts_.size()) return false;
  part = next_++;
  return true;
}

StreamBlock* BlockStream::takeBlock(size_t part) {
  std::unique_lock<std::mutex> lock(mutex_);
  writers_.wait(lock, [&] {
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

void BlockStream::handOn(StreamBlock* b) {
  const std::lock_guard<std::mutex> lock(mutex_);
  StreamPart& p = parts_[b->part];
  if (p.lastFilled != nullptr) {
    p.lastFilled->next = b;
  } else {
    p.filled = b;
  }
  p.lastFilled = b;
  // The caller only ever waits for the head, so blocks of later parts need no wake-up.
  if (b->part == head_) caller_.notify_one();
}

void BlockStream::giveBack(StreamBlock* b) {
  const std::lock_guard<std::mutex> lock(mutex_);
  release(b);
  writers_.notify_all();
}

void BlockStream::partDone(size_t part, bool failed) {
  const std::lock_guard<std::mutex> lock(mutex_);
  parts_[part].done = true;
  parts_[part].failed = failed;
  if (part == head_) caller_.notify_one();
}

void BlockStream::stop() {
  const std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  writers_.notify_all();
}

void BlockStream::handAllOn(TextSink& sink, const std::function<void(size_t, size_t)>& writeHere) {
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
      // A writer's last handOn must precede its partDone: once the head moves on, a later block of
      // that part would never be taken.
      if (!p.done) break;
      if (p.failed) {
        if (n > 0) break;  // what came before it goes first
        lock.unlock();
        writeHere(head_, p.handed);
        lock.lock();
      }
      ++head_;
      writers_.notify_all();
    }
    if (n == 0) {
      // A spurious wake-up is harmless, since the outer loop looks at the head again.
      if (head_ < parts_.size()) caller_.wait(lock);
      continue;
    }
    // The taken blocks are on no list until release, so no writer can overwrite them while the
    // sink reads unlocked.
    lock.unlock();
    sink.put(std::span<const std::string_view>(pieces.data(), n));
    lock.lock();
    for (size_t i = 0; i < n; ++i) release(taken[i]);
    writers_.notify_all();
  }
}

// Call with mutex_ held.
void BlockStream::release(StreamBlock* b) noexcept {
  --parts_[b->part].held;
  b->next = free_;
  free_ = b;
}

}  // namespace pagelinks
