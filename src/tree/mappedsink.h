// The sink of a RenderedText, for render's forms that print into mapped memory: the
// program's form over a string's room, and the benchmarks' and tests' own mapped form.
// Only the tree's printing code and those forms see it.
#pragma once

#include <cstddef>

#include "tree/printer.h"
#include "tree/xmlrender.h"

namespace pagelinks::detail {

// A RenderedText as the sink: anonymous memory of its own, so that neither taking nor
// growing it clears or copies a byte. Pages are only made when first written, growing
// moves the page tables instead of the bytes, and on a kernel that offers them the block
// is asked for huge pages, which fault in at a fraction of the cost of small ones.
class MappedSink final : public PrintSink {
 public:
  MappedSink(RenderedText& text, size_t expectedSize) : text_(text), expected_(expectedSize) {}
  char* enlarge(size_t& used, size_t needed, size_t& capacity) override;
  void finish(size_t used) noexcept override { text_.size_ = used; }

 private:
  RenderedText& text_;
  size_t expected_;
};

}  // namespace pagelinks::detail
