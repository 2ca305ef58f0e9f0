#include "tree/xmlrender.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "base/pagememory.h"
#include "base/scan.h"
#include "base/trace.h"
#include "tree/mappedsink.h"
#include "tree/printer.h"
#include "tree/xmlnodes.h"

namespace pagelinks {

namespace {

using detail::addImpl;
using detail::holdsCharacterData;
using detail::kRenderStep;
using detail::Printer;
using detail::PrintSink;

// A std::string as the sink. The string holds the bytes handed out as its size while printing and
// is cut to what was written at the end.
class StringSink final : public PrintSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  char* enlarge(size_t& used, size_t needed, size_t& capacity) override {
    // The first block is what the string already holds; later ones double it.
    out_.resize(started_ ? std::max(out_.size() * 2, used + needed)
                         : std::max(out_.capacity(), used + std::max(needed, kMinCapacity)));
    started_ = true;
    capacity = out_.size();
    return out_.data();
  }
  void finish(size_t used) noexcept override { out_.resize(used); }

 private:
  static constexpr size_t kMinCapacity = 256;
  std::string& out_;
  bool started_ = false;
};

}  // namespace

namespace detail {

char* MappedSink::enlarge(size_t& used, size_t needed, size_t& capacity) {
  MappedBlock& block = text_.block_;
  const size_t wanted =
      !block ? std::max(expected_, used + needed) : std::max(block.size() * 2, used + needed);
  const size_t size = std::max<size_t>(wanted, 1);
  if (!block) {
    block = MappedBlock::map(size);
    if (!block) throw std::bad_alloc();
  } else if (!block.resize(size)) {
    throw std::bad_alloc();
  }
  if (block.size() >= kHugePageSize) block.adviseHugePages();
  capacity = block.size();
  return block.data();
}

// A RenderedOverString as the sink: the string's buffer first, then a MappedSink. A
// piece that does not fit in what is left of the string goes whole to the mapped block,
// so the string's part may end a few bytes short of its capacity.
class StringThenMappedSink final : public PrintSink {
 public:
  StringThenMappedSink(RenderedOverString& text, std::string room, size_t restGuess)
      : text_(text), rest_(text.rest_, restGuess) {
    text_.room_ = std::move(room);
  }
  char* enlarge(size_t& used, size_t needed, size_t& capacity) override {
    std::string& room = text_.room_;
    if (!inRest_) {
      if (!started_) {
        started_ = true;
        // Writing is allowed up to the size only. A counted body's size is its capacity
        // already, so this fills nothing; other strings have their slack cleared once.
        room.resize(room.capacity());
        if (room.size() - used >= needed) {
          capacity = room.size();
          return room.data();
        }
      }
      text_.used_ = used;
      inRest_ = true;
      used = 0;
    }
    return rest_.enlarge(used, needed, capacity);
  }
  void finish(size_t used) noexcept override {
    if (inRest_) {
      rest_.finish(used);
    } else {
      text_.used_ = used;
    }
  }

 private:
  RenderedOverString& text_;
  MappedSink rest_;
  bool started_ = false;
  bool inRest_ = false;
};

}  // namespace detail

RenderedText::RenderedText(RenderedText&& other) noexcept
    : block_(std::move(other.block_)), size_(std::exchange(other.size_, 0)) {}

RenderedText& RenderedText::operator=(RenderedText&& other) noexcept {
  if (this != &other) {
    block_ = std::move(other.block_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

std::string render(const XmlNode& n, CallSite site) {
  PL_FUNC_AT(site);
  std::string result;
  {
    StringSink sink(result);
    Printer out(sink, 0);
    addImpl(out, n, 0, kRenderStep, true, false);
  }
  return result;
}

RenderedOverString renderOver(const XmlNode& n, std::string room, size_t restGuess, CallSite site) {
  PL_OP_AT("render", site);
  RenderedOverString result;
  {
    detail::StringThenMappedSink into(result, std::move(room), restGuess);
    Printer out(into, 0);
    addImpl(out, n, 0, kRenderStep, true, false);
  }
  return result;
}

void addImpl(std::string& result, const XmlNode& n, int64_t indent, int64_t step, bool lineBreaks,
             bool afterText, CallSite site) {
  StringSink sink(result);
  Printer out(sink, result.size());
  addImpl(out, n, indent, step, lineBreaks, afterText, site);
}

void addIndent(std::string& result, int64_t indent, bool lineBreaks) {
  if (lineBreaks) result += '\n';
  if (indent > 0) result.append(static_cast<size_t>(indent), ' ');
}

bool noWhitespace(const XmlNode& n) {
  if (!n || n->k() != xnElement) return false;
  return holdsCharacterData(*asElement(n.get()));
}

void addEscaped(std::string& result, std::string_view text) {
  StringSink sink(result);
  Printer out(sink, result.size());
  detail::putEscapedText(out, text);
}

void addEscapedAttr(std::string& result, std::string_view text) {
  StringSink sink(result);
  Printer out(sink, result.size());
  detail::putEscapedAttribute(out, text);
}

}  // namespace pagelinks
