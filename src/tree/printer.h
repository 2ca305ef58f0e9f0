// The printer behind render and its forms: where the printed bytes go (a PrintSink), the
// Printer that writes them there, and the steps of printing a node. Only the tree's
// printing code sees them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/trace.h"
#include "tree/xmlnodes.h"
#include "tree/xmltree.h"

namespace pagelinks::detail {

inline bool isTextKind(const XmlNode& n) noexcept {
  return n && (n->k() == xnText || n->k() == xnVerbatimText);
}

inline bool holdsCharacterData(const XmlElementObj& e) noexcept {
  for (const XmlNode& c : e.children()) {
    if (c && (c->k() == xnText || c->k() == xnVerbatimText || c->k() == xnEntity)) return true;
  }
  return false;
}

// The indentation step of render's printed form: each element level indents its children
// by this much more.
inline constexpr int64_t kRenderStep = 2;

// How an element's children are laid out, for the printer and for the plan of a printing
// cut into pieces alike, so that the two cannot part: an element holding character data
// (mixed) keeps its children on its own line at its own indent, any other puts each child
// on a line of its own one step further in (where lines break at all).
struct ChildLayout {
  bool mixed;
  int64_t indent;   // the children's
  bool lineBreaks;  // whether the children's lines break
};

inline ChildLayout childLayout(const XmlElementObj& e, int64_t indent, int64_t step,
                               bool lineBreaks) noexcept {
  const bool mixed = holdsCharacterData(e);
  return {mixed, mixed ? indent : indent + step, lineBreaks && !mixed};
}

// The rule for text between siblings, for the printer and the plan alike: a sibling that
// follows a text or verbatim text runs on after it (afterText), with no line break or
// indent of its own; the first child, and a sibling after an entity, a comment, CDATA or
// an element, takes its own line where the layout gives children lines. visit(c,
// afterText) is called for each sibling c from from up to to, in order; afterText: whether
// the sibling before from was text.
template <typename Visit>
inline void forEachSibling(const XmlNode* from, const XmlNode* to, bool afterText, Visit&& visit) {
  for (const XmlNode* c = from; c != to; ++c) {
    visit(c, afterText);
    afterText = isTextKind(*c);
  }
}

// Where a Printer's bytes go: one block, written through a pointer and asked to grow
// when a piece does not fit. Growing is rare, so it may cost a virtual call.
class PrintSink {
 public:
  // The most that the sink can hand out in one block; a Printer never asks for more at
  // once, and writes longer texts across blocks.
  size_t largestNeed() const noexcept { return largestNeed_; }

  // Capacity for at least needed more bytes after the first used ones of the block; returns
  // the block's start and sets capacity to its size. A sink made of several blocks may
  // hand out a new one and leave the old one's bytes where they are: used then becomes 0.
  virtual char* enlarge(size_t& used, size_t needed, size_t& capacity) = 0;
  // The printer is done: used bytes were written.
  virtual void finish(size_t used) noexcept = 0;

 protected:
  explicit PrintSink(size_t largestNeed = SIZE_MAX) noexcept : largestNeed_(largestNeed) {}
  ~PrintSink() = default;

 private:
  size_t largestNeed_;
};

// Most pieces are tag names, attribute keys and short texts, a few bytes each, and a
// call of the library's memcpy costs more than copying them. Up to 16 bytes go by two
// fixed-size copies that overlap in the middle, which the compiler turns into plain
// loads and stores; neither reads outside the source.
// Kept out of line: inlined where n is a known constant, it would only draw the
// compiler's warnings about a copy that never runs.
[[gnu::noinline]] void copyLong(char* to, const char* from, size_t n) noexcept;

inline void copyBytes(char* to, const char* from, size_t n) noexcept {
  if (n >= 8) {
    if (n > 16) {
      copyLong(to, from, n);
      return;
    }
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

inline constexpr size_t kSpaceBlock = 16;
inline constexpr char kSpaces[kSpaceBlock + 1] = "                ";
static_assert(std::string_view(kSpaces).size() == kSpaceBlock);

// The printed text is written through a pointer into the sink's block, which is taken in large
// steps: most pieces are a few bytes, and appending each to a string would check and
// update its size every time.
class Printer {
 public:
  Printer(PrintSink& sink, size_t used) : sink_(sink), largestNeed_(sink.largestNeed()) {
    size_t capacity = 0;
    begin_ = sink_.enlarge(used, 0, capacity);
    p_ = begin_ + used;
    end_ = begin_ + capacity;
  }
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;
  ~Printer() { sink_.finish(static_cast<size_t>(p_ - begin_)); }

  // The most that need may ask for.
  size_t largestNeed() const noexcept { return largestNeed_; }
  // Makes room for n more bytes; n is at most largestNeed().
  void need(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) grow(n);
  }
  // Writers that make their own room.
  void put(char c) {
    need(1);
    *p_++ = c;
  }
  void put(std::string_view text) {
    if (static_cast<size_t>(end_ - p_) < text.size()) {
      putAcross(text);
      return;
    }
    putUnchecked(text);
  }
  // Writers for room already made.
  void putUnchecked(char c) noexcept { *p_++ = c; }
  void putUnchecked(std::string_view text) noexcept {
    copyBytes(p_, text.data(), text.size());
    p_ += text.size();
  }
  // n spaces, with room made for kSpaceBlock more: whole blocks are stored, and the
  // last one may reach past the n.
  void putSpacesUnchecked(size_t n) noexcept {
    for (size_t i = 0; i < n; i += kSpaceBlock) std::memcpy(p_ + i, kSpaces, kSpaceBlock);
    p_ += n;
  }

 private:
  // A long text fills the block to its end before the sink grows: a sink of several
  // blocks then leaves no gap in the first ones, which are the cheaper ones.
  void putAcross(std::string_view text) {
    for (;;) {
      const auto fits = static_cast<size_t>(end_ - p_);
      if (text.size() <= fits) break;
      putUnchecked(text.substr(0, fits));
      text.remove_prefix(fits);
      grow(std::min(text.size(), largestNeed_));
    }
    putUnchecked(text);
  }
  void grow(size_t n) {
    auto used = static_cast<size_t>(p_ - begin_);
    size_t capacity = 0;
    begin_ = sink_.enlarge(used, n, capacity);
    p_ = begin_ + used;
    end_ = begin_ + capacity;
  }

  PrintSink& sink_;
  size_t largestNeed_;
  char* begin_ = nullptr;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

// Appends the printed form of n to out, as addImpl does to a string.
void addImpl(Printer& out, const XmlNode& n, int64_t indent, int64_t step, bool lineBreaks,
             bool afterText, CallSite site = {});
// The start tag of e with its attributes, closed by " />" when e has no children.
void putStartTag(Printer& out, const XmlElementObj& e, int64_t indent, bool lineBreaks,
                 bool afterText);
// Text and comment escaping (< > & " ' become entities), and attribute value escaping
// (< > & " become entities; ' stays).
void putEscapedText(Printer& out, std::string_view text);
void putEscapedAttribute(Printer& out, std::string_view text);
// The end tag of an element named name; mixed: it holds character data.
void putEndTag(Printer& out, const std::string& name, int64_t indent, bool lineBreaks, bool mixed);

}  // namespace pagelinks::detail
