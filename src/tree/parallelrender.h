// Printing a large tree in pieces handed on as they are printed: on several threads at
// once, or on this one. The pieces together are exactly what render prints.
#pragma once

#include <cstddef>

#include "base/textsink.h"
#include "base/trace.h"
#include "tree/xmltree.h"

namespace pagelinks {

// `$` of a node, the same bytes as render, printed by threads helper threads into a few
// blocks that go round: this thread hands each full block to sink as soon as the text
// before it has gone, so the printed tree is never held whole. Everything that could
// fail (the blocks, the helpers) is had before the first piece goes; from then on the
// printing cannot fail, so a tree is either handed to sink whole or not at all.
// False, and nothing handed to sink, where the tree is not printed this way: threads is
// 1, the tree weighs less than minWeight (about the bytes it prints) or nests so deep
// that printing it may reach the nesting limit, or a helper or the blocks could not be
// had. The caller then prints it another way (renderInBlocksTo below, or as render does).
bool renderInParallelTo(const XmlNode& n, TextSink& sink, unsigned threads, size_t minWeight,
                        CallSite site = {});

// `$` of a node, the same bytes as render, printed on this thread into one block that is
// handed to sink each time it fills, so the printed tree is never held whole either. The
// block is had before the first piece goes, and from then on the printing cannot fail.
// False, and nothing handed to sink, where the tree nests so deep that printing it from
// here reaches the nesting limit: the caller then prints it as render does, which meets
// the limit before a byte is written.
bool renderInBlocksTo(const XmlNode& n, TextSink& sink, CallSite site = {});

}  // namespace pagelinks
