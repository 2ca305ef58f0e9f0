// XmlNode: the document tree. Nodes, their accessors and the search by tag; printing a
// tree is in xmlrender.h.
//
// `$` of a kind is spelled `kindName`.
//
// Nodes are shared and reference-counted (plain counts: one thread), owned by their
// parents' child sequences and by whoever else holds a handle; they are never copied.
// An element's children sit in one block of their own, or in the element itself when
// there is only one. Character nodes are one block each: an 8-byte head with the text
// right behind it. Only a very long text that the reader hands over whole, or one of 64 KiB or
// more, keeps its own string; the former is never copied. Only elements
// carry children and an attribute table. Releasing a tree is iterative, so very deep
// trees free safely.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/trace.h"
#include "tree/refptr.h"
#include "tree/strtabs.h"

namespace pagelinks {

enum XmlNodeKind : uint8_t {
  xnText = 0,          // character data, escaped when printed
  xnVerbatimText = 1,  // character data printed unchanged
  xnElement = 2,       // tag, ordered children, optional attributes
  xnCData = 3,         // a CDATA section
  xnEntity = 4,        // an entity reference: the name without "&" and ";"
  xnComment = 5,       // a comment
};

// `$` of a kind: "xnText", "xnElement", ...
std::string_view kindName(XmlNodeKind k) noexcept;

class NodeArena;
class XmlNodeObj;
void refRetain(XmlNodeObj* n) noexcept;
void refRelease(XmlNodeObj* n) noexcept;

// The shared handle. A default or null handle is an absent node.
class XmlNode : public RefPtr<XmlNodeObj> {
 public:
  using RefPtr::RefPtr;
  XmlNode(RefPtr<XmlNodeObj> p) noexcept  // NOLINT(google-explicit-constructor)
      : RefPtr(std::move(p)) {}
  // `n[i]`: the child at i; the node must be an element and i in 0 .. len(n)-1.
  const XmlNode& operator[](int64_t i) const;
};

// The node object. The kind-dependent fields are reached through the f... accessors,
// which check the kind and fail with "field 'fTag' is not accessible for type
// 'XmlNodeObj' using 'k = xnText'" and the like.
// Four-aligned: the texts behind the heads of character nodes need no more. Whatever
// needs eight (an element's slots, a string kept behind a head) is in memory that is.
class XmlNodeObj {
 public:
  XmlNodeObj(const XmlNodeObj&) = delete;
  XmlNodeObj& operator=(const XmlNodeObj&) = delete;

  XmlNodeKind k() const noexcept { return static_cast<XmlNodeKind>(k_); }

  // A view of the text, valid while the node lives; a node's text never changes.
  std::string_view fText();
  const std::string& fTag();
  std::span<XmlNode> s();
  StringTable& fAttr();
  // The table without making room for one: a null table when there is none.
  const StringTable& fAttr() const;

  int64_t clientData() const noexcept {
    return smallClientData_ != kClientDataAside ? smallClientData_ : *asideClientData();
  }
  // std::bad_alloc when a value that does not fit the head finds no room aside.
  void setClientData(int64_t value);

 protected:
  explicit XmlNodeObj(XmlNodeKind k) noexcept : k_(k & 7U) {}
  // The whole head at once, for the reader's nodes: one store instead of one per field.
  XmlNodeObj(XmlNodeKind k, bool inArena, bool childSlot, bool attrSlot, uint8_t clientData,
             uint16_t inlineLength) noexcept
      : k_(k & 7U),
        inArena_(inArena),
        childSlot_(childSlot),
        attrSlot_(attrSlot),
        smallClientData_(clientData),
        inlineLength_(inlineLength) {}
  ~XmlNodeObj() = default;

 private:
  friend class XmlElementObj;
  friend class XmlCharacterObj;
  friend class ChildList;
  friend void refRetain(XmlNodeObj* n) noexcept;
  friend void refRelease(XmlNodeObj* n) noexcept;

  // The head's byte of client data holds any value below this one; a node holding another
  // value keeps it aside: in the word in front of its block when that is heap memory, in
  // its arena chunk's table otherwise. The reader keeps only tag numbers there, so a
  // parsed tree never keeps anything aside, and eight bytes a node, a sixth of a page's
  // tree, are not spent on a field that almost always holds a small number.
  static constexpr uint8_t kClientDataAside = UINT8_MAX;
  int64_t* asideClientData() const;

  uint32_t refs_ = 0;
  uint8_t k_ : 3;  // an XmlNodeKind
  // Character nodes: whether the text is held in a string of its own; elements: whether
  // the tag is.
  bool ownsString_ : 1 = false;
  // Whether the node's block is memory of a NodeArena.
  bool inArena_ : 1 = false;
  // Elements: whether the block has room for the children and for the attribute table,
  // and whether what it has no room for was given an extension (see XmlElementObj).
  bool childSlot_ : 1 = false;
  bool attrSlot_ : 1 = false;
  bool extended_ : 1 = false;
  uint8_t smallClientData_ = 0;
  // Character nodes: the length of a text held in the node's own block; elements: the
  // number their arena knows their shared tag by, 0 for none.
  uint16_t inlineLength_ = 0;
};

static_assert(sizeof(XmlNodeObj) == 8);

inline void refRetain(XmlNodeObj* n) noexcept { ++n->refs_; }

// Constructors; each returns the only reference to a new node.
XmlNode newXmlNode(XmlNodeKind kind);  // empty text/tag, no children, no table
XmlNode newElement(std::string tag);
// An element whose tag is tag itself, not a copy; tag must outlive the element. The
// reader passes the names of known tags, which live as long as the program.
XmlNode newElementSharingTag(const std::string& tag);
XmlNode newText(std::string text);
XmlNode newComment(std::string text);
XmlNode newCData(std::string text);
// A node of any character kind (xnText, xnVerbatimText, xnCData, xnEntity, xnComment).
XmlNode newCharacterNode(XmlNodeKind kind, std::string text);
// The same from a view of the text, copied straight into the node.
XmlNode newCharacterNodeCopy(XmlNodeKind kind, std::string_view text);

// The same three, taking the nodes' memory from arena (see tree/nodearena.h); the reader
// makes its trees so. The nodes behave exactly like the others.
XmlNode newElementIn(NodeArena& arena, std::string tag);
XmlNode newElementSharingTagIn(NodeArena& arena, const std::string& tag);
XmlNode newCharacterNodeCopyIn(NodeArena& arena, XmlNodeKind kind, std::string_view text);

// For a reader that makes each element once its content is read: an element of arena
// with the children (moved out of children), the table (none when null) and the client
// data, and room for nothing else. Its tag is the arena's shared tag of that number (see
// tree/nodearena.h), or, for number 0, ownTag. It behaves exactly like any other element;
// one changed later keeps what it had no room for aside.
XmlNode newReadElementIn(NodeArena& arena, uint16_t tagNumber, std::string&& ownTag,
                         std::span<XmlNode> children, StringTable table, int64_t clientData);

// Accessors. Those marked "element" check `n.k == xnElement` first and fail with
// "... `n.k == xnElement` Got xnText" (for add: `father.k == xnElement`).
XmlNodeKind kind(const XmlNode& n);
// Children of an element; 0 for every other kind.
int64_t len(const XmlNode& n);
// element: `n[i]`.
const XmlNode& child(const XmlNode& n, int64_t i);
// element: all children in order.
std::span<const XmlNode> children(const XmlNode& n);
// element: the tag, by reference.
const std::string& tag(const XmlNode& n);
// The text of a character node (fText; fails on an element).
std::string_view text(const XmlNode& n);
// element: a further reference to the attribute table, or null when none was set.
StringTable attrs(const XmlNode& n);
// element: `attrs=`; replaces and releases any previous table.
void setAttrs(const XmlNode& n, StringTable table);
// element (father): appends son.
void add(const XmlNode& father, XmlNode son);
// element: replaces the children with the nodes of children, in their order, moving them
// out of it. A builder that collects an element's children first gives it one block of
// the right size.
void setChildren(const XmlNode& n, std::span<XmlNode> children);
// The same, the children's block taken from arena.
void setChildrenIn(NodeArena& arena, const XmlNode& n, std::span<XmlNode> children);
int64_t clientData(const XmlNode& n);
// `clientData=`.
void setClientData(const XmlNode& n, int64_t value);

// The elements below n (pre-order, n itself never included) whose tag equals tag; with
// caseInsensitive also those equal after mapping A-Z to a-z, at every level. A node that
// is not an element (or absent) has nothing below it: the result is empty.
std::vector<XmlNode> findAll(const XmlNode& n, std::string_view tag, bool caseInsensitive = false,
                             CallSite site = {});
// The same, appending to result.
void findAll(const XmlNode& n, std::string_view tag, std::vector<XmlNode>& result,
             bool caseInsensitive = false, CallSite site = {});

// The same search, handing each element found to visit(const XmlNode&) in turn instead of
// keeping a reference to it: a caller that only reads the elements (the link report, one
// per link of a large page) takes and drops no count per element. The reference passed
// is the tree's own, valid while the tree is; visit must not change the tree.
template <class Visit>
void forEachFound(const XmlNode& n, std::string_view tag, Visit&& visit,
                  bool caseInsensitive = false, CallSite site = {});

// What forEachFound calls, once per element found, with its visit behind context.
using FoundVisitor = void (*)(void* context, const XmlNode& found);
void forEachFound(const XmlNode& n, std::string_view tag, FoundVisitor visitor, void* context,
                  bool caseInsensitive, CallSite site);

template <class Visit>
void forEachFound(const XmlNode& n, std::string_view tag, Visit&& visit, bool caseInsensitive,
                  CallSite site) {
  using V = std::remove_reference_t<Visit>;
  forEachFound(
      n, tag, [](void* context, const XmlNode& found) { (*static_cast<V*>(context))(found); },
      const_cast<void*>(static_cast<const void*>(&visit)), caseInsensitive, site);
}

}  // namespace pagelinks
