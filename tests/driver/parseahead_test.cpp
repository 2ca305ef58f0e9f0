// The tree read ahead is handed over only for a page read to its end that came whole; in
// every other case the caller is told to parse, and nothing is left waiting. Which page is
// read ahead, and which one the fetch returned, the page reader knows by its room
// (pagereading_test.cpp).
#include "driver/parseahead.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/trace.h"
#include "html/htmlparser.h"
#include "tree/xmlrender.h"

namespace pagelinks {
namespace {

// Pages as large as the reading ahead is for, or nearly.
constexpr size_t kFrom = size_t{1} << 20;

std::string largePage() {
  std::string page;
  while (page.size() < kFrom + 1000) {
    page += "<p class=c>text &amp; more <a href='/a/b.html'>link</a><br><!-- x -->\n";
  }
  return page;
}

std::string nestedPage(int levels) {
  std::string page;
  for (int i = 0; i < levels; ++i) page += "<div>";
  while (page.size() < kFrom + 1000) page += "text ";
  for (int i = 0; i < levels; ++i) page += "</div>";
  return page;
}

// A body as the client reads it: a room of the right size, filled piece by piece.
struct Body {
  explicit Body(size_t size) {
    room->reserve(size);
    arrival = std::make_shared<Arrival>(std::shared_ptr<const char>(room, room->data()), size);
  }
  void arrive(const std::string& page, size_t upTo) {
    while (room->size() < upTo) {
      room->append(page, room->size(), std::min<size_t>(4000, upTo - room->size()));
      arrival->arrived(room->size());
    }
  }
  // The whole page, ended as the fetch ends it.
  void fetched(const std::string& page) {
    arrive(page, page.size());
    arrival->end(true);
  }
  std::shared_ptr<std::string> room = std::make_shared<std::string>();
  std::shared_ptr<Arrival> arrival;
};

TEST(ParseAhead, TheFetchedPageComesWithItsTree) {
  const std::string page = largePage();
  ParseAhead ahead(0);
  Body body(page.size());
  ahead.watch(body.arrival);
  body.fetched(page);
  std::optional<ParseAhead::Read> read = ahead.take();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(render(read->tree), render(parseHtml(page)));
  // The links, in document order.
  std::vector<XmlNode> found;
  findAll(read->tree, "a", found);
  ASSERT_EQ(read->links.size(), found.size());
  for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(read->links[i], found[i].get());
}

// Every case where the caller must parse the page itself.
TEST(ParseAhead, OtherwiseTheCallerParses) {
  const std::string page = largePage();
  {
    SCOPED_TRACE("a page read before the one watched last");
    ParseAhead ahead(0);
    Body earlier(page.size());
    ahead.watch(earlier.arrival);
    earlier.fetched(page);
    Body later(page.size());
    ahead.watch(later.arrival);
    later.arrive(page, page.size() / 2);
    later.arrival->end(false);
    EXPECT_FALSE(ahead.take());
  }
  {
    SCOPED_TRACE("no page watched, or the watching stopped");
    ParseAhead ahead(0);
    EXPECT_FALSE(ahead.take());
    Body body(page.size());
    ahead.watch(body.arrival);
    body.fetched(page);
    ahead.stop();
    EXPECT_FALSE(ahead.take());
  }
  {
    SCOPED_TRACE("a body cut short");
    ParseAhead ahead(0);
    Body body(page.size());
    ahead.watch(body.arrival);
    body.arrive(page, page.size() / 2);
    body.arrival->end(false);
    EXPECT_FALSE(ahead.take());
  }
}

// A page nested close to where the caller's parse would meet the nesting limit is left to
// that parse, which then ends the run where it always did.
TEST(ParseAhead, APageNestedNearTheLimitIsLeftToTheCaller) {
  const std::string page = nestedPage(100);
  struct Case {
    int parseDepth;
    bool read;
  };
  const Case cases[] = {{0, true}, {kMaxActiveOps - 150, false}, {kMaxActiveOps - 200, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("parse at depth " + std::to_string(c.parseDepth));
    ParseAhead ahead(c.parseDepth);
    Body body(page.size());
    ahead.watch(body.arrival);
    body.fetched(page);
    EXPECT_EQ(ahead.take().has_value(), c.read);
  }
}

// A fetch that fails leaves its body unfinished: the helper is stopped and waited for.
TEST(ParseAhead, AnUnfinishedBodyStopsTheHelper) {
  const std::string page = largePage();
  Body body(page.size());
  {
    ParseAhead ahead(0);
    ahead.watch(body.arrival);
    body.arrive(page, 100000);
  }
  SUCCEED();
}

}  // namespace
}  // namespace pagelinks
