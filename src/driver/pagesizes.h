// Where the way a page is read, printed and reported changes with its size: every such
// threshold and thread count of the driver, and the heap's policy, with the reason for
// each value. Those below the driver (the fetch's reservation, the helpers that bring
// memory in, the parallel printer's blocks and parts) are in base/sizes.h.
#pragma once

#include <cstddef>

namespace pagelinks {

// From this size on, a page is read into its tree while it arrives, on a helper thread.
// A helper now and then runs the reading at a good deal less than the main thread's
// speed; below this, that costs more than reading beside the fetch saves.
inline constexpr size_t kReadAheadFrom = size_t{16} << 20;

// How far the room of a counted page is made resident ahead of the bytes that have
// arrived. Helpers bring the room's pages in ahead of the reads, so that the reads seldom
// wait for the kernel to clear a page; a couple of huge pages keep them ahead of the
// network. Never more than that: the length is the server's word, and a server that
// announces a quarter of a gigabyte and sends three bytes costs three bytes and this.
inline constexpr size_t kBodyResidentAhead = size_t{4} << 20;

// From this size on, a page is large: its own pages go back as the reader passes them,
// its tree is printed in blocks that are written as they fill (so neither the page nor
// the whole printed text is held beside the tree), and the tree is released while the
// links are printed. Below it, the page's room is resident since the fetch and is
// reused for the printed tree, and releasing the tree takes less than a helper's start.
inline constexpr size_t kLargePage = size_t{1} << 20;

// A large tree is printed on several threads only from this weight (about the bytes it
// prints) on: a lighter one prints faster than the helpers start.
inline constexpr size_t kPrintInParallelFrom = size_t{512} << 10;

// The most threads that print one tree: the blocks are written to one standard output,
// and past this many the writing, not the printing, sets the pace.
inline constexpr unsigned kMostPrintingThreads = 8;

// The href copier takes its room a block of this size at a time (or one href's size, for
// a longer one), so that nothing copied ever moves.
inline constexpr size_t kHrefCopyBlock = size_t{64} << 10;

// The link report asks for the bytes of the href this many links ahead of the one it
// writes, so that the wait for them in the tree's tables is over by the time its lines
// are written.
inline constexpr size_t kHrefsAhead = 8;

// The heap maps a block of its own only from this size on. A run holds a few blocks as
// large as the page (the body, which a small page's printed tree takes over, the reader's
// window, the page's text), one after the other. Kept in the heap and never handed back,
// a freed one is reused by the next without the kernel clearing and mapping its pages
// again; on this workload those first touches cost more than the parsing itself. Only
// past this size is a block mapped of its own: a list that doubles up to such a size
// would otherwise leave each freed copy resident in the heap until the run ends.
inline constexpr size_t kHeapMapsFrom = size_t{32} << 20;

// The heap's policy for the run, set first thing by main(): blocks mapped of their own
// only from kHeapMapsFrom; one heap for every thread, so that what a helper frees is
// there for the main thread and no helper holds a heap of its own (see base/helpers.h: a
// helper may only ever make a run faster, never short of memory); the href copier rests
// on it, as its helper releases the whole tree of a large page and takes blocks of its
// own (driver/hrefcopies.h); and a heap that keeps what it is given. The run ends soon
// after its large blocks are freed, so nothing is lost by keeping them; what must not
// stay resident (a large page's body, once read) is given back page by page instead.
void applyHeapPolicy() noexcept;

}  // namespace pagelinks
