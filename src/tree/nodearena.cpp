#include "tree/nodearena.h"

#include <cstdint>
#include <new>
#include <utility>

#include "base/pagememory.h"
#include "base/sizes.h"

namespace pagelinks {

NodeArena::~NodeArena() {
  // Stop the helpers first, so that none brings the tail in again.
  dropReserved();
  releaseTail();
  retireCurrent();
}

// The last chunk's memory past its last object is never used now; in a huge page it is
// resident all the same, up to a huge page that a tree holds to the end of the run for
// nothing.
void NodeArena::releaseTail() noexcept {
  if (current_ == nullptr) return;
  discardPages(next_, static_cast<size_t>(end_ - next_));
}

void NodeArena::expect(size_t bytes) {
  const size_t chunks = bytes / kChunkSize;
  if (chunks == 0 || reserved_) return;
  // A tree of a chunk or more fills its first one, so that one need not stay in small
  // pages either.
  large_ = true;
  if (chunks < 2) return;
  if (Prefault::helpersFor(chunks * kChunkSize) == 0) return;
  // Without that memory the chunks are mapped one by one, as for a small tree.
  MappedBlock mapped = MappedBlock::mapAligned(chunks * kChunkSize, kChunkSize);
  if (!mapped) return;
  mapped.adviseHugePages();
  reserved_ = std::move(mapped);
  reservedStart_ = reserved_.data();
  expected_ = true;
  prefault_ = std::make_unique<Prefault>(reservedStart_, chunks * kChunkSize, Prefault::How::touch);
  prefault_->allow(kArenaChunksAhead * kChunkSize);
}

MappedBlock NodeArena::takeReservedChunk() {
  if (!reserved_) return {};
  MappedBlock c = reserved_.takeFront(kChunkSize);
  const auto taken = static_cast<size_t>(c.data() + kChunkSize - reservedStart_);
  prefault_->take(taken - kChunkSize);
  prefault_->allow(taken + kArenaChunksAhead * kChunkSize);
  if (!reserved_) dropReserved();
  return c;
}

void NodeArena::dropReserved() noexcept {
  prefault_.reset();
  reserved_ = MappedBlock();
  reservedStart_ = nullptr;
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
  // Mapped memory is touched only where objects are put, so a small page costs a few
  // pages of a chunk, not all of it.
  MappedBlock mapped = takeReservedChunk();
  const bool reserved = static_cast<bool>(mapped);
  if (!reserved) mapped = MappedBlock::mapAligned(kChunkSize, kChunkSize);
  if (!mapped) throw std::bad_alloc();
  // The first chunk stays in small pages unless a large tree is expected: a small page
  // should not fault in a huge one.
  // Past it, a page fault brings in a huge page at once where the kernel offers that:
  // fresh memory costs its faults here, far more than the zeroing of the part of a huge
  // page that a tree leaves unused. The first chunk past the memory expected stays in
  // small pages too: a tree a little larger than its guess would fault a whole huge page
  // in on the reader's thread for its last few objects, and hold it, where the helpers
  // brought in the memory before it.
  const bool firstPastExpected = !reserved && expected_ && !pastExpected_;
  if (firstPastExpected) pastExpected_ = true;
  if ((chunksMade_ > 0 || large_) && !reserved && !firstPastExpected) mapped.adviseHugePages();
  ++chunksMade_;
  char* start = mapped.data();
  auto* c = new (start) Chunk{std::move(mapped), 0, sharedTags_.data(), false, nullptr};
  current_ = c;
  next_ = start + sizeof(Chunk);
  end_ = start + kChunkSize;
}

}  // namespace pagelinks
