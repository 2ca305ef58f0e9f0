#include "tree/nodearena.h"

#include <cstdint>
#include <new>
#include <utility>

#include "base/pagememory.h"

namespace pagelinks {

NodeArena::~NodeArena() {
  releaseTail();
  retireCurrent();
}

// The last chunk's room past its last object is never used now; in a huge page it is
// resident all the same, up to a huge page that a tree holds to the end of the run for
// nothing.
void NodeArena::releaseTail() noexcept {
  if (current_ == nullptr) return;
  discardPages(next_, static_cast<size_t>(end_ - next_));
}

void NodeArena::freeChunk(Chunk* c) noexcept {
  delete c->aside;
  // The chunk's memory goes with its mapping, the chunk itself with it.
  const MappedBlock mapping = std::move(c->mapping);
  c->~Chunk();
}

int64_t& NodeArena::asideWord(const void* p) {
  Chunk* c = chunkOf(p);
  if (c->aside == nullptr) c->aside = new std::unordered_map<const void*, int64_t>();
  return (*c->aside)[p];
}

void NodeArena::retireCurrent() noexcept {
  if (current_ == nullptr) return;
  current_->retired = true;
  if (current_->live == 0) freeChunk(current_);
  current_ = nullptr;
}

void NodeArena::newChunk() {
  retireCurrent();
  // Mapped room is touched only where objects are put, so a small page costs a few
  // pages of a chunk, not all of it.
  MappedBlock room = MappedBlock::mapAligned(kChunkSize, kChunkSize);
  if (!room) throw std::bad_alloc();
  // The first chunk stays in small pages: a small page should not fault in a huge one.
  // Past it, a page fault brings in a huge page at once where the kernel offers that:
  // fresh memory costs its faults here, far more than the zeroing of the part of a huge
  // page that a tree leaves unused.
  if (chunksMade_ > 0) room.adviseHugePages();
  ++chunksMade_;
  char* start = room.data();
  auto* c = new (start) Chunk{std::move(room), 0, sharedTags_.data(), false, nullptr};
  current_ = c;
  next_ = start + sizeof(Chunk);
  end_ = start + kChunkSize;
}

}  // namespace pagelinks
