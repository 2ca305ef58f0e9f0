#include "tree/xmltree.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "driver/report.h"

namespace pagelinks {

// The children of an element in one word: none, an only child held in place, or a block
// holding their count, its room and the children themselves. The block grows by doubling
// while children are added one by one and is of the right size when they are set all at
// once. Eight bytes in the element, against 24 for a vector and a block of its own for
// every element with children.
class ChildList {
 public:
  ChildList() noexcept { slot_.many = nullptr; }
  ChildList(const ChildList&) = delete;
  ChildList& operator=(const ChildList&) = delete;
  ~ChildList() { clear(); }

  XmlNode* begin() noexcept { return isBlock() ? block()->items() : &slot_.one; }
  XmlNode* end() noexcept { return begin() + size(); }
  const XmlNode* begin() const noexcept { return isBlock() ? block()->items() : &slot_.one; }
  const XmlNode* end() const noexcept { return begin() + size(); }
  size_t size() const noexcept {
    const uintptr_t w = word();
    return (w & kBlockTag) != 0 ? block()->count : (w != 0 ? 1 : 0);
  }
  bool empty() const noexcept { return word() == 0; }
  const XmlNode& operator[](size_t i) const noexcept { return begin()[i]; }

  void push_back(XmlNode&& son) {
    if (isBlock()) {
      if (block()->count == block()->capacity) {
        reallocate(static_cast<size_t>(block()->capacity) * 2);
      }
    } else if (empty() && son) {
      new (&slot_.one) XmlNode(std::move(son));
      return;
    } else {
      // A second child, or an absent one: an absent only child could not be told from
      // no child in one word.
      reallocate(2);
    }
    Block* b = block();
    new (b->items() + b->count) XmlNode(std::move(son));
    ++b->count;
  }

  // Replaces the children with those of from, moved out of it.
  void assign(std::span<XmlNode> from) {
    clear();
    if (from.empty()) return;
    if (from.size() == 1 && from[0]) {
      push_back(std::move(from[0]));
      return;
    }
    Block* b = newBlock(from.size());
    for (size_t i = 0; i < from.size(); ++i) new (b->items() + i) XmlNode(std::move(from[i]));
    b->count = static_cast<uint32_t>(from.size());
    setBlock(b);
  }

  void clear() noexcept {
    if (isBlock()) {
      Block* b = block();
      for (XmlNode& c : *this) c.~XmlNode();
      ::operator delete(b);
    } else if (!empty()) {
      slot_.one.~XmlNode();
    }
    slot_.many = nullptr;
  }

 private:
  struct Block {
    uint32_t count;
    uint32_t capacity;
    XmlNode* items() noexcept { return reinterpret_cast<XmlNode*>(this + 1); }
  };
  static_assert(sizeof(Block) == 8 && alignof(XmlNode) <= 8);
  static constexpr uintptr_t kBlockTag = 1;  // blocks and nodes are at least 8-aligned

  // The word as stored, whichever of the two it holds.
  uintptr_t word() const noexcept {
    uintptr_t w;
    std::memcpy(&w, &slot_, sizeof w);
    return w;
  }
  bool isBlock() const noexcept { return (word() & kBlockTag) != 0; }
  Block* block() const noexcept { return reinterpret_cast<Block*>(word() & ~kBlockTag); }
  void setBlock(Block* b) noexcept {
    slot_.many = reinterpret_cast<Block*>(reinterpret_cast<uintptr_t>(b) | kBlockTag);
  }

  static Block* newBlock(size_t capacity) {
    if (capacity > UINT32_MAX) {
      PL_OP("add");
      raise(OverflowError("too many children"));
    }
    auto* b = static_cast<Block*>(::operator new(sizeof(Block) + capacity * sizeof(XmlNode)));
    b->count = 0;
    b->capacity = static_cast<uint32_t>(capacity);
    return b;
  }

  void reallocate(size_t capacity) {
    const size_t n = size();
    Block* b = newBlock(capacity);
    XmlNode* from = begin();
    for (size_t i = 0; i < n; ++i) {
      new (b->items() + i) XmlNode(std::move(from[i]));
      from[i].~XmlNode();
    }
    b->count = static_cast<uint32_t>(n);
    if (isBlock()) ::operator delete(block());
    setBlock(b);
  }

  union Slot {
    Slot() noexcept {}
    ~Slot() {}
    XmlNode one;  // an only child, never null
    Block* many;  // tagged with kBlockTag, or null for no children
  } slot_;
};

static_assert(sizeof(ChildList) == 8);

// Elements extend the node object with their tag, children and attribute table, so that
// the far more numerous character nodes do not pay for them. The tag is a string shared
// with the caller (the reader's names of known tags, which outlive every tree), or one of
// the element's own, kept in the same block behind it.
class XmlElementObj : public XmlNodeObj {
 public:
  static XmlElementObj* sharing(const std::string& tag) {
    return new (::operator new(sizeof(XmlElementObj))) XmlElementObj(&tag);
  }

  static XmlElementObj* owning(std::string&& tag) {
    void* block = ::operator new(sizeof(XmlElementObj) + sizeof(std::string));
    auto* own = new (static_cast<char*>(block) + sizeof(XmlElementObj)) std::string(std::move(tag));
    auto* e = new (block) XmlElementObj(own);
    e->ownsString_ = true;
    return e;
  }

  static void destroy(XmlElementObj* e) noexcept {
    if (e->ownsString_) const_cast<std::string*>(e->tag_)->~basic_string();
    e->~XmlElementObj();
    ::operator delete(e);
  }

  const std::string& str() const noexcept { return *tag_; }

  ChildList children;
  StringTable attr;

 private:
  explicit XmlElementObj(const std::string* tag) noexcept : XmlNodeObj(xnElement), tag_(tag) {}
  ~XmlElementObj() = default;

  const std::string* tag_;
};

static_assert(sizeof(XmlElementObj) == 40 && alignof(std::string) <= alignof(XmlElementObj));

// A character node is one block: this head, then either the text's bytes or, for a long
// text handed over whole or one too long for the head's length field, the string that
// holds them.
class XmlCharacterObj : public XmlNodeObj {
 public:
  // A text at least this long, handed over as a string, is kept in that string.
  static constexpr size_t kKeepStringFrom = 4096;

  static XmlCharacterObj* copying(XmlNodeKind k, std::string_view text) {
    if (text.size() > kMaxInline) return keeping(k, std::string(text));
    void* block = ::operator new(sizeof(XmlCharacterObj) + text.size());
    auto* c = new (block) XmlCharacterObj(k);
    c->inlineLength_ = static_cast<uint16_t>(text.size());
    if (!text.empty()) std::memcpy(c->bytes(), text.data(), text.size());
    return c;
  }

  static XmlCharacterObj* keeping(XmlNodeKind k, std::string&& text) {
    void* block = ::operator new(sizeof(XmlCharacterObj) + sizeof(std::string));
    auto* c = new (block) XmlCharacterObj(k);
    new (c->bytes()) std::string(std::move(text));
    c->ownsString_ = true;
    return c;
  }

  static void destroy(XmlCharacterObj* c) noexcept {
    if (c->ownsString_) c->string()->~basic_string();
    c->~XmlCharacterObj();
    ::operator delete(c);
  }

  std::string_view view() noexcept {
    if (ownsString_) return *string();
    return {bytes(), inlineLength_};
  }

 private:
  static constexpr size_t kMaxInline = UINT16_MAX;

  explicit XmlCharacterObj(XmlNodeKind k) noexcept : XmlNodeObj(k) {}
  ~XmlCharacterObj() = default;

  char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
  std::string* string() noexcept { return std::launder(reinterpret_cast<std::string*>(this + 1)); }
};

static_assert(sizeof(XmlCharacterObj) == 16 && alignof(std::string) <= alignof(XmlCharacterObj));

namespace {

XmlElementObj* asElement(XmlNodeObj* n) noexcept { return static_cast<XmlElementObj*>(n); }

XmlCharacterObj* asCharacter(XmlNodeObj* n) noexcept { return static_cast<XmlCharacterObj*>(n); }

constexpr std::string_view kKindNames[] = {"xnText",  "xnVerbatimText", "xnElement",
                                           "xnCData", "xnEntity",       "xnComment"};

[[noreturn]] void fieldNotAccessible(std::string_view field, XmlNodeKind k) {
  PL_OP("fieldAccess");
  std::string message = "field '";
  message += field;
  message += "' is not accessible for type 'XmlNodeObj' using 'k = ";
  message += kindName(k);
  message += "'";
  raise(AssertionError(std::move(message)));
}

[[noreturn]] void notAnElement(const char* condition, const XmlNode& n, const char* file,
                               int line) {
  std::string detail = "Got ";
  detail += n ? kindName(n->k()) : std::string_view("nil");
  assertionFailed(condition, detail, file, line);
}

// The element behind n, after the precondition check of the element accessors.
XmlElementObj& requireElement(const XmlNode& n, const char* condition = "n.k == xnElement",
                              const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (!n || n->k() != xnElement) notAnElement(condition, n, file, line);
  return *asElement(n.get());
}

bool isTextKind(const XmlNode& n) noexcept {
  return n && (n->k() == xnText || n->k() == xnVerbatimText);
}

char lowerAscii(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool tagMatches(std::string_view candidate, std::string_view wanted, bool caseInsensitive) {
  if (candidate == wanted) return true;
  if (!caseInsensitive || candidate.size() != wanted.size()) return false;
  for (size_t i = 0; i < candidate.size(); ++i) {
    if (lowerAscii(candidate[i]) != lowerAscii(wanted[i])) return false;
  }
  return true;
}

// One level of the search. Recursive once per element level; the operation record keeps
// deep pages under the nesting limit.
void findBelow(const XmlElementObj& e, std::string_view wanted, std::vector<XmlNode>& result,
               bool caseInsensitive) {
  PL_OP("findAll");
  for (const XmlNode& c : e.children) {
    if (!c || c->k() != xnElement) continue;
    const XmlElementObj& ce = *asElement(c.get());
    if (tagMatches(ce.str(), wanted, caseInsensitive)) result.push_back(c);
    if (!ce.children.empty()) findBelow(ce, wanted, result, caseInsensitive);
  }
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
             bool afterText);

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
             bool afterText) {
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
      PL_FUNC();
      addElement(out, *asElement(&obj), indent, step, lineBreaks, afterText);
      break;
    }
  }
}

}  // namespace

std::string_view kindName(XmlNodeKind k) noexcept {
  return k < std::size(kKindNames) ? kKindNames[k] : std::string_view("?");
}

// ---------------------------------------------------------------------------------------
// Node object

std::string_view XmlNodeObj::fText() {
  if (k_ == xnElement) fieldNotAccessible("fText", k_);
  return asCharacter(this)->view();
}

const std::string& XmlNodeObj::fTag() {
  if (k_ != xnElement) fieldNotAccessible("fTag", k_);
  return asElement(this)->str();
}

std::span<XmlNode> XmlNodeObj::s() {
  if (k_ != xnElement) fieldNotAccessible("s", k_);
  ChildList& c = asElement(this)->children;
  return {c.begin(), c.size()};
}

StringTable& XmlNodeObj::fAttr() {
  if (k_ != xnElement) fieldNotAccessible("fAttr", k_);
  return asElement(this)->attr;
}

// Frees iteratively: a node whose count reaches zero is pushed on a list threaded through
// the client-data field (no longer needed), and its children are released from there.
void refRelease(XmlNodeObj* n) noexcept {
  if (--n->refs_ != 0) return;
  n->clientData_ = 0;
  XmlNodeObj* pending = n;
  while (pending != nullptr) {
    XmlNodeObj* cur = pending;
    pending = reinterpret_cast<XmlNodeObj*>(cur->clientData_);
    if (cur->k_ != xnElement) {
      XmlCharacterObj::destroy(asCharacter(cur));
      continue;
    }
    XmlElementObj* e = asElement(cur);
    for (XmlNode& c : e->children) {
      XmlNodeObj* cp = c.detach();
      if (cp != nullptr && --cp->refs_ == 0) {
        cp->clientData_ = reinterpret_cast<int64_t>(pending);
        pending = cp;
      }
    }
    XmlElementObj::destroy(e);
  }
}

const XmlNode& XmlNode::operator[](int64_t i) const { return child(*this, i); }

// ---------------------------------------------------------------------------------------
// Constructors

XmlNode newXmlNode(XmlNodeKind kind) {
  if (kind == xnElement) return XmlNode(XmlElementObj::owning(std::string()));
  return XmlNode(XmlCharacterObj::copying(kind, {}));
}

namespace {

void requireCharacterKind(XmlNodeKind kind) {
  if (kind == xnElement) {
    PL_OP("newCharacterNode");
    assertionFailed("kind != xnElement", "Got xnElement");
  }
}

}  // namespace

XmlNode newCharacterNode(XmlNodeKind kind, std::string text) {
  requireCharacterKind(kind);
  if (text.size() >= XmlCharacterObj::kKeepStringFrom) {
    return XmlNode(XmlCharacterObj::keeping(kind, std::move(text)));
  }
  return XmlNode(XmlCharacterObj::copying(kind, text));
}

XmlNode newCharacterNodeCopy(XmlNodeKind kind, std::string_view text) {
  requireCharacterKind(kind);
  return XmlNode(XmlCharacterObj::copying(kind, text));
}

XmlNode newElement(std::string tag) { return XmlNode(XmlElementObj::owning(std::move(tag))); }

XmlNode newElementSharingTag(const std::string& tag) {
  return XmlNode(XmlElementObj::sharing(tag));
}

XmlNode newText(std::string text) { return newCharacterNode(xnText, std::move(text)); }

XmlNode newComment(std::string text) { return newCharacterNode(xnComment, std::move(text)); }

XmlNode newCData(std::string text) { return newCharacterNode(xnCData, std::move(text)); }

// ---------------------------------------------------------------------------------------
// Accessors

XmlNodeKind kind(const XmlNode& n) {
  if (!n) notAnElement("n != nil", n, __FILE__, __LINE__);
  return n->k();
}

int64_t len(const XmlNode& n) {
  if (!n || n->k() != xnElement) return 0;
  return static_cast<int64_t>(asElement(n.get())->children.size());
}

const XmlNode& child(const XmlNode& n, int64_t i) {
  const ChildList& s = requireElement(n).children;
  if (i < 0 || i >= static_cast<int64_t>(s.size())) {
    indexOutOfRange(i, 0, static_cast<int64_t>(s.size()) - 1);
  }
  return s[static_cast<size_t>(i)];
}

std::span<const XmlNode> children(const XmlNode& n) {
  const ChildList& c = requireElement(n).children;
  return {c.begin(), c.size()};
}

const std::string& tag(const XmlNode& n) { return requireElement(n).fTag(); }

std::string_view text(const XmlNode& n) {
  if (!n) notAnElement("n != nil", n, __FILE__, __LINE__);
  return n->fText();
}

StringTable attrs(const XmlNode& n) { return requireElement(n).attr; }

void setAttrs(const XmlNode& n, StringTable table) { requireElement(n).attr = std::move(table); }

void add(const XmlNode& father, XmlNode son) {
  requireElement(father, "father.k == xnElement").children.push_back(std::move(son));
}

void setChildren(const XmlNode& n, std::span<XmlNode> children) {
  requireElement(n).children.assign(children);
}

int64_t clientData(const XmlNode& n) {
  if (!n) notAnElement("n != nil", n, __FILE__, __LINE__);
  return n->clientData();
}

void setClientData(const XmlNode& n, int64_t value) {
  if (!n) notAnElement("n != nil", n, __FILE__, __LINE__);
  n->setClientData(value);
}

// ---------------------------------------------------------------------------------------
// Search

std::vector<XmlNode> findAll(const XmlNode& n, std::string_view tag, bool caseInsensitive) {
  std::vector<XmlNode> result;
  findAll(n, tag, result, caseInsensitive);
  return result;
}

void findAll(const XmlNode& n, std::string_view tag, std::vector<XmlNode>& result,
             bool caseInsensitive) {
  // A character node (the whole tree of a page holding one text or comment) has no
  // elements below it.
  if (!n || n->k() != xnElement) return;
  findBelow(*asElement(n.get()), tag, result, caseInsensitive);
}

// ---------------------------------------------------------------------------------------
// Rendering

std::string render(const XmlNode& n) {
  PL_FUNC();
  std::string result;
  {
    Printer out(result);
    addImpl(out, n, 0, 2, true, false);
  }
  return result;
}

std::string render(const XmlNode& n, size_t expectedSize) {
  PL_OP("render");
  std::string result;
  result.reserve(expectedSize);
  {
    Printer out(result);
    addImpl(out, n, 0, 2, true, false);
  }
  return result;
}

void addImpl(std::string& result, const XmlNode& n, int64_t indent, int64_t step, bool lineBreaks,
             bool afterText) {
  Printer out(result);
  addImpl(out, n, indent, step, lineBreaks, afterText);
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
