#include "tree/nodearena.h"

#include <sys/mman.h>

#include <new>

namespace pagelinks {

NodeArena::~NodeArena() { retireCurrent(); }

void NodeArena::freeChunk(Chunk* c) noexcept { munmap(c, kChunkSize); }

void NodeArena::retireCurrent() noexcept {
  if (current_ == nullptr) return;
  current_->retired = true;
  if (current_->live == 0) freeChunk(current_);
  current_ = nullptr;
}

void NodeArena::newChunk() {
  retireCurrent();
  // Twice the size is mapped so that an aligned chunk lies inside; the rest goes back.
  // Mapped room is touched only where objects are put, so a small page costs a few
  // pages of a chunk, not all of it.
  void* m =
      mmap(nullptr, 2 * kChunkSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(m);
  const uintptr_t aligned = (start + kChunkSize - 1) & ~(uintptr_t{kChunkSize} - 1);
  if (aligned > start) munmap(m, aligned - start);
  const uintptr_t tail = aligned + kChunkSize;
  if (start + 2 * kChunkSize > tail)
    munmap(reinterpret_cast<void*>(tail), start + 2 * kChunkSize - tail);
  auto* c = reinterpret_cast<Chunk*>(aligned);
  // The first chunk stays in small pages: a small page should not fault in a huge one.
  // Past it, a page fault brings in 2 MiB at once where the kernel offers that. Measured
  // on the whole run, in turns, medians: an 8 MiB page 143 ms with huge chunks against
  // 163 ms without (3 974 page faults against 11 232), a 68 MB one 885 ms against
  // 1 004 ms; fresh memory costs its faults here, far more than the zeroing of the part
  // of a huge page that a tree leaves unused.
  if (chunksMade_ > 0) madvise(c, kChunkSize, MADV_HUGEPAGE);
  ++chunksMade_;
  c->live = 0;
  c->sharedTags = sharedTags_.data();
  c->retired = false;
  current_ = c;
  next_ = reinterpret_cast<char*>(c) + sizeof(Chunk);
  end_ = reinterpret_cast<char*>(c) + kChunkSize;
}

}  // namespace pagelinks
