#include "tree/printer.h"

#include <algorithm>
#include <cstring>

#include "base/scan.h"
#include "base/trace.h"

namespace pagelinks::detail {

void copyLong(char* to, const char* from, size_t n) noexcept { std::memcpy(to, from, n); }

namespace {

std::string_view entityFor(char c) noexcept {
  switch (c) {
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '&':
      return "&amp;";
    case '"':
      return "&quot;";
    default:
      return "&apos;";
  }
}

// The bytes that the printer replaces: text replaces the apostrophe too, attribute
// values keep it.
enum class Escaping { kAttribute, kText };

template <Escaping kEscaping>
const char* nextEscaped(const char* p, size_t n) noexcept {
  if constexpr (kEscaping == Escaping::kText) {
    return scan::firstOf<'<', '>', '&', '"', '\''>(p, n);
  } else {
    return scan::firstOf<'<', '>', '&', '"'>(p, n);
  }
}

// Copies runs of plain bytes in one piece; pages are mostly plain text, so the bytes to
// replace are looked for 16 at a time.
template <Escaping kEscaping>
void appendEscaped(Printer& out, std::string_view text) {
  const char* run = text.data();
  const char* const end = run + text.size();
  for (;;) {
    const char* p = nextEscaped<kEscaping>(run, static_cast<size_t>(end - run));
    out.put(std::string_view(run, static_cast<size_t>(p - run)));
    if (p == end) return;
    out.put(entityFor(*p));
    run = p + 1;
  }
}

// putTagStart for a sink that cannot hand out that much at once: a tag name or an indent
// longer than a block of a sink made of blocks.
[[gnu::noinline]] void putTagStartAcross(Printer& out, size_t spaces, bool lineBreaks,
                                         std::string_view start, std::string_view name) {
  if (lineBreaks) out.put('\n');
  for (size_t left = spaces; left > 0;) {
    const size_t n = std::min(left, kSpaceBlock);
    out.put(std::string_view(kSpaces, n));
    left -= n;
  }
  out.put(start);
  out.put(name);
  out.need(1);
}

// A line feed if lineBreaks, then indent spaces, then the tag's start ("<" or "</") and
// name, in room made once; room for the byte after them is made too.
[[gnu::always_inline]] inline void putTagStart(Printer& out, int64_t indent, bool lineBreaks,
                                               std::string_view start, std::string_view name) {
  const size_t spaces = indent > 0 ? static_cast<size_t>(indent) : 0;
  const size_t bytes = 1 + spaces + kSpaceBlock + start.size() + name.size() + 1;
  if (bytes > out.largestNeed()) [[unlikely]] {
    putTagStartAcross(out, spaces, lineBreaks, start, name);
    return;
  }
  out.need(bytes);
  if (lineBreaks) out.putUnchecked('\n');
  out.putSpacesUnchecked(spaces);
  out.putUnchecked(start);
  out.putUnchecked(name);
}

void addElement(Printer& out, const XmlElementObj& e, int64_t indent, int64_t step, bool lineBreaks,
                bool afterText);

}  // namespace

// The start tag stays out of line: the printer recurses once per element level, and its
// frame should hold only what it keeps across the children, so that the nesting limit is
// reached long before the stack's end.
[[gnu::noinline]] void putStartTag(Printer& out, const XmlElementObj& e, int64_t indent,
                                   bool lineBreaks, bool afterText) {
  const bool ownLine = indent > 0 && !afterText;
  putTagStart(out, ownLine ? indent : 0, ownLine && lineBreaks, "<", e.str());
  if (e.attr()) {
    for (const StringTableEntry& a : *e.attr()) {
      if (a.key.size() + 3 <= out.largestNeed()) [[likely]] {
        out.need(a.key.size() + 3);
        out.putUnchecked(' ');
        out.putUnchecked(a.key);
        out.putUnchecked("=\"");
      } else {
        out.put(' ');
        out.put(a.key);
        out.put("=\"");
      }
      appendEscaped<Escaping::kAttribute>(out, a.value);
      out.put('"');
    }
  }
  if (e.children().empty()) {
    out.put(" />");
  } else {
    out.put('>');
  }
}

void putEndTag(Printer& out, const std::string& name, int64_t indent, bool lineBreaks, bool mixed) {
  putTagStart(out, mixed ? 0 : indent, !mixed && lineBreaks, "</", name);
  out.putUnchecked('>');
}

namespace {

void addElement(Printer& out, const XmlElementObj& e, int64_t indent, int64_t step, bool lineBreaks,
                bool afterText) {
  putStartTag(out, e, indent, lineBreaks, afterText);
  if (e.children().empty()) return;
  const ChildLayout children = childLayout(e, indent, step, lineBreaks);
  forEachSibling(e.children().begin(), e.children().end(), false,
                 [&](const XmlNode* c, bool childAfterText) {
                   addImpl(out, *c, children.indent, step, children.lineBreaks, childAfterText);
                 });
  putEndTag(out, e.str(), indent, lineBreaks, children.mixed);
}

}  // namespace

void addImpl(Printer& out, const XmlNode& n, int64_t indent, int64_t step, bool lineBreaks,
             bool afterText, CallSite site) {
  if (!n) return;
  XmlNodeObj& obj = *n;
  switch (obj.k()) {
    case xnText:
      appendEscaped<Escaping::kText>(out, asCharacter(&obj)->view());
      break;
    case xnVerbatimText:
      out.put(asCharacter(&obj)->view());
      break;
    case xnComment:
      out.put("<!-- ");
      appendEscaped<Escaping::kText>(out, asCharacter(&obj)->view());
      out.put(" -->");
      break;
    case xnCData:
      out.put("<![CDATA[");
      out.put(asCharacter(&obj)->view());
      out.put("]]>");
      break;
    case xnEntity:
      out.put('&');
      out.put(asCharacter(&obj)->view());
      out.put(';');
      break;
    case xnElement: {
      // Recursive once per element level.
      PL_FUNC_AT(site);
      addElement(out, *asElement(&obj), indent, step, lineBreaks, afterText);
      break;
    }
  }
}

void putEscapedText(Printer& out, std::string_view text) {
  appendEscaped<Escaping::kText>(out, text);
}

void putEscapedAttribute(Printer& out, std::string_view text) {
  appendEscaped<Escaping::kAttribute>(out, text);
}

}  // namespace pagelinks::detail
