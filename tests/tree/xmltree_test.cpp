/*
 * Checks the XML node tree from the outside: nodes are built with the library's constructors or
 * the short builders (el, tx, elAttrs, character), changed through functions such as add,
 * setChildren and setAttrs, then read back by accessor, by render or by search. Nodes are handled
 * through shared references, so several tests keep a second reference and look at the node again
 * after its parent has changed or gone. Misuse is run inside raisedBy, which hands back the Error
 * so that its kind and message can be compared. The search tests run the collecting and the
 * visiting form on the same trees and expect the same elements in the same order.
 */
#include "tree/xmltree.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/printforms.h"
#include "testing/raised.h"
#include "tree/nodearena.h"
#include "tree/xmlnodes.h"
#include "tree/xmlrender.h"
#include "tree_builders.h"

namespace pagelinks {
namespace {

using testing::character;
using testing::el;
using testing::elAttrs;
using testing::raisedBy;
using testing::tx;

// ---------------------------------------------------------------------------------------
// Node model

TEST(XmlNodeTest, ConstructorsSetKindAndText) {
  struct Case {
    XmlNode node;
    XmlNodeKind kind;
    std::string_view kindText;
  } cases[] = {
      {newText("t"), xnText, "xnText"},
      {newComment("c"), xnComment, "xnComment"},
      {newCData("d"), xnCData, "xnCData"},
      {newXmlNode(xnEntity), xnEntity, "xnEntity"},
      {newXmlNode(xnVerbatimText), xnVerbatimText, "xnVerbatimText"},
      {newElement("p"), xnElement, "xnElement"},
  };
  // Client data and length are asked of character nodes as well as elements: len answers 0 for a
  // text node, where indexing or children raises an error.
  for (const Case& c : cases) {
    EXPECT_EQ(kind(c.node), c.kind) << c.kindText;
    EXPECT_EQ(kindName(kind(c.node)), c.kindText);
    EXPECT_EQ(clientData(c.node), 0) << c.kindText;
    EXPECT_EQ(len(c.node), 0) << c.kindText;
  }
  // These two lines pick rows by position, so a new row belongs at the end of the table: row 0
  // must stay the text node and row 5 the element.
  EXPECT_EQ(text(cases[0].node), "t");
  EXPECT_EQ(tag(cases[5].node), "p");
  // A node made from its kind alone has an empty text or tag that can be read at once, without
  // setting it first.
  EXPECT_TRUE(text(newXmlNode(xnText)).empty());
  EXPECT_TRUE(tag(newXmlNode(xnElement)).empty());
}

TEST(XmlNodeTest, ElementsStartWithoutAttributeTable) {
  XmlNode p = newElement("p");
  // The table is null until setAttrs supplies one, so callers must test it before looking up a
  // key.
  EXPECT_FALSE(attrs(p));
  EXPECT_EQ(render(p), "<p />");
}

TEST(XmlNodeTest, ChildrenKeepOrderAndAreShared) {
  XmlNode a = el("a");
  XmlNode b = tx("b");
  XmlNode first = el("x", {a, b});
  XmlNode second = el("y", {a});
  ASSERT_EQ(len(first), 2);
  EXPECT_EQ(first[0], a);
  EXPECT_EQ(child(first, 1), b);
  EXPECT_EQ(second[0], a);
  // A table set through one parent's child is seen through the other's.
  setAttrs(first[0], newStringTable(StringTableMode::caseSensitive));
  // put writes through the table that attrs returns, so the value reaches the node without a
  // second setAttrs call.
  put(attrs(first[0]), "href", "/x");
  EXPECT_EQ(attrs(second[0])["href"], "/x");
  EXPECT_EQ(attrs(second[0]), attrs(a));
}

// A node holds small values in its head and others aside; every value reads back as set,
// on every kind of node, also after a value of the other sort.
TEST(XmlNodeTest, ClientDataIsWritable) {
  // Declared before the nodes and so destroyed after them, as locals go in reverse order; the
  // arena nodes are released while their arena still exists.
  NodeArena arena;
  const std::pair<const char*, XmlNode> nodes[] = {
      {"text", newText("x")},
      {"long text kept whole", newText(std::string(XmlCharacterObj::kKeepStringFrom, 'x'))},
      {"element", newElement("p")},
      {"arena text", newCharacterNodeCopyIn(arena, xnText, "x")},
      {"arena element", newElementIn(arena, "p")},
  };
  // The order is part of the test. One node takes these values in turn, so small and large ones
  // follow each other in both directions: 0 comes after 256, and 7 after INT64_MAX. A leftover of
  // the previous value would show in the next read.
  const int64_t values[] = {-42, 1, 254, 255, 256, 0, -1, INT64_MIN, INT64_MAX, 7, 123};
  for (const auto& [what, n] : nodes) {
    EXPECT_EQ(clientData(n), 0) << what;
    for (const int64_t v : values) {
      setClientData(n, v);
      EXPECT_EQ(clientData(n), v) << what;
    }
  }
}

TEST(XmlNodeTest, ElementAccessorsCheckTheKind) {
  XmlNode t = newText("x");
  XmlNode c = newComment("c");
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string_view ending;
  } cases[] = {
      {"index", [&] { (void)t[0]; }, "`n.k == xnElement` Got xnText"},
      {"tag", [&] { (void)tag(c); }, "`n.k == xnElement` Got xnComment"},
      {"attrs", [&] { (void)attrs(t); }, "`n.k == xnElement` Got xnText"},
      {"attrs=", [&] { setAttrs(t, nullptr); }, "`n.k == xnElement` Got xnText"},
      {"add", [&] { add(t, newText("y")); }, "`father.k == xnElement` Got xnText"},
      {"children", [&] { (void)children(c); }, "`n.k == xnElement` Got xnComment"},
      {"setChildren", [&] { setChildren(t, std::span<XmlNode>()); },
       "`n.k == xnElement` Got xnText"},
  };
  // The message ends with the failed condition and the kind that was met, so renaming a checked
  // parameter changes the expected text: add names its parameter father, the others n. The front
  // of the message holds the place in the source, of which only the file name is compared, so that
  // moving code there breaks nothing.
  for (const Case& k : cases) {
    Error err = raisedBy(k.body);
    EXPECT_EQ(err.kind(), "AssertionError") << k.name;
    EXPECT_TRUE(err.message().ends_with(k.ending)) << k.name << ": " << err.message();
    EXPECT_TRUE(err.message().find("xmltree.cpp(") != std::string::npos) << err.message();
  }
}

TEST(XmlNodeTest, FieldAccessChecksTheKind) {
  XmlNode t = newText("x");
  XmlNode e = newElement("p");
  struct Case {
    std::function<void()> body;
    std::string message;
  } cases[] = {
      {[&] { (void)t->fAttr(); },
       "field 'fAttr' is not accessible for type 'XmlNodeObj' using 'k = xnText'"},
      {[&] { (void)t->fTag(); },
       "field 'fTag' is not accessible for type 'XmlNodeObj' using 'k = xnText'"},
      {[&] { (void)t->s(); },
       "field 's' is not accessible for type 'XmlNodeObj' using 'k = xnText'"},
      {[&] { (void)e->fText(); },
       "field 'fText' is not accessible for type 'XmlNodeObj' using 'k = xnElement'"},
      {[&] { (void)text(e); },
       "field 'fText' is not accessible for type 'XmlNodeObj' using 'k = xnElement'"},
  };
  // Unlike tag and attrs, text has no assertion of its own: on an element it fails with the same
  // field error as reading fText directly.
  for (const Case& c : cases) EXPECT_EQ(raisedBy(c.body).message(), c.message);
}

TEST(XmlNodeTest, TextsOfEverySizeComeBackWhole) {
  // Short texts live in the node's own block, long ones handed over as a string keep it;
  // both read and print the same.
  for (size_t size : {0u, 1u, 8u, 9u, 16u, 17u, 24u, 25u, 4095u, 4096u, 65535u, 65536u, 100000u}) {
    std::string t(size, 'x');
    // The last character is one that must be escaped, so a text cut short or printed without
    // escaping gives the wrong size. With size 8, seven plain characters and a four-character
    // "&lt;" make 11. The empty string is left out because back() needs at least one character.
    if (size > 0) t.back() = '<';
    for (XmlNode n : {newText(t), newCharacterNodeCopy(xnText, t)}) {
      EXPECT_EQ(text(n), t) << size;
      EXPECT_EQ(render(n).size(), size == 0 ? 0 : size + 3) << size;  // "<" as "&lt;"
    }
    XmlNode c = newCharacterNode(xnComment, t);
    EXPECT_EQ(kind(c), xnComment);
    EXPECT_EQ(text(c), t) << size;
  }
}

TEST(XmlNodeTest, ChildrenAddedOneByOneKeepTheirOrder) {
  // Across the only child held in place and every growth of the block.
  XmlNode p = newElement("p");
  for (int i = 0; i < 100; ++i) {
    add(p, tx(std::to_string(i)));
    ASSERT_EQ(len(p), i + 1);
    // All earlier children are read again after every add, so a growth that loses or swaps one is
    // caught at the step that caused it, which the printed i names.
    for (int j = 0; j <= i; ++j) ASSERT_EQ(text(p[j]), std::to_string(j)) << i;
  }
}

// Past a few hundred thousand children the block is a mapping of its own, which grows by
// moving rather than by copying; what was added before each growth stays in its place.
TEST(XmlNodeTest, AVeryLongChildListKeepsItsOrderAcrossEveryGrowth) {
  constexpr int kChildren = 300000;
  XmlNode p = newElement("p");
  std::vector<XmlNode> kept;
  for (int i = 0; i < kChildren; ++i) {
    XmlNode c = tx(std::to_string(i));
    // Copied before the move below empties c. Every thousandth node, 300 in all, thus has a second
    // reference outside the tree.
    if (i % 1000 == 0) kept.push_back(c);
    add(p, std::move(c));
  }
  ASSERT_EQ(len(p), kChildren);
  for (int i = 0; i < kChildren; ++i) ASSERT_EQ(text(p[i]), std::to_string(i));
  for (size_t k = 0; k < kept.size(); ++k) EXPECT_EQ(p[static_cast<int64_t>(k) * 1000], kept[k]);
  // Drops the tree's references; the kept nodes must survive on their own. For k = 2 the node was
  // child 2000 and still reads "2000".
  p = XmlNode();
  for (size_t k = 0; k < kept.size(); ++k) EXPECT_EQ(text(kept[k]), std::to_string(k * 1000));
}

// The reader's list of open children gives its pages back as a large element takes its
// children out of it. Only the pages wholly inside the children's room go: the nodes
// beside it, on the pages at its ends, stay as they were.
TEST(XmlNodeTest, ChildrenMovedOutOfAListThatGoesBackKeepTheirNeighbours) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (const size_t count : {size_t{2}, size_t{100}, size_t{40000}, size_t{100001}}) {
    SCOPED_TRACE(std::to_string(count) + " children");
    std::vector<XmlNode> open;
    // The neighbours touch the moved range on both sides, so they can share its first and last
    // page. They would be lost if those partly used pages were given back too.
    open.push_back(tx("before"));
    for (size_t i = 0; i < count; ++i) open.push_back(tx(std::to_string(i)));
    open.push_back(tx("after"));
    ChildList list;
    list.assign(std::span<XmlNode>(open.data() + 1, count), nullptr, true);
    ASSERT_EQ(list.size(), count);
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(text(list[i]), std::to_string(i));
    EXPECT_EQ(text(open.front()), "before");
    EXPECT_EQ(text(open.back()), "after");
    // Before the moved-from nodes are read, which brings their pages in again.
    const auto start = reinterpret_cast<uintptr_t>(open.data() + 1);
    // Start is rounded up and end rounded down, leaving only whole pages inside the range. With
    // 4096-byte pages, a range from 0x1010 to 0x5008 gives 0x2000 to 0x5000, three pages. The
    // masks rely on the page size being a power of two.
    const uintptr_t first = (start + page - 1) & ~(page - 1);
    const uintptr_t last = reinterpret_cast<uintptr_t>(open.data() + 1 + count) & ~(page - 1);
    // A short list may cover no whole page; last is then not above first, and the subtraction
    // below would wrap or give zero.
    if (last > first) {
      std::vector<unsigned char> in((last - first) / page);
      // mincore needs a page-aligned address and fills one byte per page, whose lowest bit tells
      // whether the page is in memory.
      ASSERT_EQ(mincore(reinterpret_cast<void*>(first), last - first, in.data()), 0);
      EXPECT_EQ(std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }),
                0);
    }
    // Slots on returned pages must read as empty references, because the vector's destructor still
    // runs over them.
    for (size_t i = 1; i <= count; ++i) ASSERT_FALSE(open[i]) << i;
  }
}

TEST(XmlNodeTest, AnAbsentChildIsStillAChild) {
  // Alone, first or among others, added one by one or set at once.
  XmlNode one = newElement("p");
  add(one, XmlNode());
  EXPECT_EQ(len(one), 1);
  EXPECT_EQ(one[0], nullptr);
  add(one, tx("t"));
  ASSERT_EQ(len(one), 2);
  EXPECT_EQ(text(one[1]), "t");
  XmlNode set = newElement("p");
  std::vector<XmlNode> given = {XmlNode()};
  setChildren(set, given);
  EXPECT_EQ(len(set), 1);
  EXPECT_EQ(set[0], nullptr);
  add(set, XmlNode());
  EXPECT_EQ(len(set), 2);
  // Length, not content, decides the form: two absent children still give an opening and a closing
  // tag, where an element without children prints as "<p />".
  EXPECT_EQ(render(set), "<p>\n</p>");
}

TEST(XmlNodeTest, AnElementCanShareItsTagString) {
  const std::string name = "section";
  {
    // The element refers to the caller's string, so that string must outlive it. The inner scope
    // ends the element first, which lets the check after it see whether the release touched name.
    XmlNode e = newElementSharingTag(name);
    EXPECT_EQ(&tag(e), &name);  // the caller's string itself
    add(e, tx("x"));
    EXPECT_EQ(render(e), "<section>x</section>");
  }
  EXPECT_EQ(name, "section");  // untouched by the element's release
  std::string own = "div";
  XmlNode d = newElement(own);
  EXPECT_NE(&tag(d), &own);
  EXPECT_EQ(tag(d), "div");
}

TEST(XmlNodeTest, ASizeGuessChangesNothingInThePrint) {
  XmlNode tree =
      el("div", {el("p", {tx("Hello "), el("b", {tx("x")})}), character(xnComment, "c")});
  const std::string plain = render(tree);
  // Too small, exact and far too large guesses must all give the same output.
  for (size_t guess : {size_t{0}, size_t{1}, plain.size(), plain.size() * 100}) {
    EXPECT_EQ(render(tree, guess), plain) << guess;
  }
  EXPECT_EQ(render(XmlNode(), 10), "");
}

TEST(XmlNodeTest, SetChildrenReplacesTheSequenceInOrder) {
  XmlNode p = el("p", {tx("old")});
  XmlNode b = newElement("b");
  std::vector<XmlNode> given = {tx("a"), b, tx("c")};
  setChildren(p, given);
  ASSERT_EQ(len(p), 3);
  EXPECT_EQ(text(p[0]), "a");
  EXPECT_EQ(p[1], b);  // the same node, not a copy
  EXPECT_EQ(text(p[2]), "c");
  EXPECT_EQ(render(p), "<p>a<b />c</p>");
}

TEST(XmlNodeTest, ChildIndexOutsideTheChildren) {
  XmlNode p = el("p", {tx("a")});
  EXPECT_EQ(raisedBy([&] { (void)p[1]; }).kind(), "IndexError");
  // A negative index is an error and does not count from the end.
  EXPECT_EQ(raisedBy([&] { (void)p[-1]; }).kind(), "IndexError");
}

TEST(XmlNodeTest, ReleasingAVeryDeepTreeDoesNotRecurse) {
  // Far deeper than any stack would survive with one frame per level.
  XmlNode root = newElement("d");
  XmlNode cur = root;
  // Every level gets a nested element followed by a text, so the release has to come back for a
  // sibling at each of the million levels.
  for (int i = 0; i < 1000000; ++i) {
    XmlNode next = newElement("d");
    add(cur, next);
    add(cur, newText("t"));
    cur = next;
  }
  XmlNode kept = cur;  // a node something else still holds outlives the tree
  // cur is cleared first, so that clearing root drops the last outside reference to the top and
  // the whole chain goes in that one assignment, stopping at the innermost element, which kept
  // still holds.
  cur = nullptr;
  root = nullptr;
  EXPECT_EQ(tag(kept), "d");
}

// ---------------------------------------------------------------------------------------
// Search

std::vector<std::string> tagsWithIds(const std::vector<XmlNode>& found) {
  std::vector<std::string> out;
  for (const XmlNode& n : found) {
    StringTable t = attrs(n);
    // The id tells elements with the same tag apart, as in "a#outer". An element without
    // attributes has a null table, so the table is tested before the key.
    out.push_back(tag(n) + (t && hasKey(t, "id") ? "#" + std::string(t["id"]) : std::string()));
  }
  return out;
}

TEST(FindAllTest, PreOrderBelowTheStartNode) {
  // The inner a sits two levels below the outer one and must come right after it, before the later
  // sibling "last". The comment and the CDATA whose text is "a" must not be found, since only
  // element tags are compared.
  XmlNode outer = elAttrs("a", {{"id", "outer"}}, {el("b", {elAttrs("a", {{"id", "inner"}})})});
  XmlNode tree = el("div", {tx("x"), outer, newComment("a"), newCData("a"),
                            elAttrs("a", {{"id", "last"}}), el("A")});
  struct Case {
    const char* name;
    XmlNode start;
    std::string_view tag;
    bool caseInsensitive;
    std::vector<std::string> expected;
  } cases[] = {
      {"nested a", tree, "a", false, {"a#outer", "a#inner", "a#last"}},
      {"start node not returned", outer, "a", false, {"a#inner"}},
      {"capital tag kept apart", tree, "A", false, {"A"}},
      {"folding", tree, "A", true, {"a#outer", "a#inner", "a#last", "A"}},
      {"childless element", el("a"), "a", false, {}},
      {"text start node", tx("a"), "a", false, {}},
      {"comment start node", newComment("a"), "a", false, {}},
      {"absent start node", XmlNode(), "a", false, {}},
      {"empty tag matches only empty", el("x", {el(""), el("a")}), "", false, {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tagsWithIds(findAll(c.start, c.tag, c.caseInsensitive)), c.expected) << c.name;
    std::vector<XmlNode> visited;
    forEachFound(
        c.start, c.tag, [&visited](const XmlNode& found) { visited.push_back(found); },
        c.caseInsensitive);
    EXPECT_EQ(tagsWithIds(visited), c.expected) << c.name << " (forEachFound)";
  }
}

TEST(FindAllTest, AppendingFormKeepsEarlierResults) {
  XmlNode tree = el("div", {el("a")});
  // The list starts with a node that the search for "a" would not return, so a form that cleared
  // it first would leave one entry instead of two.
  std::vector<XmlNode> result{tree};
  findAll(tree, "a", result);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0], tree);
  EXPECT_EQ(result[1], tree[0]);
}

// The visitor is handed the tree's own references, so the search itself takes no count.
TEST(FindAllTest, VisitorSeesTheTreesOwnReferences) {
  XmlNode tree = el("div", {el("a"), el("p", {el("a")})});
  std::vector<const XmlNode*> seen;
  forEachFound(tree, "a", [&seen](const XmlNode& found) { seen.push_back(&found); });
  ASSERT_EQ(seen.size(), 2u);
  // Addresses are compared, not nodes: a copied reference would equal the child yet live
  // elsewhere. The pointers stay usable because the tree is not changed after the search.
  EXPECT_EQ(seen[0], &child(tree, 0));
  EXPECT_EQ(seen[1], &child(child(tree, 1), 0));
}

}  // namespace
}  // namespace pagelinks
