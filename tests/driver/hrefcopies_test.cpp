#include "driver/hrefcopies.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/helpers.h"
#include "driver/linkhref.h"
#include "html/htmlparser.h"

namespace pagelinks {
namespace {

// Links with hrefs of every kind: none, empty, short, and longer than a block of copies.
std::string pageOfLinks() {
  std::string page = "<html><body>";
  for (size_t i = 0; i < 2000; ++i) {
    page += i % 7 == 3 ? "<a name=n>x</a>" : "<a href=/d" + std::to_string(i) + "/p.html>l</a>";
    if (i % 500 == 1) page += "<a href=''>e</a><a href=" + std::string(70000 + i, 'h') + ">h</a>";
  }
  return page;
}

// What the copier did with a parsed page: whether every href it handed out reads as the
// tree's, whether they were its own copies (not views into the tree), and whether it let
// go of the tree.
std::string copierRun(size_t firstMemory) {
  const std::string page = pageOfLinks();
  std::deque<XmlNodeObj*> links;
  XmlNode tree = parseHtml(StringStream::overView(page), std::string(kHtmlSourceName), nullptr,
                           {.links = &links});
  std::vector<std::string_view> views;
  std::vector<std::string> hrefs;
  for (XmlNodeObj* link : links) {
    views.push_back(hrefOf(link));
    hrefs.emplace_back(views.back());
  }
  bool same = true;
  bool copied = false;
  {
    HrefCopies copies(links, tree, firstMemory);
    for (size_t i = 0; i < links.size(); ++i) {
      const std::string_view href = copies.at(i);
      same = same && lacksHref(href) == lacksHref(views[i]) && href == hrefs[i];
      copied = copied || (!href.empty() && !lacksHref(href) && href.data() != views[i].data());
    }
  }
  return std::string("same ") + (same ? "yes" : "no") + ", copied " + (copied ? "yes" : "no") +
         ", released " + (tree ? "no" : "yes");
}

// Pins this process to the first CPU it may use, as `taskset -c` would.
void pinToOneCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) std::abort();
  int first = 0;
  while (!CPU_ISSET(first, &set)) ++first;
  CPU_ZERO(&set);
  CPU_SET(first, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::abort();
}

// With a helper, the hrefs are copies whatever the first memory (none, a few bytes, the
// page's size: blocks are taken past it), and the tree is released; the caller reads the
// same hrefs either way.
TEST(HrefCopiesTest, ACopyOfEveryHrefThenTheTreeGoes) {
  if (usableCores() < 2) GTEST_SKIP() << "no helper starts on one CPU";
  for (const size_t firstMemory : {size_t{0}, size_t{5}, pageOfLinks().size()}) {
    EXPECT_EQ(copierRun(firstMemory), "same yes, copied yes, released yes")
        << firstMemory << " bytes of memory first";
  }
}

// On one usable CPU no helper starts: the hrefs are read from the tree, which stays the
// caller's. The process's CPU set is counted once, so the run is made in a fresh one.
TEST(HrefCopiesDeathTest, OnOneCpuTheTreeIsReadInPlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pinToOneCpu();
        std::fprintf(stderr, "%s\n", copierRun(pageOfLinks().size()).c_str());
        std::exit(usableCores() == 1 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "same yes, copied no, released no");
}

}  // namespace
}  // namespace pagelinks
