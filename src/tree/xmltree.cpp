#include "tree/xmltree.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/ascii.h"
#include "base/error.h"
#include "base/pagememory.h"
#include "base/trace.h"
#include "tree/xmlnodes.h"

namespace pagelinks {

ChildList::Block* ChildList::newBlock(size_t capacity, NodeArena* arena, bool& inArena) {
  if (capacity > UINT32_MAX) {
    PL_OP("add");
    raise(OverflowError("too many children"));
  }
  const size_t bytes = sizeof(Block) + capacity * sizeof(XmlNode);
  Block* b = nullptr;
  inArena = false;
  if (arena != nullptr) {
    b = static_cast<Block*>(arena->allocate(bytes));
    inArena = b != nullptr;
  }
  if (b == nullptr) {
    b = static_cast<Block*>(std::malloc(bytes));
    if (b == nullptr) throw std::bad_alloc();
    // Too large for the arena: heap memory, faulted in by the copy that fills it.
    adviseHugePages(b, bytes);
  }
  b->count = 0;
  b->capacity = static_cast<uint32_t>(capacity);
  return b;
}

// A block too large for the arena is moved from a list about as large, the reader's list
// of open children: its pages go back as the move passes them, so that both are not held
// whole at once, and the list takes fresh pages where it grows again.
void ChildList::moveGivingBack(XmlNode* to, std::span<XmlNode> from) noexcept {
  constexpr size_t kStep = 8192;  // children moved between two givings back
  const uintptr_t page = pageSize();
  // Only whole pages from within from: the pages at its ends hold other bytes too.
  uintptr_t givenUpTo = (reinterpret_cast<uintptr_t>(from.data()) + page - 1) & ~(page - 1);
  for (size_t i = 0; i < from.size(); i += kStep) {
    const size_t end = std::min(from.size(), i + kStep);
    for (size_t j = i; j < end; ++j) new (to + j) XmlNode(std::move(from[j]));
    const uintptr_t movedTo = reinterpret_cast<uintptr_t>(from.data() + end) & ~(page - 1);
    if (movedTo > givenUpTo) {
      discardPages(reinterpret_cast<void*>(givenUpTo), movedTo - givenUpTo);
      givenUpTo = movedTo;
    }
  }
}

ChildList::Block* ChildList::grownBlock(Block* b, size_t capacity) {
  if (capacity > UINT32_MAX) {
    PL_OP("add");
    raise(OverflowError("too many children"));
  }
  const size_t bytes = sizeof(Block) + capacity * sizeof(XmlNode);
  // The children are single pointers, moved as bytes like any relocation.
  auto* grown = static_cast<Block*>(std::realloc(static_cast<void*>(b), bytes));
  if (grown == nullptr) throw std::bad_alloc();
  adviseHugePages(grown, bytes);
  grown->capacity = static_cast<uint32_t>(capacity);
  return grown;
}

namespace {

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

bool tagMatches(std::string_view candidate, std::string_view wanted, bool caseInsensitive) {
  if (candidate == wanted) return true;
  return caseInsensitive && equalsIgnoreCase(candidate, wanted);
}

// One level of the search. Recursive once per element level; the operation record keeps
// deep pages under the nesting limit.
void findBelow(const XmlElementObj& e, std::string_view wanted, FoundVisitor visitor, void* context,
               bool caseInsensitive, CallSite site = {}) {
  PL_OP_AT("findAll", site);
  for (const XmlNode& c : e.children()) {
    if (!c || c->k() != xnElement) continue;
    const XmlElementObj& ce = *asElement(c.get());
    if (tagMatches(ce.str(), wanted, caseInsensitive)) visitor(context, c);
    if (!ce.children().empty()) findBelow(ce, wanted, visitor, context, caseInsensitive);
  }
}

}  // namespace

std::string_view kindName(XmlNodeKind k) noexcept {
  return k < std::size(kKindNames) ? kKindNames[k] : std::string_view("?");
}

// ---------------------------------------------------------------------------------------
// Node object

std::string_view XmlNodeObj::fText() {
  if (k() == xnElement) fieldNotAccessible("fText", k());
  return asCharacter(this)->view();
}

const std::string& XmlNodeObj::fTag() {
  if (k() != xnElement) fieldNotAccessible("fTag", k());
  return asElement(this)->str();
}

std::span<XmlNode> XmlNodeObj::s() {
  if (k() != xnElement) fieldNotAccessible("s", k());
  ChildList* c = asElement(this)->releasedChildren();
  if (c == nullptr) return {};
  return {c->begin(), c->size()};
}

StringTable& XmlNodeObj::fAttr() {
  if (k() != xnElement) fieldNotAccessible("fAttr", k());
  return asElement(this)->changeAttr();
}

const StringTable& XmlNodeObj::fAttr() const {
  if (k() != xnElement) fieldNotAccessible("fAttr", k());
  return asElement(const_cast<XmlNodeObj*>(this))->attr();
}

constinit const ChildList XmlElementObj::kNoChildren;
constinit const StringTable XmlElementObj::kNoTable;

XmlElementObj::Extension* XmlElementObj::extend() {
  if (extended_) return extension();
  // Only arena elements lack a slot, and the arena keeps words aside for them.
  int64_t& word = NodeArena::asideWord(reinterpret_cast<const char*>(this) + 1);
  auto* x = new Extension();
  word = reinterpret_cast<int64_t>(x);
  extended_ = true;
  return x;
}

void XmlElementObj::destroy(XmlElementObj* e) noexcept {
  if (e->extended_) delete e->extension();
  if (e->childSlot_) e->childSlot()->~ChildList();
  if (e->attrSlot_) e->attrSlot()->~StringTable();
  if (e->ownsString_) e->behind<std::string>()->~basic_string();
  const bool inArena = e->inArena_;
  e->~XmlElementObj();
  giveNodeMemory(e, inArena);
}

// An element's children are taken out of it before it goes: an only child is freed next
// in the same loop, so a chain of only children needs no list; a block of several waits
// on a list threaded through its own last slot, which is read out first. The last slot
// of a waiting block holds the next block and, in its low bit, whether the block is arena
// memory. A character child whose count reaches zero holds nothing to release, so it goes
// at once. A child held by nothing else is not counted down first, as it is freed right
// away; teardown is mostly waiting on each child's first read, and every write it saves
// is memory not written back.
void ChildList::freeTree(XmlNodeObj* n) noexcept {
  Block* pending = nullptr;
  // The node to free after a child held elsewhere lost one reference: none.
  auto unheld = [](XmlNodeObj* c) noexcept -> XmlNodeObj* {
    if (c == nullptr || c->refs_ == 1) return c;
    --c->refs_;
    return nullptr;
  };
  auto freeChain = [&pending, &unheld](XmlNodeObj* c) noexcept {
    while (c != nullptr) {
      if (c->k() != xnElement) {
        XmlCharacterObj::destroy(asCharacter(c));
        return;
      }
      XmlElementObj* e = asElement(c);
      XmlNodeObj* next = nullptr;
      if (ChildList* list = e->releasedChildren(); list != nullptr && !list->empty()) {
        if (list->isBlock()) {
          Block* b = list->block();
          XmlNode* last = b->items() + (b->count - 1);
          next = last->get();
          const uintptr_t link =
              reinterpret_cast<uintptr_t>(pending) | (list->blockInArena() ? 1U : 0U);
          std::memcpy(static_cast<void*>(last), &link, sizeof link);
          pending = b;
        } else {
          next = list->one()->get();
        }
        list->setWord(0);
      }
      XmlElementObj::destroy(e);
      c = unheld(next);
    }
  };
  freeChain(n);
  while (pending != nullptr) {
    Block* b = pending;
    XmlNode* items = b->items();
    const uint32_t rest = b->count - 1;
    uintptr_t link = 0;
    std::memcpy(&link, static_cast<const void*>(items + rest), sizeof link);
    pending = reinterpret_cast<Block*>(link & ~uintptr_t{1});
    for (uint32_t i = 0; i < rest; ++i) freeChain(unheld(items[i].get()));
    giveBlock(b, (link & 1U) != 0);
  }
}

void refRelease(XmlNodeObj* n) noexcept {
  if (--n->refs_ != 0) return;
  ChildList::freeTree(n);
}

int64_t* XmlNodeObj::asideClientData() const {
  if (inArena_) return &NodeArena::asideWord(this);
  return const_cast<int64_t*>(reinterpret_cast<const int64_t*>(this) - 1);
}

void XmlNodeObj::setClientData(int64_t value) {
  // A word aside that a small value replaces is left as it is: it is read only while the
  // head says it holds the value.
  if (value >= 0 && value < kClientDataAside) {
    smallClientData_ = static_cast<uint8_t>(value);
    return;
  }
  *asideClientData() = value;
  smallClientData_ = kClientDataAside;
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

XmlNode newElementIn(NodeArena& arena, std::string tag) {
  return XmlNode(XmlElementObj::owning(std::move(tag), &arena));
}

XmlNode newElementSharingTagIn(NodeArena& arena, const std::string& tag) {
  return XmlNode(XmlElementObj::sharing(tag, &arena));
}

XmlNode newCharacterNodeCopyIn(NodeArena& arena, XmlNodeKind kind, std::string_view text) {
  requireCharacterKind(kind);
  return XmlNode(XmlCharacterObj::copying(kind, text, &arena));
}

XmlNode newReadElementIn(NodeArena& arena, uint16_t tagNumber, std::string&& ownTag,
                         std::span<XmlNode> children, StringTable table, int64_t clientData) {
  XmlNode n = readElementIn(arena, tagNumber, std::move(ownTag), children, std::move(table), 0);
  n->setClientData(clientData);
  return n;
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
  return static_cast<int64_t>(asElement(n.get())->children().size());
}

const XmlNode& child(const XmlNode& n, int64_t i) {
  const ChildList& s = requireElement(n).children();
  if (i < 0 || i >= static_cast<int64_t>(s.size())) {
    indexOutOfRange(i, 0, static_cast<int64_t>(s.size()) - 1);
  }
  return s[static_cast<size_t>(i)];
}

std::span<const XmlNode> children(const XmlNode& n) {
  const ChildList& c = requireElement(n).children();
  return {c.begin(), c.size()};
}

const std::string& tag(const XmlNode& n) { return requireElement(n).fTag(); }

std::string_view text(const XmlNode& n) {
  if (!n) notAnElement("n != nil", n, __FILE__, __LINE__);
  return n->fText();
}

StringTable attrs(const XmlNode& n) { return requireElement(n).attr(); }

void setAttrs(const XmlNode& n, StringTable table) {
  XmlElementObj& e = requireElement(n);
  // No room is made for no table.
  if (!table && !e.attr()) return;
  e.changeAttr() = std::move(table);
}

void add(const XmlNode& father, XmlNode son) {
  requireElement(father, "father.k == xnElement").changeChildren().push_back(std::move(son));
}

void setChildren(const XmlNode& n, std::span<XmlNode> children) {
  XmlElementObj& e = requireElement(n);
  if (children.empty() && e.children().empty()) return;
  e.changeChildren().assign(children);
}

void setChildrenIn(NodeArena& arena, const XmlNode& n, std::span<XmlNode> children) {
  XmlElementObj& e = requireElement(n);
  if (children.empty() && e.children().empty()) return;
  e.changeChildren().assign(children, &arena);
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

std::vector<XmlNode> findAll(const XmlNode& n, std::string_view tag, bool caseInsensitive,
                             CallSite site) {
  std::vector<XmlNode> result;
  findAll(n, tag, result, caseInsensitive, site);
  return result;
}

void findAll(const XmlNode& n, std::string_view tag, std::vector<XmlNode>& result,
             bool caseInsensitive, CallSite site) {
  forEachFound(
      n, tag, [&result](const XmlNode& found) { result.push_back(found); }, caseInsensitive, site);
}

void forEachFound(const XmlNode& n, std::string_view tag, FoundVisitor visitor, void* context,
                  bool caseInsensitive, CallSite site) {
  // A character node (the whole tree of a page holding one text or comment) has no
  // elements below it.
  if (!n || n->k() != xnElement) return;
  findBelow(*asElement(n.get()), tag, visitor, context, caseInsensitive, site);
}

}  // namespace pagelinks
