// Printing a large tree on several threads at once, in pieces that a console line
// gathers with one write. The pieces together are exactly what render prints.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/trace.h"
#include "tree/xmlrender.h"
#include "tree/xmltree.h"

namespace pagelinks {

// A printed tree in pieces, in order, as several threads printed it: each wrote over its
// own stretch of a string's room (the page, once its tree is built), and went on in
// memory mapped for it alone where its stretch was too short. A console line gathers the
// pieces with one write.
class RenderedPieces {
 public:
  RenderedPieces() = default;
  RenderedPieces(RenderedPieces&& other) noexcept;
  RenderedPieces& operator=(RenderedPieces&& other) = delete;
  RenderedPieces(const RenderedPieces&) = delete;
  RenderedPieces& operator=(const RenderedPieces&) = delete;
  ~RenderedPieces();

  std::vector<std::string_view> pieces() const;
  size_t size() const noexcept;

 private:
  friend RenderedPieces renderOverInParallel(const XmlNode&, std::string, unsigned, size_t,
                                             CallSite);

  // A piece in the room (block null: offset into it) or in a mapped block.
  struct Piece {
    const char* block;
    size_t offset;
    size_t size;
  };

  std::string room_;
  RenderedOverString whole_;  // the text, where one thread printed it
  bool inParts_ = false;
  std::vector<Piece> parts_;
  std::vector<std::pair<char*, size_t>> mapped_;
};

// `$` of a node, the same bytes as render, printed by up to threads threads over room's
// buffer (its whole capacity) and mapped memory. The tree is weighed first and cut into
// parts of about equal weight, each printed by one thread over its share of the room.
// One thread prints it all, as renderOver does, where threads is 1, the tree weighs less
// than minWeight (about the bytes it prints), or is nested so deep that printing it may reach the
// nesting limit; and so does a second try where a helper fails (no memory), so every outcome is
// renderOver's.
RenderedPieces renderOverInParallel(const XmlNode& n, std::string room, unsigned threads,
                                    size_t minWeight, CallSite site = {});

}  // namespace pagelinks
