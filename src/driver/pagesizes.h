// Where the way a page is read, printed and reported changes with its size: every such
// threshold and thread count, with the reason for its value. Below the driver, the fetch
// and the parse arena have fresh memory brought in ahead of its writer from a size of
// their own (base/prefault.cpp), which no step here decides.
#pragma once

#include <cstddef>

namespace pagelinks {

// From this size on, a page is read into its tree while it arrives, on a helper thread.
// A helper now and then runs the reading at a good deal less than the main thread's
// speed; below this, that costs more than reading beside the fetch saves.
inline constexpr size_t kReadAheadFrom = size_t{16} << 20;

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

}  // namespace pagelinks
