#include "tree/xmlrender.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/printforms.h"
#include "tree/xmltree.h"
#include "tree_builders.h"

namespace pagelinks {
namespace {

using testing::chainOfDepth;
using testing::character;
using testing::el;
using testing::elAttrs;
using testing::NamedTree;
using testing::treesOfEveryShape;
using testing::tx;

struct RenderCase {
  const char* name;
  std::function<XmlNode()> tree;
  std::string expected;
};

TEST(RenderTest, PrintedForms) {
  const RenderCase cases[] = {
      {"childless element", [] { return el("br"); }, "<br />"},
      {"attributes in slot order",
       [] {
         return elAttrs("img", {{"src", "a.png"}, {"alt", "x<y"}});
       },
       "<img src=\"a.png\" alt=\"x&lt;y\" />"},
      {"href class id",
       [] {
         return elAttrs("a", {{"href", "/a"}, {"class", "c"}, {"id", "i"}}, {tx("go")});
       },
       "<a class=\"c\" id=\"i\" href=\"/a\">go</a>"},
      {"apostrophe in attribute",
       [] {
         return elAttrs("x", {{"title", "it's"}});
       },
       "<x title=\"it's\" />"},
      {"apostrophe in text", [] { return tx("it's"); }, "it&apos;s"},
      {"empty key and value",
       [] {
         return elAttrs("x", {{"", ""}});
       },
       "<x =\"\" />"},
      {"empty table",
       [] {
         XmlNode n = el("x");
         setAttrs(n, newStringTable(StringTableMode::caseSensitive));
         return n;
       },
       "<x />"},
      {"text escaping", [] { return tx("<>&\"'x"); }, "&lt;&gt;&amp;&quot;&apos;x"},
      {"attribute escaping",
       [] {
         return elAttrs("x", {{"v", "<>&\"'\n"}});
       },
       "<x v=\"&lt;&gt;&amp;&quot;'\n\" />"},
      {"bytes pass through", [] { return tx(std::string("\xc3\xa4\x01\0z", 5)); },
       std::string("\xc3\xa4\x01\0z", 5)},
      {"text ending in line feed", [] { return tx("a\n"); }, "a\n"},
      {"comment", [] { return newComment("x & y"); }, "<!-- x &amp; y -->"},
      {"cdata", [] { return newCData("a<b"); }, "<![CDATA[a<b]]>"},
      {"entity", [] { return character(xnEntity, "nbsp"); }, "&nbsp;"},
      {"verbatim", [] { return character(xnVerbatimText, "<b>&"); }, "<b>&"},
      {"list",
       [] {
         return el("ul", {el("li", {tx("a")}), el("li", {tx("b")})});
       },
       "<ul>\n  <li>a</li>\n  <li>b</li>\n</ul>"},
      {"spaces inside running text",
       [] {
         return el("div",
                   {el("p", {tx("Hello "), el("b", {tx("x")}), el("i", {tx("y")}), tx("!")})});
       },
       "<div>\n  <p>Hello <b>x</b>  <i>y</i>!</p>\n</div>"},
      {"running text at the top",
       [] {
         return el("p", {tx("Hello "), el("b", {tx("x")}), el("i", {tx("y")}), tx("!")});
       },
       "<p>Hello <b>x</b><i>y</i>!</p>"},
      {"nested block elements",
       [] {
         return el("html", {el("head", {el("title", {tx("T")})}), el("body")});
       },
       "<html>\n  <head>\n    <title>T</title>\n  </head>\n  <body />\n</html>"},
      {"comment and cdata without breaks",
       [] {
         return el("div", {newComment("c"), el("p"), newCData("d")});
       },
       "<div><!-- c -->\n  <p /><![CDATA[d]]>\n</div>"},
      {"span without character data",
       [] {
         return el("p", {tx("Hello "), el("span", {el("b", {tx("x")})})});
       },
       "<p>Hello <span>  <b>x</b></span></p>"},
      {"entity counts as character data",
       [] {
         return el("p", {character(xnEntity, "amp"), el("b", {tx("x")})});
       },
       "<p>&amp;<b>x</b></p>"},
      {"absent child prints nothing",
       [] {
         return el("p", {XmlNode(), el("b")});
       },
       "<p>\n  <b />\n</p>"},
      {"verbatim sibling counts as text",
       [] {
         return el("div", {el("p", {character(xnVerbatimText, "v"), el("b"),
                                    character(xnEntity, "e"), el("i")})});
       },
       "<div>\n  <p>v<b />&e;  <i /></p>\n</div>"},
      {"worked example page",
       [] {
         return el("html", {el("body", {elAttrs("a", {{"href", "/docs/guide.html"}}, {tx("Guide")}),
                                        elAttrs("a", {{"name", "top"}}, {tx("Top")}),
                                        el("a", {tx("x")})})});
       },
       "<html>\n  <body>\n    <a href=\"/docs/guide.html\">Guide</a>\n"
       "    <a name=\"top\">Top</a>\n    <a>x</a>\n  </body>\n</html>"},
  };
  for (const RenderCase& c : cases) EXPECT_EQ(render(c.tree()), c.expected) << c.name;
}

// The mapped form must print exactly what the plain string form prints, whatever the first
// capacity: none, too little (growing many times, in the middle of a long text or a deep
// indentation), or plenty.
TEST(RenderTest, MappedFormMatchesThePlainForm) {
  const std::vector<NamedTree> trees = treesOfEveryShape();
  const size_t capacities[] = {0, 1, 100, 4095, 4096, 1 << 20, 3 << 20};
  for (const auto& t : trees) {
    const std::string plain = render(t.tree);
    for (size_t capacity : capacities) {
      RenderedText mapped = renderMapped(t.tree, capacity);
      EXPECT_TRUE(mapped.view() == plain) << t.name << ", first capacity " << capacity;
    }
  }
}

TEST(RenderTest, MappedFormMovesAndFailsWhole) {
  RenderedText a = renderMapped(el("p", {tx("x")}), 0);
  RenderedText b = std::move(a);
  EXPECT_EQ(b.view(), "<p>x</p>");
  EXPECT_TRUE(a.view().empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  a = renderMapped(el("i"), 0);
  b = std::move(a);
  EXPECT_EQ(b.view(), "<i />");
  // A failure while printing leaves no text behind: the depth limit ends the process, so
  // the death test only sees the message, never part of the tree.
  XmlNode root = chainOfDepth(3000);
  EXPECT_EXIT((void)renderMapped(root, 0), ::testing::ExitedWithCode(1), "call depth limit");
}

// Printed over a string's room, the two pieces together must be exactly the plain form,
// whatever room the string brings: none, less than the first tag, an edge falling inside
// a long text or an entity, exactly enough, or more than enough (then all of it stays in
// the string's own buffer). The room's old bytes never show.
TEST(RenderTest, FormOverAStringMatchesThePlainForm) {
  const std::vector<NamedTree> trees = treesOfEveryShape();
  for (const auto& t : trees) {
    const std::string plain = render(t.tree);
    const auto below = [&plain](size_t k) { return plain.size() > k ? plain.size() - k : 0; };
    const size_t rooms[] = {0,
                            1,
                            3,
                            100,
                            4096,
                            30000,
                            below(4),
                            below(1),
                            plain.size(),
                            plain.size() + 64,
                            plain.size() + 1000};
    for (size_t capacity : rooms) {
      for (size_t restGuess : {size_t{0}, size_t{1} << 20}) {
        std::string room;
        room.reserve(capacity);
        room.assign(room.capacity() / 2, '#');
        const char* buffer = room.data();
        const size_t roomCapacity = room.capacity();
        const RenderedOverString printed = renderOver(t.tree, std::move(room), restGuess);
        const std::string joined = std::string(printed.head()) + std::string(printed.rest());
        EXPECT_TRUE(joined == plain) << t.name << ", room " << capacity << ", rest " << restGuess;
        EXPECT_EQ(printed.size(), plain.size()) << t.name << ", room " << capacity;
        EXPECT_LE(printed.head().size(), roomCapacity) << t.name << ", room " << capacity;
        // A string longer than its short form keeps its block when it is moved. Room is
        // made a few bytes ahead of what is written, so only a room that is larger by a
        // little more holds all of the text.
        if (roomCapacity > std::string().capacity() && roomCapacity >= plain.size() + 64) {
          EXPECT_EQ(printed.head().data(), buffer) << t.name << ", room " << capacity;
          EXPECT_TRUE(printed.rest().empty()) << t.name << ", room " << capacity;
        }
      }
    }
  }
}

// Texts fill the string's room to its last byte before the rest begins; only a short
// piece that must stay whole (a tag's name) may leave a gap of a few bytes.
TEST(RenderTest, FormOverAStringFillsTheRoomWithText) {
  const XmlNode text = tx(std::string(10000, 'y'));
  std::string room(4000, '#');
  const size_t capacity = room.capacity();
  const RenderedOverString printed = renderOver(text, std::move(room), 0);
  EXPECT_EQ(printed.head().size(), capacity);
  EXPECT_EQ(printed.rest().size(), 10000 - capacity);
}

TEST(RenderTest, FormOverAStringFailsWhole) {
  XmlNode root = chainOfDepth(3000);
  EXPECT_EXIT((void)renderOver(root, std::string(100, '#'), 0), ::testing::ExitedWithCode(1),
              "call depth limit");
}

// Tag names, texts and indents are copied in pieces of fixed sizes; every length around
// those sizes must come out whole, at every depth up to several pieces of indent.
TEST(RenderTest, EveryShortNameTextAndIndentIsWhole) {
  for (size_t length = 1; length <= 40; ++length) {
    std::string name;
    for (size_t i = 0; i < length; ++i) name += static_cast<char>('a' + i % 26);
    for (int depth = 0; depth <= 21; ++depth) {
      XmlNode root = el(name);
      XmlNode cur = root;
      std::string expected = "<" + name + ">";
      for (int k = 1; k <= depth; ++k) {
        XmlNode next = el(name);
        add(cur, next);
        cur = next;
        expected += "\n" + std::string(static_cast<size_t>(2 * k), ' ') + "<" + name + ">";
      }
      add(cur, el("p", {tx(name)}));
      expected +=
          "\n" + std::string(static_cast<size_t>(2 * depth + 2), ' ') + "<p>" + name + "</p>";
      for (int k = depth; k >= 0; --k) {
        expected += "\n" + std::string(static_cast<size_t>(2 * k), ' ') + "</" + name + ">";
      }
      EXPECT_EQ(render(root), expected) << "name length " << length << ", depth " << depth;
      const RenderedOverString over = renderOver(root, std::string(length * 3, '#'), 0);
      EXPECT_EQ(std::string(over.head()) + std::string(over.rest()), expected)
          << "over a string, name length " << length << ", depth " << depth;
    }
  }
}

TEST(RenderTest, NoWhitespaceTellsCharacterData) {
  EXPECT_FALSE(noWhitespace(tx("x")));
  EXPECT_FALSE(noWhitespace(el("p")));
  EXPECT_FALSE(noWhitespace(el("p", {newComment("c"), newCData("d"), el("b")})));
  EXPECT_TRUE(noWhitespace(el("p", {el("b"), tx(" ")})));
  EXPECT_TRUE(noWhitespace(el("p", {character(xnEntity, "amp")})));
}

TEST(RenderTest, AddIndentAndAddImplAppend) {
  std::string out = "x";
  addIndent(out, 3, true);
  addIndent(out, 2, false);
  addImpl(out, el("b"), 4, 2, false, true);
  EXPECT_EQ(out, "x\n     <b />");
}

TEST(RenderDeathTest, DeepNestingReachesTheNestingLimit) {
  XmlNode root = chainOfDepth(3000);
  EXPECT_EXIT((void)render(root), ::testing::ExitedWithCode(1), "call depth limit");
  EXPECT_EXIT((void)findAll(root, "a"), ::testing::ExitedWithCode(1), "call depth limit");
}

}  // namespace
}  // namespace pagelinks
