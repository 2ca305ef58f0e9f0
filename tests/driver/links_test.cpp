#include "driver/links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "driver/console.h"
#include "driver/pagesizes.h"
#include "driver/pagetree.h"
#include "html/htmlparser.h"
#include "path/os.h"
#include "testing/sanitized.h"
#include "tree/xmlrender.h"

namespace pagelinks {
namespace {

XmlNode el(std::string tag, std::vector<XmlNode> kids = {}) {
  XmlNode n = newElement(std::move(tag));
  for (XmlNode& k : kids) add(n, std::move(k));
  return n;
}

// The page's tree, its `a` elements listed in links as the reader makes them.
XmlNode parseListing(std::string_view page, std::deque<XmlNodeObj*>& links) {
  return parseHtml(StringStream::overView(page), std::string(kHtmlSourceName), nullptr,
                   {.links = &links});
}

XmlNode withAttrs(XmlNode n,
                  std::initializer_list<std::pair<std::string_view, std::string_view>> a) {
  setAttrs(n, newStringTable(a, StringTableMode::caseSensitive));
  return n;
}

// What the driver prints for a parsed page: the tree, then the link report.
std::string printedFor(const XmlNode& root) {
  ::testing::internal::CaptureStdout();
  echoBinSafe({render(root)});
  reportLinks(root);
  return ::testing::internal::GetCapturedStdout();
}

// A tree's `a` elements as the reader lists them: the root first when it is one.
std::deque<XmlNodeObj*> listedLinks(const XmlNode& root) {
  std::vector<XmlNode> found;
  if (root && kind(root) == xnElement && tag(root) == "a") found.push_back(root);
  findAll(root, "a", found);
  std::deque<XmlNodeObj*> links;
  for (const XmlNode& n : found) links.push_back(n.get());
  return links;
}

// The report of the links the reader listed, from a page of pageSize bytes.
std::string listedReportFor(XmlNode root, std::deque<XmlNodeObj*> links, size_t pageSize) {
  ::testing::internal::CaptureStdout();
  reportLinks(PageTree{.root = std::move(root), .links = std::move(links), .pageSize = pageSize});
  return ::testing::internal::GetCapturedStdout();
}

// The report, which the links listed from a small page and from a large one (whose hrefs
// are copied out of the tree) must print alike.
std::string reportFor(const XmlNode& root) {
  ::testing::internal::CaptureStdout();
  reportLinks(root);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(listedReportFor(root, listedLinks(root), 64), printed) << "listed, small page";
  EXPECT_EQ(listedReportFor(root, listedLinks(root), kLargePage), printed) << "listed, large page";
  return printed;
}

TEST(LinkReportTest, WorkedExamplePage) {
  XmlNode root = el(
      "html", {el("body", {withAttrs(el("a", {newText("Guide")}), {{"href", "/docs/guide.html"}}),
                           withAttrs(el("a", {newText("Top")}), {{"name", "top"}}),
                           el("a", {newText("x")})})});
  EXPECT_EQ(printedFor(root),
            "<html>\n"
            "  <body>\n"
            "    <a href=\"/docs/guide.html\">Guide</a>\n"
            "    <a name=\"top\">Top</a>\n"
            "    <a>x</a>\n"
            "  </body>\n"
            "</html>\n"
            "striping\n"
            "found a link!/docs/guide\n"
            "Key has no attribute href\n"
            "Key has no attribute href\n");
}

TEST(LinkReportTest, PageWithItsOwnLineFeeds) {
  XmlNode a = withAttrs(el("a", {newText("Y")}), {{"href", "/x/y.html"}});
  XmlNode body = el("body", {newText("\n"), a, newText("\n")});
  XmlNode html = el("html", {newText("\n"), body, newText("\n")});
  XmlNode root = el("document", {html, newText("\n")});
  EXPECT_EQ(printedFor(root),
            "<document><html>\n"
            "<body>\n"
            "<a href=\"/x/y.html\">Y</a>\n"
            "</body>\n"
            "</html>\n"
            "</document>\n"
            "striping\n"
            "found a link!/x/y\n");
}

TEST(LinkReportTest, DriverLinePerHref) {
  struct Case {
    std::string_view href;
    std::string_view line;
  } cases[] = {
      {"/docs/guide.html", "found a link!/docs/guide"},
      {"guide.html", "found a link!/guide"},
      {"/index.html", "found a link!//index"},
      {"../img/logo.png", "found a link!../img/logo"},
      {"/usr/local/", "found a link!/usr/local/"},
      {"/", "found a link!//"},
      {"", "found a link!/"},
      {"file", "found a link!/file"},
      {".bashrc", "found a link!/.bashrc"},
      {"dir/.hidden.txt", "found a link!dir/.hidden"},
      {"archive.tar.gz", "found a link!/archive.tar"},
      {"name.", "found a link!/name."},
      {"a..b", "found a link!/a."},
      {"a//b", "found a link!a//b"},
      {"//x", "found a link!//x"},
      {"page.php?id=1.5", "found a link!/page.php?id=1"},
      {"#top", "found a link!/#top"},
      {"rel1.2/", "found a link!rel1.2/"},
  };
  for (const Case& c : cases) {
    XmlNode root = el("p", {withAttrs(el("a"), {{"href", c.href}})});
    EXPECT_EQ(reportFor(root), "striping\n" + std::string(c.line) + "\n") << c.href;
  }
}

TEST(LinkReportTest, WhichElementsReport) {
  struct Case {
    const char* name;
    XmlNode root;
    std::string expected;
  } cases[] = {
      {"no a element", el("p", {el("b", {newText("x")})}), ""},
      {"text root", newText("just text"), ""},
      {"comment root", newComment("a"), ""},
      {"capital HREF is another key", el("p", {withAttrs(el("a"), {{"HREF", "/x.html"}})}),
       "Key has no attribute href\n"},
      {"capital tag is not a", el("p", {withAttrs(el("A"), {{"href", "/x"}})}), ""},
      {"empty table", el("p", {withAttrs(el("a"), {})}), "Key has no attribute href\n"},
      {"nested: outer first",
       el("div", {withAttrs(el("a", {el("b", {withAttrs(el("a"), {{"href", "in.html"}})})}),
                            {{"href", "out/o.html"}})}),
       "striping\nfound a link!out/o\nstriping\nfound a link!/in\n"},
      {"root a reported first",
       withAttrs(el("a", {withAttrs(el("a"), {{"href", "/b.html"}}), newText("t")}),
                 {{"href", "/a.html"}}),
       "striping\nfound a link!//a\nstriping\nfound a link!//b\n"},
      {"root a without href", el("a", {newText("x")}), "Key has no attribute href\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(reportFor(c.root), c.expected) << c.name;
}

// The report reads the hrefs of later links ahead of the one it prints; pages shorter and
// longer than that reach, with links lacking an href or holding an empty one among them,
// still give each link its own lines in document order.
TEST(LinkReportTest, ManyLinksInOrder) {
  const std::string_view hrefs[] = {"/d/a.html", "", "b", "c/d/", "x.y.z", "/", "//q", "e/f.g"};
  const size_t counts[] = {0, 1, 7, 8, 9, 16, 17, 40};
  for (size_t count : counts) {
    XmlNode body = el("body");
    std::string expected;
    for (size_t i = 0; i < count; ++i) {
      if (i % 3 == 2) {
        add(body, el("a"));
        expected += "Key has no attribute href\n";
        continue;
      }
      const std::string_view href = hrefs[i % std::size(hrefs)];
      add(body, el("p", {withAttrs(el("a"), {{"href", href}})}));
      const SplitFileView parts = splitFileView(href);
      expected +=
          "striping\nfound a link!" + std::string(parts.dir) + "/" + std::string(parts.name) + "\n";
    }
    EXPECT_EQ(reportFor(el("html", {body})), expected) << count << " links";
  }
}

// Links at every depth of a deep tree, the deepest included, are reported in order.
TEST(LinkReportTest, LinksOfADeepTree) {
  for (const int depth : {999, 1000, 1001, 1500}) {
    XmlNode top = el("div");
    XmlNode at = top;
    std::string expected;
    for (int level = 1; level <= depth; ++level) {
      XmlNode next = level % 250 == 0
                         ? withAttrs(el("a"), {{"href", "/l" + std::to_string(level) + ".h"}})
                         : el("div");
      if (level % 250 == 0) expected += "striping\nfound a link!//l" + std::to_string(level) + "\n";
      add(at, next);
      at = next;
    }
    add(at, withAttrs(el("a"), {{"href", "deep/x.y"}}));
    expected += "striping\nfound a link!deep/x\n";
    EXPECT_EQ(reportFor(top), expected) << depth << " levels";
  }
}

// Handed the only reference to a parsed tree, the report releases it beside the lines it
// writes; the hrefs it prints are its own copies, and a node that the caller kept stays.
// Links without an href, with an empty one and with one longer than a block of copies
// are among them.
TEST(LinkReportTest, LettingGoOfAParsedTree) {
  std::string page = "<html><body>";
  for (int i = 0; i < 3000; ++i) {
    page +=
        i % 5 == 4 ? "<a name=n>x</a>" : "<p><a href=\"/d" + std::to_string(i) + "/p.html\">l</a>";
    if (i % 1000 == 7) page += "<a href=''>e</a><a href=" + std::string(100000, 'h') + ">h</a>";
  }
  const std::string expected = reportFor(parseHtml(page));
  std::deque<XmlNodeObj*> links;
  XmlNode root = parseListing(page, links);
  XmlNode kept = root;
  while (len(kept) > 0) kept = child(kept, len(kept) - 1);
  EXPECT_EQ(listedReportFor(std::move(root), std::move(links), std::max(page.size(), kLargePage)),
            expected);
  EXPECT_EQ(text(kept), "x");
}

// The copies' memory is a speed-up's: where that block cannot be had, the report reads the
// links from the tree, as for a small page, and the run goes on.
TEST(LinkReportTest, NoMemoryForTheCopies) {
#ifdef PL_SANITIZED_ALLOCATOR
  GTEST_SKIP() << "a sanitizer's allocator reports an impossible allocation itself";
#endif
  const std::string page = "<p><a href=/d/one.html>1</a><a>none</a><a href=two.h>2</a>";
  const std::string expected = reportFor(parseHtml(page));
  std::deque<XmlNodeObj*> links;
  XmlNode root = parseListing(page, links);
  // A block as large as a page of an exbibyte cannot be had anywhere.
  EXPECT_EQ(listedReportFor(std::move(root), std::move(links), size_t{1} << 60), expected);
}

// The reader lists a page's links as it makes them; reported from that list, they read as
// the search of the tree finds them, on pages of every shape the reader builds.
TEST(LinkReportTest, LinksListedByTheReader) {
  const std::string_view fragments[] = {
      "<a href='/x/y.html'>t</a>",
      "<A HREF=/caps.htm>c</A>",
      "<a>no href</a>",
      "<a href=''>",
      "<div><a href=in/d.html><b><a href=nested.h>n</a></b></a></div>",
      "<p>para",
      "</p>",
      "<ul><li><a href=l1>1<li><a href=l2>2</ul>",
      "<table><tr><td><a href=t.h>t</table>",
      "<!-- <a href=comment> -->",
      "<![CDATA[<a href=cdata>]]>",
      "<x-a href=custom>x</x-a>",
      "</a>",
      "</div>",
      "text &amp; more",
      "<br>",
      "<img src=i.png>",
      "<a name=n href=two.h>",
  };
  std::mt19937 rng(11);
  std::vector<std::string> pages = {"<a href='/only/one.html'>root</a>", "", "no markup"};
  for (int i = 0; i < 300; ++i) {
    std::string page;
    for (int n = static_cast<int>(rng() % 30); n > 0; --n)
      page += fragments[rng() % std::size(fragments)];
    pages.push_back(page);
  }
  for (const std::string& page : pages) {
    const XmlNode searched = parseHtml(page);
    ::testing::internal::CaptureStdout();
    reportLinks(searched);
    const std::string expected = ::testing::internal::GetCapturedStdout();
    // As read from the page itself, and as if it were a large one, its hrefs copied.
    for (const size_t pageSize : {page.size(), kLargePage}) {
      std::deque<XmlNodeObj*> links;
      XmlNode root = parseListing(page, links);
      EXPECT_EQ(listedReportFor(std::move(root), std::move(links), pageSize), expected)
          << page << " as " << pageSize << " bytes";
    }
  }
}

}  // namespace
}  // namespace pagelinks
