#include "tree/xmlrender.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Bytes that the two escaping tables replace: 1 in both, 2 in text only.
constexpr std::array<uint8_t, 256> kEscapeClass = [] {
  std::array<uint8_t, 256> t{};
  t['<'] = t['>'] = t['&'] = t['"'] = 1;
  t['\''] = 2;
  return t;
}();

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

// Copies runs of plain bytes in one piece; pages are mostly plain text, so the bytes to
// replace are looked for 16 at a time.
template <uint8_t kLowestEscaped>
void appendEscaped(Printer& out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i quot = _mm_set1_epi8('"');
  const __m128i apos = _mm_set1_epi8('\'');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)),
                               _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, quot)));
    if constexpr (kLowestEscaped >= 2) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, apos));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask == 0) {
      p += 16;
      continue;
    }
    p += __builtin_ctz(mask);
    out.put(std::string_view(run, static_cast<size_t>(p - run)));
    out.put(entityFor(*p));
    run = ++p;
  }
#endif
  for (; p != end; ++p) {
    const uint8_t cls = kEscapeClass[static_cast<uint8_t>(*p)];
    if (cls == 0 || cls > kLowestEscaped) continue;
    out.put(std::string_view(run, static_cast<size_t>(p - run)));
    out.put(entityFor(*p));
    run = p + 1;
  }
  out.put(std::string_view(run, static_cast<size_t>(end - run)));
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
      appendEscaped<1>(out, a.value);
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
      appendEscaped<2>(out, obj.fText());
      break;
    case xnVerbatimText:
      out.put(obj.fText());
      break;
    case xnComment:
      out.put("<!-- ");
      appendEscaped<2>(out, obj.fText());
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
  appendEscaped<2>(out, text);
}

void addEscapedAttr(std::string& result, std::string_view text) {
  Printer out(result);
  appendEscaped<1>(out, text);
}

}  // namespace pagelinks
