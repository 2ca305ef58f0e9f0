#include "html/htmlparser.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "html/notation.h"
#include "tree/xmlrender.h"

namespace pagelinks {
namespace {

using testing::notation;
using namespace std::string_view_literals;

std::string tree(std::string_view page) { return notation(parseHtml(page)); }

XmlNode parseHtmlWith(std::string_view page, const ParseHtmlOptions& options) {
  return parseHtml(StringStream::overView(page), std::string(kHtmlSourceName), nullptr, options);
}

// The messages, without the "unknown_html_doc(l, c) Error: " prefix.
std::vector<std::string> messages(std::string_view page) {
  std::vector<std::string> list;
  parseHtml(newStringStream(std::string(page)), "unknown_html_doc", &list);
  for (std::string& m : list) m = m.substr(m.find(" Error: ") + 8);
  return list;
}

struct TreeCase {
  std::string_view page;
  const char* tree;
};

TEST(ParseHtml, RecoveryRules) {
  const TreeCase cases[] = {
      {"<p>Hello <b>world</b></p>", R"(p ["Hello ", b ["world"]])"},
      {"<ul><li>one<li>two</ul>", R"(ul [li ["one"], li ["two"]])"},
      {"<table><tr><td>a<td>b<tr><td>c</table>",
       R"(table [tr [td ["a"], td ["b"]], tr [td ["c"]]])"},
      {"<select><option>a<option>b</select>", R"(select [option ["a"], option ["b"]])"},
      {"<p>one<div>two</div>three</p>", R"(p ["one", div ["two"], "three"])"},
      {"<p>a<p>b", R"(document [p ["a"], p ["b"]])"},
      {"<b>bold <i>both</b> plain</i>", R"(b ["bold ", i ["both"]])"},
      {"<div>\n<br>\n<img src='x.png'>\n</div>\n",
       "document [div [\"\n\", br, \"\n\", img(src=x.png), \"\n\"], \"\n\"]"},
      {"<br></br>", "br"},
      {"<div><br>x</br></div>", R"(div [br, "x"])"},
      {"<div><span>x</div><a href='u'>link</a>", R"(div [span ["x"], "link"])"},
      {"<input name=a><label>x</label>", R"(input(name=a) [label ["x"]])"},
      {"<p>caf&eacute; &amp; cr&egrave;me &bogus;</p>",
       R"(p ["caf", "é", " ", "&", " ", "cr", "è", "me "])"},
      {"<a href>x</a>", R"(a(href=) ["x"])"},
      {"</x>text", R"("text")"},
      {"", "document"},
      {"<!DOCTYPE html>", "document"},
      {"<!DOCTYPE html><html><head><title>T</title></head><body>x</body></html>",
       R"(html [head [title ["T"]], body ["x"]])"},
      {"<script>if (a < b) f();</script>", R"(script ["if (a ", "<", " ", "b) f();"])"},
      {"<DIV Class=x>y</div>", R"(div(Class=x) ["y"])"},
      {"<optgroup><option>a<optgroup>b", R"(document [optgroup, option ["a", optgroup ["b"]]])"},
      {"<dl><dt>a<dd>b<dt>c</dl>", R"(dl [dt ["a"], dd ["b"], dt ["c"]])"},
      {"<!--c--><![CDATA[d]]>", R"(document [<!--c-->, <![CDATA[d]]>])"},
      {"<?xml version='1.0'?><p/>", "p"},
      {"<a b='c'/x>", R"(a(b=c) ["x>"])"},
      {"a\0b"sv, R"("a")"},
      {"<p>a\0b</p>"sv, R"(p ["a"])"},
      {"\xEF\xBB\xBF<p>x</p>", R"(p ["x"])"},
      {"<p>\r\na\r\n</p>\r\n", "document [p [\"\n\", \"a\n\"], \"\n\"]"},
  };
  for (const TreeCase& c : cases) {
    EXPECT_EQ(tree(c.page), c.tree) << "page: " << c.page;
    for (int64_t window : {1, 2, 5}) {
      EXPECT_EQ(notation(parseHtmlWith(c.page, {.window = window})), c.tree)
          << "window " << window << ": " << c.page;
    }
  }
}

TEST(ParseHtml, AttributesKeepTheirCaseAndTheLastValue) {
  XmlNode a = parseHtml("<A HREF='x' class=c Class=d class=e>");
  ASSERT_EQ(tag(a), "a");
  StringTable t = attrs(a);
  ASSERT_TRUE(t);
  EXPECT_EQ(len(t), 3);
  EXPECT_EQ(t["HREF"], "x");
  EXPECT_EQ(t["class"], "e");
  EXPECT_EQ(t["Class"], "d");
  EXPECT_FALSE(hasKey(t, "href"));

  // Without attributes there is no table; a tag whose attributes are all faulty has one.
  EXPECT_FALSE(attrs(parseHtml("<a>x</a>")));
  XmlNode faulty = parseHtml("<a b/>");
  ASSERT_TRUE(attrs(faulty));
  EXPECT_EQ(attrs(faulty)["b"], "");
}

TEST(ParseHtml, ElementsCarryTheirTagNumber) {
  XmlNode root = parseHtml("<tr><td>x</td><main>y</main></tr>");
  EXPECT_EQ(clientData(root), 116);
  EXPECT_EQ(clientData(child(root, 0)), 109);
  EXPECT_EQ(clientData(child(root, 1)), 0);
}

TEST(ParseHtml, Messages) {
  struct Case {
    const char* page;
    std::vector<std::string> messages;
  } cases[] = {
      {"<p>Hello <b>world</b></p>", {}},
      {"<ul><li>one<li>two</ul>", {"</li> expected", "</li> expected", "</ul> expected"}},
      {"<p>a<p>b", {"</p> expected", "</p> expected"}},
      {"</x>text", {"unexpected ending tag: x", "unexpected ending tag: x"}},
      {"<div><br>x</br></div>", {"</div> expected"}},
      {"<div><span>x</div><a href='u'>link</a>",
       {"</span> expected", "<some_tag> expected", "<some_tag> expected", "</div> expected"}},
      {"<script>if (a < b) f();</script>", {"name expected"}},
      {"<a x=>t</a>", {"attribute value expected"}},
      {"<a \x01>", {"'>' expected", "</a> expected"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(messages(c.page), c.messages) << "page: " << c.page;
  }
  std::vector<std::string> full;
  parseHtml(newStringStream("<p>a<p>b"), "doc", &full);
  EXPECT_EQ(full, (std::vector<std::string>{"doc(1, 7) Error: </p> expected",
                                            "doc(1, 8) Error: </p> expected"}));
}

// The top-level loop sees progress in input offsets: a comment that ends at the same
// window index at which it started, one refill later, is still read.
TEST(ParseHtml, TopLevelProgressAcrossARefill) {
  std::string page = "<!---->y<!--" + std::string(8179, 'a');
  ASSERT_EQ(page.size(), 8191u);
  page += "/bbbbb-->z";
  EXPECT_EQ(tree(page),
            "document [<!---->, \"y\", <!--" + std::string(8179, 'a') + "/bbbbb-->, \"z\"]");
}

// The same for the whitespace between two attributes.
TEST(ParseHtml, AttributeWhitespaceAcrossARefill) {
  std::string page = "<a b" + std::string(8187, ' ') + "\n    c>t</a>";
  EXPECT_EQ(render(parseHtml(page)), R"(<a b="" c="">t</a>)");
}

TEST(ParseHtml, UnquotedValueWithACrAsTheSentinel) {
  std::string head = "<a v=";
  std::string page = head + std::string(8191 - head.size(), 'x') + "\ry>t</a>";
  XmlNode a = parseHtml(page);
  EXPECT_EQ(attrs(a)["v"], std::string(8191 - head.size(), 'x') + "\ry");
  EXPECT_EQ(notation(child(a, 0)), R"("t")");
}

TEST(ParseHtml, PageOfExactlyOneWindow) {
  std::string body(8192 - 7, 'x');
  XmlNode p = parseHtml("<p>" + body + "</p>");
  EXPECT_EQ(notation(p), "p [\"" + body + "\"]");
}

TEST(ParseHtml, PageTextToPrintedLines) {
  // The page's own line feeds shape the output; the final one is a second top-level node.
  std::string page = "<html>\n<body>\n<a href=\"/x/y.html\">Y</a>\n</body>\n</html>\n";
  EXPECT_EQ(render(parseHtml(page)),
            "<document><html>\n<body>\n<a href=\"/x/y.html\">Y</a>\n</body>\n</html>\n"
            "</document>");

  std::string packed =
      "<html><body><a href=\"/docs/guide.html\">Guide</a><a name=\"top\">Top</a><a>x</a>"
      "</body></html>";
  XmlNode root = parseHtml(packed);
  EXPECT_EQ(render(root),
            "<html>\n"
            "  <body>\n"
            "    <a href=\"/docs/guide.html\">Guide</a>\n"
            "    <a name=\"top\">Top</a>\n"
            "    <a>x</a>\n"
            "  </body>\n"
            "</html>");
  std::vector<XmlNode> links = findAll(root, "a");
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(attrs(links[0])["href"], "/docs/guide.html");
  EXPECT_FALSE(hasKey(attrs(links[1]), "href"));
  EXPECT_FALSE(attrs(links[2]));
}

std::string nested(int levels) {
  std::string page;
  for (int i = 0; i < levels; ++i) page += "<div>";
  page += "x";
  for (int i = 0; i < levels; ++i) page += "</div>";
  return page;
}

TEST(ParseHtml, FourHundredLevelsWork) {
  XmlNode root = parseHtml(nested(400));
  int depth = 0;
  for (XmlNode n = root; kind(n) == xnElement; n = child(n, 0)) ++depth;
  EXPECT_EQ(depth, 400);
  // Elements without character data each start a line; the innermost holds the text.
  std::string printed = render(root);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2 * 399);
  EXPECT_NE(printed.find(std::string(2 * 399, ' ') + "<div>x</div>\n"), std::string::npos);
}

// The same tree made of nodes from the heap, one by one.
XmlNode heapCopy(const XmlNode& n) {
  if (kind(n) != xnElement) return newCharacterNode(kind(n), std::string(text(n)));
  XmlNode e = newElement(tag(n));
  setClientData(e, clientData(n));
  if (StringTable t = attrs(n)) {
    StringTable copy = newStringTable(StringTableMode::caseSensitive);
    for (const StringTableEntry& entry : *t) put(copy, entry.key, entry.value);
    setAttrs(e, copy);
  }
  for (const XmlNode& c : children(n)) add(e, heapCopy(c));
  return e;
}

// The reader takes its nodes from an arena; what it makes prints as the same tree made
// from the heap, and any part of it a caller keeps stays valid once the rest is gone.
TEST(ParseHtml, TreesFromTheArenaAreLikeHeapTrees) {
  std::string big;
  for (int i = 0; i < 3000; ++i) {
    big += "<p class=\"c" + std::to_string(i) + "\" id=x" + std::to_string(i) +
           ">text &amp; more <a href='/a/long/path/" + std::to_string(i) + "'>link</a><br>";
  }
  const std::string pages[] = {
      "<html><head><title>t</title></head><body><p>a<p>b<!-- c --></body></html>",
      "<ul><li>one<li>two</ul><custom-tag data-x=1>&nbsp;<![CDATA[<x>]]></custom-tag>",
      "plain text only",
      big,
  };
  for (const std::string& page : pages) {
    XmlNode root = parseHtml(page);
    EXPECT_EQ(render(root), render(heapCopy(root))) << page.substr(0, 60);
  }
  XmlNode kept;
  std::string expected;
  {
    XmlNode root = parseHtml(big);
    kept = child(root, 1500);
    expected = render(kept);
  }
  EXPECT_EQ(render(kept), expected);
  EXPECT_EQ(get(attrs(kept), "id"), "x1500");
}

// The program prints a page's tree over the page's own room, so a tree read from a view
// must hold none of the viewed bytes: texts of every kind and length (a long run that the
// reader hands over whole among them), names, attribute values and entities.
TEST(ParseHtml, TreeOfAViewKeepsNoneOfItsBytes) {
  const std::string longRun(70000, 'r');
  const std::string pages[] = {
      "<html><body class=\"c\"><p id=x>Hello &amp; <b>bold</b>\r\n</p><!-- note -->"
      "<![CDATA[ raw ]]><a href='/docs/guide.html'>Guide</a><Custom-Tag k=v>t</Custom-Tag>"
      "</body></html>",
      "<pre>" + longRun + "</pre><p>" + longRun + "\r\n" + longRun + "</p>",
      longRun,
  };
  for (const std::string& page : pages) {
    const std::string expected = render(parseHtml(page));
    std::string room = page;
    XmlNode tree = parseHtml(std::string_view(room));
    std::fill(room.begin(), room.end(), '#');
    EXPECT_EQ(render(tree), expected) << page.substr(0, 60);
  }
}

// Read from room whose pages go back behind the reader, a page gives the tree and the
// links of a plain read, and none of its whole pages is resident afterwards: the run
// does not hold the page beside its tree.
TEST(ParseHtml, ReadingThatDiscardsThePageGivesTheSameTree) {
  std::string large;
  while (large.size() < (size_t{5} << 20)) {
    large += "<div class=\"c\"><a href=\"/p/" + std::to_string(large.size()) + "\">link</a> text ";
    large += std::string(300, 't') + "</div>\n";
  }
  const std::string pages[] = {"<p>small <a href=x>a</a></p>", large};
  for (const std::string& page : pages) {
    std::deque<XmlNodeObj*> plainLinks;
    const XmlNode plain = parseHtmlWith(page, {.links = &plainLinks});
    const std::string expected = render(plain);
    std::string room = page;
    std::deque<XmlNodeObj*> links;
    XmlNode tree = parseHtmlWith(room, {.links = &links, .pagesGoBack = true});
    EXPECT_EQ(render(tree), expected);
    ASSERT_EQ(links.size(), plainLinks.size());
    for (size_t i = 0; i < links.size(); ++i) {
      EXPECT_EQ(render(XmlNode(links[i])), render(XmlNode(plainLinks[i])));
    }
    const auto page4k = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(room.data());
    const uintptr_t first = (start + page4k - 1) & ~(page4k - 1);
    const uintptr_t last = (start + room.size()) & ~(page4k - 1);
    if (last <= first) continue;
    std::vector<unsigned char> in((last - first) / page4k);
    ASSERT_EQ(mincore(reinterpret_cast<void*>(first), last - first, in.data()), 0);
    EXPECT_EQ(std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }), 0);
  }
}

// The parse ahead stops short of its depth limit rather than reach the nesting limit of
// a chain that is not its own; within the limit it reads the tree parseHtml reads.
TEST(ParseHtml, StopsAtItsDepthLimit) {
  constexpr int kLimit = 300;
  struct Case {
    int levels;
    bool read;
  };
  // Each element adds two operations to the chain, the first one's below the limit.
  const Case cases[] = {{10, true}, {kLimit / 2 - 2, true}, {kLimit / 2 + 2, false}, {5000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.levels) + " levels");
    const std::string page = nested(c.levels);
    const ParseHtmlOptions ahead{.inputSize = page.size(), .depthLimit = kLimit};
    if (c.read) {
      EXPECT_EQ(render(parseHtmlWith(page, ahead)), render(parseHtml(page)));
    } else {
      EXPECT_THROW(parseHtmlWith(page, ahead), HelperGaveUp);
    }
  }
}

// levels open divs around inner.
std::string around(int levels, std::string_view inner) {
  std::string page;
  for (int i = 0; i < levels; ++i) page += "<div>";
  page += inner;
  for (int i = 0; i < levels; ++i) page += "</div>";
  return page;
}

// The content of an element of a childless tag met without its end tag is read without
// entering an operation for it where that operation could not meet a limit. At every depth
// around the limit of a parse ahead such an element must give up exactly where an empty
// element that does enter it gives up, on either parity of the limit.
const std::string_view kChildlessElements[] = {"<br>", "<img src=x>", "<BR>x", "<hr/>"};
constexpr std::string_view kEntersItsContent = "<span></span>";

TEST(ParseHtml, AChildlessElementMeetsTheDepthLimitAsAnyOther) {
  for (const int limit : {300, 301}) {
    for (int levels = limit / 2 - 4; levels <= limit / 2 + 1; ++levels) {
      const ParseHtmlOptions ahead{.depthLimit = limit};
      bool givesUp = false;
      try {
        parseHtmlWith(around(levels, kEntersItsContent), ahead);
      } catch (const HelperGaveUp&) {
        givesUp = true;
      }
      for (const std::string_view inner : kChildlessElements) {
        SCOPED_TRACE("limit " + std::to_string(limit) + ", " + std::to_string(levels) +
                     " levels, " + std::string(inner));
        const std::string page = around(levels, inner);
        if (givesUp) {
          EXPECT_THROW(parseHtmlWith(page, ahead), HelperGaveUp);
        } else {
          EXPECT_EQ(render(parseHtmlWith(page, ahead)), render(parseHtml(page)));
        }
      }
    }
  }
}

// How a child process running f ended: its exit status (-1 when it did not exit) and
// what it wrote on standard error.
struct ChildEnd {
  int status = -1;
  std::string stderrText;
};
template <class F>
ChildEnd runInChild(F&& f) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDERR_FILENO);
    f();
    std::_Exit(3);
  }
  ::close(fds[1]);
  ChildEnd end;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    end.stderrText.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    end.status = WEXITSTATUS(status);
  }
  return end;
}

// The same at the nesting limit itself: a childless element ends the run at the depth at
// which an empty element does, with the same traceback, on either parity of the chain.
TEST(ParseHtmlDeathTest, AChildlessElementMeetsTheNestingLimitAsAnyOther) {
  int ended = 0;
  for (int levels = 997; levels <= 999; ++levels) {
    for (const bool oneDeeper : {false, true}) {
      SCOPED_TRACE(std::to_string(levels) + " levels" + (oneDeeper ? ", one deeper" : ""));
      auto read = [&](std::string_view inner) {
        return runInChild([&] {
          const std::string page = around(levels, inner);
          std::optional<OpGuard> caller;
          if (oneDeeper) caller.emplace("caller", __FILE__, __LINE__);
          XmlNode root = parseHtml(page);
          std::exit(kind(root) == xnElement ? 0 : 2);
        });
      };
      const ChildEnd entering = read(kEntersItsContent);
      ASSERT_TRUE(entering.status == 0 || entering.status == 1) << entering.status;
      if (entering.status == 1) ++ended;
      for (const std::string_view inner : kChildlessElements) {
        const ChildEnd childless = read(inner);
        EXPECT_EQ(childless.status, entering.status) << inner;
        EXPECT_EQ(childless.stderrText, entering.stderrText) << inner;
      }
    }
  }
  // The depths tried reach the limit and stay below it.
  EXPECT_GT(ended, 0);
  EXPECT_LT(ended, 6);
}

TEST(ParseHtmlDeathTest, DeepNestingEndsAtTheNestingLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string page = nested(100000);
  EXPECT_EXIT(parseHtml(page), ::testing::ExitedWithCode(1), "call depth limit reached");
}

// The node of a text counts as an operation of the chain like that of an element, so a
// text one level below the deepest element the chain allows meets the limit. Called one
// operation deeper than usual, 999 elements take 1999 operations; their text takes the
// 2001st, an empty innermost element none.
TEST(ParseHtmlDeathTest, ATextBelowTheDeepestElementMeetsTheNestingLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int kLevels = 999;
  struct Case {
    std::string_view text;
    bool ends;
  };
  const Case cases[] = {{"x", true}, {" ", true}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("text '" + std::string(c.text) + "'");
    std::string page;
    for (int i = 0; i < kLevels; ++i) page += "<div>";
    page += c.text;
    for (int i = 0; i < kLevels; ++i) page += "</div>";
    auto read = [&page] {
      PL_OP("caller");
      XmlNode root = parseHtml(page);
      std::exit(kind(root) == xnElement ? 0 : 2);
    };
    if (c.ends) {
      EXPECT_EXIT(read(), ::testing::ExitedWithCode(1), "call depth limit reached");
    } else {
      EXPECT_EXIT(read(), ::testing::ExitedWithCode(0), "");
    }
  }
}

}  // namespace
}  // namespace pagelinks
