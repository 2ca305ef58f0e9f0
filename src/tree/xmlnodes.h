// The node objects behind XmlNode: the element's child list and the layouts of element
// and character nodes. Only the tree, its printer and the reader's inline ways of making
// nodes see them; everyone else goes through the handle and the accessors of xmltree.h.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "base/shortcopy.h"
#include "tree/nodearena.h"
#include "tree/strtabs.h"
#include "tree/xmltree.h"

namespace pagelinks {

// The children of an element in one word: none, an only child held in place, or a block
// holding their count, its capacity and the children themselves. The block grows by doubling
// while children are added one by one and is of the right size when they are set all at
// once. Eight bytes in the element, against 24 for a vector and a block of its own for
// every element with children. A block set all at once may be memory of the reader's arena;
// a second tag bit in the word says so.
class ChildList {
 public:
  constexpr ChildList() noexcept : slot_{} {}
  ChildList(const ChildList&) = delete;
  ChildList& operator=(const ChildList&) = delete;
  ~ChildList() { clear(); }

  XmlNode* begin() noexcept { return isBlock() ? block()->items() : one(); }
  XmlNode* end() noexcept { return begin() + size(); }
  const XmlNode* begin() const noexcept { return isBlock() ? block()->items() : one(); }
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
      new (slot_) XmlNode(std::move(son));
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

  // Replaces the children with those of from, moved out of it; a block for them comes
  // from arena when there is one. When fromGoesBack, from's memory is not read again once
  // moved out of, and may go back to the system as the move proceeds.
  void assign(std::span<XmlNode> from, NodeArena* arena = nullptr, bool fromGoesBack = false) {
    clear();
    if (from.empty()) return;
    if (from.size() == 1 && from[0]) {
      push_back(std::move(from[0]));
      return;
    }
    bool inArena = false;
    Block* b = newBlock(from.size(), arena, inArena);
    if (!inArena && fromGoesBack) {
      moveGivingBack(b->items(), from);
    } else {
      for (size_t i = 0; i < from.size(); ++i) new (b->items() + i) XmlNode(std::move(from[i]));
    }
    b->count = static_cast<uint32_t>(from.size());
    setBlock(b, inArena);
  }

  // Frees n, whose last reference went, and every node below it that nothing else holds,
  // without recursion: a very deep tree frees safely.
  static void freeTree(XmlNodeObj* n) noexcept;

  void clear() noexcept {
    if (isBlock()) {
      Block* b = block();
      for (XmlNode& c : *this) c.~XmlNode();
      giveBlock(b, blockInArena());
    } else if (!empty()) {
      one()->~XmlNode();
    }
    setWord(0);
  }

 private:
  struct Block {
    uint32_t count;
    uint32_t capacity;
    XmlNode* items() noexcept { return reinterpret_cast<XmlNode*>(this + 1); }
  };
  static_assert(sizeof(Block) == 8 && alignof(XmlNode) <= 8);
  static constexpr uintptr_t kBlockTag = 1;  // blocks and nodes are at least 8-aligned
  static constexpr uintptr_t kArenaTag = 2;  // with kBlockTag: the block is arena memory
  static constexpr uintptr_t kTags = kBlockTag | kArenaTag;

  // The word as stored, whichever of the two it holds: the slot is plain bytes, so it can
  // be read as a word in either case.
  uintptr_t word() const noexcept {
    uintptr_t w;
    std::memcpy(&w, slot_, sizeof w);
    return w;
  }
  void setWord(uintptr_t w) noexcept { std::memcpy(slot_, &w, sizeof w); }
  XmlNode* one() noexcept { return std::launder(reinterpret_cast<XmlNode*>(slot_)); }
  const XmlNode* one() const noexcept {
    return std::launder(reinterpret_cast<const XmlNode*>(slot_));
  }
  bool isBlock() const noexcept { return (word() & kBlockTag) != 0; }
  bool blockInArena() const noexcept { return (word() & kArenaTag) != 0; }
  Block* block() const noexcept { return reinterpret_cast<Block*>(word() & ~kTags); }
  void setBlock(Block* b, bool inArena) noexcept {
    setWord(reinterpret_cast<uintptr_t>(b) | kBlockTag | (inArena ? kArenaTag : 0));
  }

  // OverflowError past UINT32_MAX children. A block not in an arena is malloc memory, so
  // that it can grow in place.
  static Block* newBlock(size_t capacity, NodeArena* arena, bool& inArena);
  // A heap block b grown to hold capacity children, the children moved with it:
  // a large block is a mapping of its own, which the system moves without a copy and
  // without touching its pages again.
  static Block* grownBlock(Block* b, size_t capacity);
  // Moves from's children to to, from's whole pages going back behind the move.
  static void moveGivingBack(XmlNode* to, std::span<XmlNode> from) noexcept;
  static void giveBlock(Block* b, bool inArena) noexcept {
    if (inArena) {
      NodeArena::release(b);
    } else {
      std::free(b);
    }
  }

  void reallocate(size_t capacity) {
    if (isBlock() && !blockInArena()) {
      setBlock(grownBlock(block(), capacity), false);
      return;
    }
    const size_t n = size();
    bool inArena = false;
    Block* b = newBlock(capacity, nullptr, inArena);
    XmlNode* from = begin();
    for (size_t i = 0; i < n; ++i) {
      new (b->items() + i) XmlNode(std::move(from[i]));
      from[i].~XmlNode();
    }
    b->count = static_cast<uint32_t>(n);
    if (isBlock()) giveBlock(block(), blockInArena());
    setBlock(b, inArena);
  }

  // Either an only child, never null, built in place (one()), or a Block* tagged with
  // kBlockTag, or 0 for no children.
  static_assert(sizeof(XmlNode) == sizeof(uintptr_t));
  alignas(XmlNode) alignas(uintptr_t) unsigned char slot_[sizeof(uintptr_t)];
};

static_assert(sizeof(ChildList) == 8);

// Memory for a node: from the arena as any tree object, or from the heap with a word in
// front that holds the node's client data when the head cannot (see XmlNodeObj).
inline void* takeNodeMemory(NodeArena* arena, size_t size, bool& inArena) {
  inArena = false;
  if (void* p = arena != nullptr ? arena->allocate(size) : nullptr) {
    inArena = true;
    return p;
  }
  auto* word = static_cast<int64_t*>(::operator new(sizeof(int64_t) + size));
  *word = 0;
  return word + 1;
}

inline void giveNodeMemory(void* p, bool inArena) noexcept {
  giveMemory(inArena ? p : static_cast<int64_t*>(p) - 1, inArena);
}

// Elements extend the node object with room for their children and their attribute
// table, so that the far more numerous character nodes do not pay for them; an element
// the reader makes once its content is known has room only for what it holds, so that a
// childless element without attributes is its head alone (see below). The tag is a string
// shared with the caller (the reader's names of known tags, which outlive every tree), or
// one of the element's own, kept in the same block behind the slots. A shared tag that
// the element's arena knows by number is named by that number in the head's length
// field, which only character nodes use otherwise. Any other shared tag is pointed to
// from behind the slots.
//
// An element without room for its children or its table that is given them later (a
// caller changing a parsed tree) keeps them in an extension of its own, found through the
// word its arena chunk keeps aside for it; only arena elements lack room, elements made
// elsewhere always have both slots.
class XmlElementObj : public XmlNodeObj {
 public:
  static XmlElementObj* sharing(const std::string& tag, NodeArena* arena = nullptr) {
    const uint16_t number = arena != nullptr ? arena->sharedTagNumber(tag) : 0;
    XmlElementObj* e = place(arena, true, true, number != 0 ? 0 : sizeof(const std::string*));
    if (number != 0) {
      e->inlineLength_ = number;
    } else {
      *e->behind<const std::string*>() = &tag;
    }
    return e;
  }

  static XmlElementObj* owning(std::string&& tag, NodeArena* arena = nullptr) {
    return owningWith(std::move(tag), arena, true, true);
  }

  // An element of arena whose tag is the arena's shared tag of that number, with room
  // for children and a table only as asked.
  static XmlElementObj* numbered(NodeArena& arena, uint16_t number, bool childSlot, bool attrSlot) {
    XmlElementObj* e = place(&arena, childSlot, attrSlot, 0);
    e->inlineLength_ = number;
    return e;
  }

  static XmlElementObj* owningWith(std::string&& tag, NodeArena* arena, bool childSlot,
                                   bool attrSlot) {
    XmlElementObj* e = place(arena, childSlot, attrSlot, sizeof(std::string));
    new (e->behind<std::string>()) std::string(std::move(tag));
    e->ownsString_ = true;
    return e;
  }

  // The reader's element (see newReadElementIn): memory of arena for just what it is given,
  // the slots built in place. childrenGoBack: as fromGoesBack of ChildList::assign.
  static XmlElementObj* read(NodeArena& arena, uint16_t tagNumber, std::string&& ownTag,
                             std::span<XmlNode> children, StringTable&& table, uint8_t clientData,
                             bool childrenGoBack = false) {
    const bool childSlot = !children.empty();
    const bool attrSlot = static_cast<bool>(table);
    const size_t size = sizeof(XmlElementObj) + (childSlot ? sizeof(ChildList) : 0) +
                        (attrSlot ? sizeof(StringTable) : 0) +
                        (tagNumber != 0 ? 0 : sizeof(std::string));
    bool inArena = false;
    void* block = takeNodeMemory(&arena, size, inArena);
    auto* e = new (block) XmlElementObj(inArena, childSlot, attrSlot, clientData, tagNumber);
    if (childSlot) {
      ChildList* list = new (e->childSlot()) ChildList();
      list->assign(children, &arena, childrenGoBack);
    }
    if (attrSlot) new (e->attrSlot()) StringTable(std::move(table));
    if (tagNumber == 0) {
      new (e->behind<std::string>()) std::string(std::move(ownTag));
      e->ownsString_ = true;
    }
    return e;
  }

  // Frees the element, whose children must be gone already; its table is released.
  static void destroy(XmlElementObj* e) noexcept;

  const std::string& str() const noexcept {
    if (inlineLength_ != 0) return NodeArena::sharedTag(this, inlineLength_);
    if (ownsString_) return *behind<std::string>();
    return **behind<const std::string*>();
  }

  const ChildList& children() const noexcept {
    if (childSlot_) return *childSlot();
    return extended_ ? extension()->children : kNoChildren;
  }
  // The list to change, in the extension when the element has no room for it.
  // std::bad_alloc when there is no room for the extension.
  ChildList& changeChildren() {
    if (childSlot_) return *childSlot();
    return extend()->children;
  }
  // The list for the release of the element, null when it has none.
  ChildList* releasedChildren() noexcept {
    if (childSlot_) return childSlot();
    return extended_ ? &extension()->children : nullptr;
  }

  const StringTable& attr() const noexcept {
    if (attrSlot_) return *attrSlot();
    return extended_ ? extension()->attr : kNoTable;
  }
  StringTable& changeAttr() {
    if (attrSlot_) return *attrSlot();
    return extend()->attr;
  }

 private:
  struct Extension {
    ChildList children;
    StringTable attr;
  };

  static const ChildList kNoChildren;
  static const StringTable kNoTable;

  XmlElementObj() noexcept : XmlNodeObj(xnElement) {}
  XmlElementObj(bool inArena, bool childSlot, bool attrSlot, uint8_t clientData,
                uint16_t tagNumber) noexcept
      : XmlNodeObj(xnElement, inArena, childSlot, attrSlot, clientData, tagNumber) {}
  ~XmlElementObj() = default;

  static XmlElementObj* place(NodeArena* arena, bool childSlot, bool attrSlot, size_t behindSize) {
    bool inArena = false;
    const size_t size = sizeof(XmlElementObj) + (childSlot ? sizeof(ChildList) : 0) +
                        (attrSlot ? sizeof(StringTable) : 0) + behindSize;
    // The arena takes every object this small, so a numbered tag is always in a chunk
    // that knows the table.
    static_assert(sizeof(XmlElementObj) + sizeof(ChildList) + sizeof(StringTable) +
                      sizeof(std::string) <=
                  NodeArena::kMaxObject);
    void* block = takeNodeMemory(arena, size, inArena);
    auto* e = new (block) XmlElementObj();
    e->inArena_ = inArena;
    e->childSlot_ = childSlot;
    e->attrSlot_ = attrSlot;
    if (childSlot) new (e->childSlot()) ChildList();
    if (attrSlot) new (e->attrSlot()) StringTable();
    return e;
  }

  char* slots() const noexcept {
    return reinterpret_cast<char*>(const_cast<XmlElementObj*>(this) + 1);
  }
  ChildList* childSlot() const noexcept {
    return std::launder(reinterpret_cast<ChildList*>(slots()));
  }
  StringTable* attrSlot() const noexcept {
    return std::launder(
        reinterpret_cast<StringTable*>(slots() + (childSlot_ ? sizeof(ChildList) : 0)));
  }
  template <class T>
  T* behind() const noexcept {
    return std::launder(reinterpret_cast<T*>(slots() + (childSlot_ ? sizeof(ChildList) : 0) +
                                             (attrSlot_ ? sizeof(StringTable) : 0)));
  }

  // The extension's word, kept aside under the address just past the head's start, so
  // that it is not the word of the element's client data.
  Extension* extension() const noexcept {
    return reinterpret_cast<Extension*>(
        NodeArena::asideWord(reinterpret_cast<const char*>(this) + 1));
  }
  Extension* extend();
};

// Its slots and a string behind them need 8-aligned memory, which both the arena's allocate
// and the heap give.
static_assert(sizeof(XmlElementObj) == 8 && alignof(XmlElementObj) == 4);
static_assert(sizeof(StringTable) == 8);

// A character node is one block: this head, then either the text's bytes or, for a long
// text handed over whole or one too long for the head's length field, the string that
// holds them.
class XmlCharacterObj : public XmlNodeObj {
 public:
  // A text at least this long, handed over as a string, is kept in that string.
  static constexpr size_t kKeepStringFrom = 4096;

  static XmlCharacterObj* copying(XmlNodeKind k, std::string_view text,
                                  NodeArena* arena = nullptr) {
    if (text.size() > kMaxInline) return keeping(k, std::string(text));
    const size_t size = sizeof(XmlCharacterObj) + text.size();
    void* block = arena != nullptr ? arena->allocateCompact(size) : nullptr;
    bool inArena = block != nullptr;
    if (!inArena) block = takeNodeMemory(nullptr, size, inArena);
    auto* c = new (block) XmlCharacterObj(k, inArena, static_cast<uint16_t>(text.size()));
    copyBytes(c->bytes(), text.data(), text.size());
    return c;
  }

  static XmlCharacterObj* keeping(XmlNodeKind k, std::string&& text) {
    bool inArena = false;
    void* block = takeNodeMemory(nullptr, sizeof(XmlCharacterObj) + sizeof(std::string), inArena);
    auto* c = new (block) XmlCharacterObj(k);
    new (c->bytes()) std::string(std::move(text));
    c->ownsString_ = true;
    return c;
  }

  static void destroy(XmlCharacterObj* c) noexcept {
    if (c->ownsString_) c->string()->~basic_string();
    const bool inArena = c->inArena_;
    c->~XmlCharacterObj();
    giveNodeMemory(c, inArena);
  }

  std::string_view view() noexcept {
    if (ownsString_) return *string();
    return {bytes(), inlineLength_};
  }

 private:
  static constexpr size_t kMaxInline = UINT16_MAX;

  explicit XmlCharacterObj(XmlNodeKind k) noexcept : XmlNodeObj(k) {}
  XmlCharacterObj(XmlNodeKind k, bool inArena, uint16_t length) noexcept
      : XmlNodeObj(k, inArena, false, false, 0, length) {}
  ~XmlCharacterObj() = default;

  char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
  std::string* string() noexcept { return std::launder(reinterpret_cast<std::string*>(this + 1)); }
};

// A string behind the head is only ever in heap memory, which is 8-aligned.
static_assert(sizeof(XmlCharacterObj) == 8 && alignof(XmlCharacterObj) == 4);

inline XmlElementObj* asElement(XmlNodeObj* n) noexcept { return static_cast<XmlElementObj*>(n); }

inline XmlCharacterObj* asCharacter(XmlNodeObj* n) noexcept {
  return static_cast<XmlCharacterObj*>(n);
}

// What newCharacterNodeCopyIn and newReadElementIn make, inline for the reader, which
// makes every node of a page.
inline XmlNode readCharacterNodeIn(NodeArena& arena, XmlNodeKind kind, std::string_view text) {
  return XmlNode(XmlCharacterObj::copying(kind, text, &arena));
}

inline XmlNode readElementIn(NodeArena& arena, uint16_t tagNumber, std::string&& ownTag,
                             std::span<XmlNode> children, StringTable&& table, uint8_t clientData,
                             bool childrenGoBack = false) {
  return XmlNode(XmlElementObj::read(arena, tagNumber, std::move(ownTag), children,
                                     std::move(table), clientData, childrenGoBack));
}

}  // namespace pagelinks
