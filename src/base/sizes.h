// The sizes and thread counts below the driver: where the fetch, the helpers that bring
// memory in and the parallel printer change the way they work, each with the reason for its
// value. The driver's own are in driver/pagesizes.h; tests read both from here rather than
// copy them (the end-to-end tests from a file the build writes from these headers).
#pragma once

#include <cstddef>

namespace pagelinks {

// The fetch reserves a counted body's announced length as its room only up to this; past
// it the body grows as it arrives. The room is address space, not memory, but a length
// past what any page needs would only take the address space that the rest of the run may
// need, and is most likely a lie.
inline constexpr size_t kMaxBodyReserve = size_t{1} << 28;

// Below this, starting a helper thread that brings fresh memory in costs more than the
// page faults it would take over.
inline constexpr size_t kPrefaultFrom = size_t{4} << 20;
// The most helpers that bring one block in: two take the clearing of its pages off the
// writer's way, and more would take the cores that the reading ahead and the printing use.
inline constexpr unsigned kMostPrefaultHelpers = 2;

// The parallel printer: the size of a block its helpers print into. A printer asks for at
// most this much at once.
inline constexpr size_t kStreamBlock = size_t{128} << 10;
// The weight of a part that one helper prints at a time: most print into one block (a page
// of small elements prints about a seventh of its weight), while a part of plain text takes
// two or three.
inline constexpr size_t kStreamPartWeight = size_t{256} << 10;
// The parts printed at once, per thread: a helper may print one part ahead while the part
// before it is still being handed on.
inline constexpr size_t kPartsPerThread = 2;

// The printing plan weighs elements at least this heavy one by one; the lighter children
// of each are weighed together. Far below the weight at which a tree is cut for its threads.
inline constexpr size_t kWeighed = size_t{32} << 10;
// The plan opens an element (its tags and its children become steps of their own) only
// from this weight on, and only this many levels below the printed node: a lighter element
// is printed whole by one part. Every open element costs the plan a few steps, and an
// element as heavy as a part or two gains nothing from being cut; deep pages hold long
// chains of elements each a little lighter than its parent, which, opened level by level,
// would make the plan grow with the page's size times its depth.
inline constexpr size_t kOpenedFrom = size_t{512} << 10;
inline constexpr size_t kOpenedDepth = 32;

// Chunks of the parse arena brought in ahead of the one in use: enough to keep the
// helpers ahead of the reader, few enough that what they brought in and no chunk took,
// which goes back with the arena, stays small.
inline constexpr size_t kArenaChunksAhead = 2;

// The memory of a page's tree, guessed from the page's size, in tenths of the page's bytes;
// the arena maps more as needed. The memory guessed is brought in ahead of the reader, so a
// guess above the tree is memory held for nothing until the parse ends, at a run's peak;
// one below it costs the reader the first touch of the last chunks. Trees of real pages
// take 2.1 to 2.6 times their text (plain text far less): the guess is at the low end.
inline constexpr size_t kTreeTenthsPerInputByte = 21;

// A text node takes over the tokenizer's buffer, instead of a copy, from this many bytes
// on (and when the buffer wastes little room): below it a copy costs less than the new
// buffer the tokenizer then needs.
inline constexpr size_t kTakeOverTextFrom = 4096;

// A part printed ahead of the one being handed on stops at this many blocks until its
// turn: what a printing helper ahead may hold.
inline constexpr size_t kBlocksAhead = 3;

// The main thread's work nested to the limit (kMaxActiveOps) takes well under
// kMainStackMemory of its stack, which the start of the run touches kMainStackChunk at a
// time, a frame each.
inline constexpr size_t kMainStackChunk = size_t{64} << 10;
inline constexpr size_t kMainStackMemory = size_t{1} << 20;
// Below every helper's stack (whole pages on every page size of x86-64 and arm64): an
// overflow faults there instead of writing over other memory.
inline constexpr size_t kStackGuard = size_t{64} << 10;

}  // namespace pagelinks
