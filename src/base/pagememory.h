// Page memory: anonymous mappings with one owner, the system's page sizes, and the advice
// given to the kernel on the pages of large blocks. Nothing else maps, unmaps or advises.
#pragma once

#include <cstddef>

namespace pagelinks {

// The transparent huge page of x86-64 and of arm64 with 4 KiB pages. Code that lays
// memory out in huge pages (chunks aligned to their size, steps of helpers) needs it at
// compile time; where the kernel offers no huge pages the advice is refused and the
// layout is merely a grouping of small pages.
inline constexpr size_t kHugePageSize = size_t{2} << 20;

// The system's page size, asked of it once.
size_t pageSize() noexcept;

// Fresh memory costs a fault on its first touch, and one huge-page fault replaces
// hundreds of small ones. Only the huge-page-aligned part inside the block is advised, so
// nothing outside it changes: for heap blocks, whose neighbours belong to others.
void adviseHugePages(void* block, size_t size) noexcept;
// Takes that advice back from the huge-page-aligned part inside the block: for memory
// given back whole that its owner, a heap, may hand out again for small blocks, whose
// first touch would otherwise make a whole huge page.
void adviseSmallPages(void* block, size_t size) noexcept;

// The pages wholly inside size bytes at block go back to the system; the bytes there then
// read as zeros. The memory stays its owner's (the heap's, say) and is made again when
// written. For a block that the run keeps but no longer reads: freed to a heap that is
// never trimmed, it would stay resident.
void discardPages(void* block, size_t size) noexcept;

// Asks the kernel to make the pages of the block resident and writable now, changing no
// byte. False where the kernel does not offer it (before Linux 5.14) or the block is not
// mapped.
bool populatePages(void* block, size_t size) noexcept;

// A block of anonymous memory mapped for its owner alone: its pages are made, zeroed, only
// when first touched, and go back to the system as a whole when it goes, which the
// blocks of a heap do not promise. Move-only; empty when default-made, moved from, or
// when the system had no room to map (an ordinary answer: callers fall back or raise).
// The destructor unmaps quietly: there is no one to tell of a failure there.
class MappedBlock {
 public:
  MappedBlock() noexcept = default;
  MappedBlock(MappedBlock&& other) noexcept;
  MappedBlock& operator=(MappedBlock&& other) noexcept;
  MappedBlock(const MappedBlock&) = delete;
  MappedBlock& operator=(const MappedBlock&) = delete;
  ~MappedBlock();

  // At least size bytes, rounded up to whole pages; empty when size is 0 or the system
  // has no room.
  static MappedBlock map(size_t size) noexcept;
  // As map, starting at a multiple of alignment (a power of two, a multiple of the page
  // size): a block more is mapped so that an aligned one lies inside, and the rest goes
  // back at once.
  static MappedBlock mapAligned(size_t size, size_t alignment) noexcept;
  // A thread's stack: size bytes (rounded up to whole pages) above guard bytes (whole
  // pages) that fault on any access, so that an overflow faults instead of writing over
  // other memory. The block is the whole mapping, the guard first. Its pages are not counted
  // against the system's commit limit where the kernel honours MAP_NORESERVE: a stack of
  // the usual size is mostly never touched, and a helper must not take commit that the
  // plain path may need.
  static MappedBlock mapStack(size_t size, size_t guard) noexcept;

  char* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }

  // Grows or shrinks the block to size bytes, rounded up to whole pages, keeping its
  // bytes: the page tables move, not the bytes, and the block may move. False, the block
  // as it was, when size is 0 or the system has no room.
  bool resize(size_t size) noexcept;
  // The first size bytes (whole pages, at most the block's) as a block of their own; this
  // one keeps the rest and is empty once nothing is left.
  MappedBlock takeFront(size_t size) noexcept;
  // Asks for huge pages over the whole mapping. Not just its aligned part: advice on part
  // of a mapping splits it in two, and resize moves one mapping only.
  void adviseHugePages() const noexcept;

 private:
  MappedBlock(char* data, size_t size) noexcept : data_(data), size_(size) {}
  void unmap() noexcept;

  char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace pagelinks
