#include "tree/nodearena.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

#include "base/hugepages.h"

namespace pagelinks {

namespace {

// Chunks brought in ahead of the one in use. Two keep the helpers ahead of the reader on
// the pages measured; what they brought in and no chunk took goes back with the arena.
constexpr size_t kChunksAhead = 2;

// Maps size bytes aligned to the chunk size, or returns null. A chunk more is mapped so
// that an aligned block lies inside; the rest goes back.
char* mapAligned(size_t size) noexcept {
  const size_t align = NodeArena::kChunkSize;
  void* m = mmap(nullptr, size + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(m);
  const uintptr_t aligned = (start + align - 1) & ~(uintptr_t{align} - 1);
  if (aligned > start) munmap(m, aligned - start);
  const uintptr_t tail = aligned + size;
  if (start + size + align > tail)
    munmap(reinterpret_cast<void*>(tail), start + size + align - tail);
  return reinterpret_cast<char*>(aligned);
}

}  // namespace

NodeArena::~NodeArena() {
  // Stop the helpers first, so that none brings the tail in again.
  dropReserved();
  releaseTail();
  retireCurrent();
}

// The last chunk's room past its last object is never used now; in a huge page it is
// resident all the same, up to 2 MiB a tree holds to the end of the run for nothing.
void NodeArena::releaseTail() noexcept {
  if (current_ == nullptr) return;
  discardPages(next_, static_cast<size_t>(end_ - next_));
}

void NodeArena::expect(size_t bytes) {
  const size_t chunks = bytes / kChunkSize;
  if (chunks < 2 || reserved_ != nullptr || Prefault::helpersFor(chunks * kChunkSize) == 0) return;
  char* room = mapAligned(chunks * kChunkSize);
  if (room == nullptr) return;
  madvise(room, chunks * kChunkSize, MADV_HUGEPAGE);
  reservedStart_ = reserved_ = room;
  expected_ = true;
  reservedEnd_ = room + chunks * kChunkSize;
  prefault_ = std::make_unique<Prefault>(room, chunks * kChunkSize, Prefault::How::touch);
  prefault_->allow(kChunksAhead * kChunkSize);
}

void* NodeArena::takeReservedChunk() {
  if (reserved_ == reservedEnd_) return nullptr;
  char* c = reserved_;
  reserved_ += kChunkSize;
  const auto taken = static_cast<size_t>(reserved_ - reservedStart_);
  prefault_->take(taken - kChunkSize);
  prefault_->allow(taken + kChunksAhead * kChunkSize);
  if (reserved_ == reservedEnd_) dropReserved();
  return c;
}

void NodeArena::dropReserved() noexcept {
  prefault_.reset();
  if (reserved_ != reservedEnd_) munmap(reserved_, static_cast<size_t>(reservedEnd_ - reserved_));
  reserved_ = reservedEnd_ = reservedStart_ = nullptr;
}

void NodeArena::freeChunk(Chunk* c) noexcept {
  delete c->aside;
  munmap(c, kChunkSize);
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
  void* room = takeReservedChunk();
  const bool reserved = room != nullptr;
  if (!reserved) room = mapAligned(kChunkSize);
  if (room == nullptr) throw std::bad_alloc();
  auto* c = static_cast<Chunk*>(room);
  // The first chunk stays in small pages: a small page should not fault in a huge one.
  // Past it, a page fault brings in 2 MiB at once where the kernel offers that. Measured
  // on the whole run, in turns, medians: an 8 MiB page 143 ms with huge chunks against
  // 163 ms without (3 974 page faults against 11 232), a 68 MB one 885 ms against
  // 1 004 ms; fresh memory costs its faults here, far more than the zeroing of the part
  // of a huge page that a tree leaves unused. The first chunk past the room expected
  // stays in small pages too: a tree a little larger than its guess, as all.html's is,
  // would fault a whole huge page in on the reader's thread for its last few objects
  // (2.4 ms on all.html, most of it the kernel making a huge page free, and 2 MiB held),
  // where the helpers brought in the room before it.
  const bool firstPastExpected = !reserved && expected_ && !pastExpected_;
  if (firstPastExpected) pastExpected_ = true;
  if (chunksMade_ > 0 && !reserved && !firstPastExpected) madvise(c, kChunkSize, MADV_HUGEPAGE);
  ++chunksMade_;
  c->live = 0;
  c->sharedTags = sharedTags_.data();
  c->retired = false;
  c->aside = nullptr;
  current_ = c;
  next_ = reinterpret_cast<char*>(c) + sizeof(Chunk);
  end_ = reinterpret_cast<char*>(c) + kChunkSize;
}

}  // namespace pagelinks
