// Printing the document tree: `$` of a node, spelled `render`, with its indentation rules
// and the escaping of texts and attribute values, and the form that a page is printed in
// when it is not printed in blocks (tree/parallelrender.h). Forms that only measure or
// check these live beside the benchmarks and tests (tests/testing/printforms.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/pagememory.h"
#include "base/trace.h"
#include "tree/xmltree.h"

namespace pagelinks {

// `$` of a node: the printed form, built in one growing buffer. No line feed at the end.
// Every other form of printing a tree writes exactly these bytes.
std::string render(const XmlNode& n, CallSite site = {});

namespace detail {
class MappedSink;
class StringThenMappedSink;
}  // namespace detail

// A printed tree held in memory mapped for it alone and handed back to the system as a
// whole when it goes: for a tree as large as a page, the blocks of the heap would keep
// it, and clearing or copying a string of that size costs as much as printing into it.
class RenderedText {
 public:
  RenderedText() = default;
  RenderedText(RenderedText&& other) noexcept;
  RenderedText& operator=(RenderedText&& other) noexcept;
  RenderedText(const RenderedText&) = delete;
  RenderedText& operator=(const RenderedText&) = delete;
  ~RenderedText() = default;

  std::string_view view() const noexcept { return {block_.data(), size_}; }

 private:
  friend class detail::MappedSink;

  MappedBlock block_;
  size_t size_ = 0;
};

// A printed tree written over the room of a string that is no longer needed, such as
// the page once its tree is built: the fetch has touched all of its pages already, while
// every fresh page costs the kernel a clearing on first touch, as much as printing into
// it. What does not fit in the string's room goes on in a RenderedText of its own. The
// text is the two pieces in order; a console line gathers them with one write.
class RenderedOverString {
 public:
  std::string_view head() const noexcept { return {room_.data(), used_}; }
  std::string_view rest() const noexcept { return rest_.view(); }
  size_t size() const noexcept { return used_ + rest_.view().size(); }

 private:
  friend class detail::StringThenMappedSink;

  std::string room_;
  size_t used_ = 0;
  RenderedText rest_;
};

// `$` of a node, the same bytes as render, written from the start of room's buffer (its
// whole capacity; its bytes are overwritten) and then into mapped memory, restGuess
// bytes of it taken at first.
RenderedOverString renderOver(const XmlNode& n, std::string room, size_t restGuess,
                              CallSite site = {});
// Appends the printed form of n (absent: nothing). indent: spaces before the node's own
// tag; step: spaces per level; lineBreaks: whether line feeds are written; afterText:
// whether the sibling printed just before n was text.
void addImpl(std::string& result, const XmlNode& n, int64_t indent, int64_t step, bool lineBreaks,
             bool afterText, CallSite site = {});
// A line feed if lineBreaks, then indent spaces.
void addIndent(std::string& result, int64_t indent, bool lineBreaks);
// True when n has a text, verbatim text or entity child (it holds character data).
bool noWhitespace(const XmlNode& n);
// Text and comment escaping: < > & " ' become entities.
void addEscaped(std::string& result, std::string_view text);
// Attribute value escaping: < > & " become entities; ' stays.
void addEscapedAttr(std::string& result, std::string_view text);

}  // namespace pagelinks
