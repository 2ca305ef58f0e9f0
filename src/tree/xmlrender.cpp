#include "tree/xmlrender.h"

#include <algorithm>
#include <cstring>

#include "base/scan.h"
#include "base/trace.h"
#include "tree/xmlnodes.h"

namespace pagelinks {

namespace {

bool isTextKind(const XmlNode& n) noexcept {
  return n && (n->k() == xnText || n->k() == xnVerbatimText);
}

bool holdsCharacterData(const XmlElementObj& e) noexcept {
  for (const XmlNode& c : e.children) {
    if (c && (c->k() == xnText || c->k() == xnVerbatimText || c->k() == xnEntity)) return true;
  }
  return false;
}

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

// The printed text is written through a pointer into the string's own room, which is
// taken in large steps: most pieces are a few bytes, and appending each to the string
// would check and update its size every time. The string holds the room as its size
// while printing and is cut to what was written at the end.
class Printer {
 public:
  explicit Printer(std::string& out) : out_(out), used_(out.size()) {
    out_.resize(std::max(out_.capacity(), used_ + kMinRoom));
    start();
  }
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;
  ~Printer() { out_.resize(static_cast<size_t>(p_ - out_.data())); }

  // Makes room for n more bytes.
  void need(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) grow(n);
  }
  // Writers that make their own room.
  void put(char c) {
    need(1);
    *p_++ = c;
  }
  void put(std::string_view text) {
    need(text.size());
    putUnchecked(text);
  }
  // Writers for room already made.
  void putUnchecked(char c) noexcept { *p_++ = c; }
  void putUnchecked(std::string_view text) noexcept {
    std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }
  void fill(size_t n, char c) {
    need(n);
    std::memset(p_, c, n);
    p_ += n;
  }

 private:
  static constexpr size_t kMinRoom = 256;

  void start() noexcept {
    p_ = out_.data() + used_;
    end_ = out_.data() + out_.size();
  }

  void grow(size_t n) {
    used_ = static_cast<size_t>(p_ - out_.data());
    out_.resize(std::max(out_.size() * 2, used_ + n));
    start();
  }

  std::string& out_;
  size_t used_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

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

void putIndent(Printer& out, int64_t indent, bool lineBreaks) {
  if (lineBreaks) out.put('\n');
  if (indent > 0) out.fill(static_cast<size_t>(indent), ' ');
}

void addImpl(Printer& out, const XmlNode& n, int64_t indent, int64_t step, bool lineBreaks,
             bool afterText, CallSite site = {});

void addElement(Printer& out, const XmlElementObj& e, int64_t indent, int64_t step, bool lineBreaks,
                bool afterText) {
  if (indent > 0 && !afterText) putIndent(out, indent, lineBreaks);
  const bool mixed = holdsCharacterData(e);
  const bool childBreaks = lineBreaks && !mixed;
  const std::string& name = e.str();
  out.need(name.size() + 1);
  out.putUnchecked('<');
  out.putUnchecked(name);
  if (e.attr) {
    for (const StringTableEntry& a : *e.attr) {
      out.need(a.key.size() + 3);
      out.putUnchecked(' ');
      out.putUnchecked(a.key);
      out.putUnchecked("=\"");
      appendEscaped<Escaping::kAttribute>(out, a.value);
      out.put('"');
    }
  }
  if (e.children.empty()) {
    out.put(" />");
    return;
  }
  const int64_t childIndent = mixed ? indent : indent + step;
  out.put('>');
  bool previousWasText = false;
  for (const XmlNode& c : e.children) {
    addImpl(out, c, childIndent, step, childBreaks, previousWasText);
    previousWasText = isTextKind(c);
  }
  if (!mixed) putIndent(out, indent, lineBreaks);
  out.need(name.size() + 3);
  out.putUnchecked("</");
  out.putUnchecked(name);
  out.putUnchecked('>');
}

void addImpl(Printer& out, const XmlNode& n, int64_t indent, int64_t step, bool lineBreaks,
             bool afterText, CallSite site) {
  if (!n) return;
  XmlNodeObj& obj = *n;
  switch (obj.k()) {
    case xnText:
      appendEscaped<Escaping::kText>(out, obj.fText());
      break;
    case xnVerbatimText:
      out.put(obj.fText());
      break;
    case xnComment:
      out.put("<!-- ");
      appendEscaped<Escaping::kText>(out, obj.fText());
      out.put(" -->");
      break;
    case xnCData:
      out.put("<![CDATA[");
      out.put(obj.fText());
      out.put("]]>");
      break;
    case xnEntity:
      out.put('&');
      out.put(obj.fText());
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

}  // namespace

std::string render(const XmlNode& n, CallSite site) {
  PL_FUNC_AT(site);
  std::string result;
  {
    Printer out(result);
    addImpl(out, n, 0, 2, true, false);
  }
  return result;
}

std::string render(const XmlNode& n, size_t expectedSize, CallSite site) {
  PL_OP_AT("render", site);
  std::string result;
  result.reserve(expectedSize);
  {
    Printer out(result);
    addImpl(out, n, 0, 2, true, false);
  }
  return result;
}

void addImpl(std::string& result, const XmlNode& n, int64_t indent, int64_t step, bool lineBreaks,
             bool afterText, CallSite site) {
  Printer out(result);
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
  Printer out(result);
  appendEscaped<Escaping::kText>(out, text);
}

void addEscapedAttr(std::string& result, std::string_view text) {
  Printer out(result);
  appendEscaped<Escaping::kAttribute>(out, text);
}

}  // namespace pagelinks
