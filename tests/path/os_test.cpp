/*
 * Checks the path helpers against tables of paths with their expected pieces: cutting into
 * directory, name and extension, cutting into head and tail, cleaning the end of a path, and
 * joining two paths. The cutting into three is also run over generated paths. There the views are
 * compared with the copying form, and the copying form with a slow scan kept here as a reference.
 * Each test builds its own cases and shares no state, so order does not matter.
 */
#include "path/os.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pagelinks {
namespace {

// The extension begins at the last dot that is neither the first byte of the name, nor the last
// byte of the path, nor followed by another dot. So "a.b." skips its final dot and gives "a" and
// ".b.", while "a..b" gives "a." and ".b". The directory loses the slash it is cut at, except for
// the root.
TEST(SplitFileTest, DirNameExt) {
  struct Case {
    std::string_view path, dir, name, ext;
  } cases[] = {
      {"/docs/guide.html", "/docs", "guide", ".html"},
      {"guide.html", "", "guide", ".html"},
      {"/index.html", "/", "index", ".html"},
      {"../img/logo.png", "../img", "logo", ".png"},
      {"/usr/local/", "/usr/local", "", ""},
      {"/", "/", "", ""},
      {"", "", "", ""},
      {"file", "", "file", ""},
      {".bashrc", "", ".bashrc", ""},
      {"dir/.hidden.txt", "dir", ".hidden", ".txt"},
      {"archive.tar.gz", "", "archive.tar", ".gz"},
      {"name.", "", "name.", ""},
      {"a..b", "", "a.", ".b"},
      {"a//b", "a/", "b", ""},
      {"//x", "/", "x", ""},
      {"page.php?id=1.5", "", "page.php?id=1", ".5"},
      {"#top", "", "#top", ""},
      {"rel1.2/", "rel1.2", "", ""},
      // Further corners of the dot rule.
      {"a.b/c", "a.b", "c", ""},
      {"x/a.", "x", "a.", ""},
      {".", "", ".", ""},
      {"..", "", "..", ""},
      {"a.b.", "", "a", ".b."},
      {"/.x.y", "/", ".x", ".y"},
      {"a\\b.c", "", "a\\b", ".c"},
  };
  for (const Case& c : cases) {
    SplitFileResult r = splitFile(c.path);
    EXPECT_EQ(r.dir, c.dir) << "path \"" << c.path << "\"";
    EXPECT_EQ(r.name, c.name) << "path \"" << c.path << "\"";
    EXPECT_EQ(r.ext, c.ext) << "path \"" << c.path << "\"";
  }
}

// The views cut every path where splitFile cuts it, and point into the path itself.
TEST(SplitFileTest, ViewsMatchTheCopies) {
  // One byte for each role in the rule: separator, dot and ordinary. Lengths 0 to 6 give 1 + 3 + 9
  // + ... + 729 = 1093 paths.
  const std::string_view alphabet = "/.a";
  std::vector<std::string> paths = {""};
  for (size_t length = 1; length <= 6; ++length) {
    // New paths gather here because growing the vector inside the range loop over it would
    // invalidate the loop's iterators.
    std::vector<std::string> longer;
    for (const std::string& p : paths) {
      // Extends just the paths of the previous length; extending shorter ones again would add
      // duplicates.
      if (p.size() != length - 1) continue;
      for (char c : alphabet) longer.push_back(p + c);
    }
    paths.insert(paths.end(), longer.begin(), longer.end());
  }
  auto inside = [](std::string_view piece, std::string_view path) {
    // An empty piece passes wherever it points, since it has no bytes to locate.
    return piece.empty() || (piece.data() >= path.data() &&
                             piece.data() + piece.size() <= path.data() + path.size());
  };
  for (const std::string& path : paths) {
    const SplitFileResult copies = splitFile(path);
    const SplitFileView views = splitFileView(path);
    EXPECT_EQ(views.dir, copies.dir) << "path \"" << path << "\"";
    EXPECT_EQ(views.name, copies.name) << "path \"" << path << "\"";
    EXPECT_EQ(views.ext, copies.ext) << "path \"" << path << "\"";
    EXPECT_TRUE(inside(views.dir, path) && inside(views.name, path) && inside(views.ext, path))
        << "path \"" << path << "\"";
  }
}

// The rule spelt out one byte at a time from the end, as the cut was first written: the
// searches in splitFileView must cut every path exactly here.
SplitFileResult plainSplitFile(std::string_view path) {
  // Both ends are inclusive, so an empty piece arrives as first > last: "dir/" asks for its name
  // as slice(4, 3).
  auto slice = [&path](int64_t first, int64_t last) {
    return first > last ? std::string()
                        : std::string(path.substr(static_cast<size_t>(first),
                                                  static_cast<size_t>(last - first + 1)));
  };
  SplitFileResult r;
  const auto last = static_cast<int64_t>(path.size()) - 1;
  int64_t nameStart = 0;
  // Zero means no dot found. No real dot can be recorded there, because the scan stops at index 0
  // before it tests for one.
  int64_t dot = 0;
  // An empty path starts at -1, skips the loop and returns three empty pieces.
  for (int64_t i = last; i >= 0; --i) {
    const char c = path[static_cast<size_t>(i)];
    if (c == '/' || i == 0) {
      if (c == '/') {
        r.dir = i == 0 ? std::string("/") : slice(0, i - 1);
        nameStart = i + 1;
      }
      if (dot > i) {
        r.name = slice(nameStart, dot - 1);
        r.ext = slice(dot, last);
      } else {
        r.name = slice(nameStart, last);
      }
      break;
    }
    // Index 0 has already left the loop, so i - 1 is valid, and i < last guards i + 1. The dot ==
    // 0 test keeps the dot nearest the end.
    if (c == '.' && i < last && path[static_cast<size_t>(i - 1)] != '/' &&
        path[static_cast<size_t>(i + 1)] != '.' && dot == 0) {
      dot = i;
    }
  }
  return r;
}

TEST(SplitFileTest, CutsLikeTheByteByByteScan) {
  // Every path of up to 8 bytes over slash, dot and two letters, and some longer ones.
  const std::string_view alphabet = "/.ab";
  std::vector<std::string> paths = {""};
  // Indexing stays valid while push_back grows the vector. Paths of 8 bytes are not extended,
  // which ends the loop after 87381 paths.
  for (size_t from = 0; from < paths.size(); ++from) {
    if (paths[from].size() == 8) continue;
    for (char c : alphabet) paths.push_back(paths[from] + c);
  }
  paths.insert(paths.end(), {"/docs/section42/page4242.html", "../../a.b.c/d..e.f.",
                             "x/" + std::string(300, '.') + "y.z", std::string(70, '/')});
  for (const std::string& path : paths) {
    const SplitFileResult want = plainSplitFile(path);
    const SplitFileResult got = splitFile(path);
    // ASSERT stops at the first differing path, so one broken rule does not print thousands of
    // failures.
    ASSERT_EQ(got.dir, want.dir) << "path \"" << path << "\"";
    ASSERT_EQ(got.name, want.name) << "path \"" << path << "\"";
    ASSERT_EQ(got.ext, want.ext) << "path \"" << path << "\"";
  }
}

// Just one slash is dropped at the cut, so "a//b" keeps "a/" as its head.
TEST(SplitPathTest, HeadTailAndFilename) {
  struct Case {
    std::string_view path, head, tail, filename;
  } cases[] = {
      {"/etc/ssl/cert.pem", "/etc/ssl", "cert.pem", "cert.pem"},
      {"/x", "/", "x", "x"},
      {"x", "", "x", "x"},
      {"", "", "", ""},
      {"a/b/", "a/b", "", ""},
      {"/", "/", "", ""},
      {"a//b", "a/", "b", "b"},
  };
  for (const Case& c : cases) {
    SplitPathResult r = splitPath(c.path);
    EXPECT_EQ(r.head, c.head) << "path \"" << c.path << "\"";
    EXPECT_EQ(r.tail, c.tail) << "path \"" << c.path << "\"";
    EXPECT_EQ(extractFilename(c.path), c.filename) << "path \"" << c.path << "\"";
  }
}

// A lone "." step at the end goes, but ".." and a name ending in a dot stay. An empty path stays
// empty even when a slash is asked for.
TEST(NormalizePathEndTest, TrailingSlashesAndDotSteps) {
  struct Case {
    std::string_view path;
    bool withSlash;
    std::string_view expected;
  } cases[] = {
      {"a//", false, "a"},  {"a/.", false, "a"},      {"///", false, "/"},  {".", false, "."},
      {"a", true, "a/"},    {".", true, "./"},        {"", false, ""},      {"", true, ""},
      {"/./.", false, "/"}, {"/./.", true, "/"},      {"a/./", true, "a/"}, {"a/..", false, "a/.."},
      {"a.", false, "a."},  {"/etc/", false, "/etc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizePathEnd(c.path, c.withSlash), c.expected)
        << "path \"" << c.path << "\" withSlash " << c.withSlash;
    // The in-place overload changes its argument, so it gets a copy and must agree with the
    // returning one.
    std::string inPlace(c.path);
    normalizePathEnd(inPlace, c.withSlash);
    EXPECT_EQ(inPlace, c.expected) << "in place, path \"" << c.path << "\"";
  }
}

// A ".." removes the step before it, stays at the front when none is left, and cannot climb above
// the root: "a/b" with "../../.." gives "..", "/a" with ".." gives "/".
TEST(JoinPathTest, Joins) {
  struct Case {
    std::string_view head, tail, expected;
  } cases[] = {
      {"/etc/ssl/certs", "*", "/etc/ssl/certs/*"},
      {"/etc/ssl/certs/", "*.0", "/etc/ssl/certs/*.0"},
      {"", "*", "*"},
      {"certs/./x/../y", "*", "certs/y/*"},
      {"a", "..", "."},
      {"a/", "b/", "a/b/"},
      {"a", "/b", "a/b"},
      {"a//b", "c", "a/b/c"},
      {"", "", ""},
      // Further cases worked through the step rules.
      {"/", "x", "/x"},
      {"/a", "..", "/"},
      {"", "/b", "/b"},
      {"..", "..", "../.."},
      {"a/b", "../../..", ".."},
      {"/etc", "", "/etc"},
      {"/etc/", "", "/etc/"},
      {".", "x", "./x"},  // the "." that an empty result becomes stays in front
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joinPath(c.head, c.tail), c.expected)
        << "head \"" << c.head << "\" tail \"" << c.tail << "\"";
  }
}

}  // namespace
}  // namespace pagelinks
