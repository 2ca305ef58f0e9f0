#include "driver/links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/console.h"
#include "html/htmlparser.h"
#include "path/os.h"
#include "tree/xmlrender.h"

namespace pagelinks {
namespace {

XmlNode el(std::string tag, std::vector<XmlNode> kids = {}) {
  XmlNode n = newElement(std::move(tag));
  for (XmlNode& k : kids) add(n, std::move(k));
  return n;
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

// The report, which the search ahead must print alike.
std::string reportFor(const XmlNode& root) {
  ::testing::internal::CaptureStdout();
  reportLinks(root);
  std::string printed = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  {
    LinkSearch search(root);
    search.report(root);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), printed) << "searched ahead";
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

// A tree nested deeper than the search ahead goes is searched again by the report, which
// finds every link, the deepest included, in order.
TEST(LinkReportTest, SearchAheadOfADeepTree) {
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
TEST(LinkReportTest, LettingGoOfAParsedTree) {
  std::string page = "<html><body>";
  for (int i = 0; i < 3000; ++i) {
    page +=
        i % 5 == 4 ? "<a name=n>x</a>" : "<p><a href=\"/d" + std::to_string(i) + "/p.html\">l</a>";
  }
  const std::string expected = reportFor(parseHtml(page));
  XmlNode root = parseHtml(page);
  XmlNode kept = root;
  while (len(kept) > 0) kept = child(kept, len(kept) - 1);
  const std::string tree = render(root);
  // The tree is printed while the search runs, as the driver does.
  ::testing::internal::CaptureStdout();
  {
    LinkSearch search(root);
    EXPECT_EQ(render(root), tree);
    search.report(std::move(root));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
  EXPECT_EQ(text(kept), "x");
}

}  // namespace
}  // namespace pagelinks
