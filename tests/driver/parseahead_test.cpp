// The tree read ahead is handed over only for the very page the fetch returned, read to
// its end; in every other case the caller is told to parse, and nothing is left waiting.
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

// The program reads pages ahead from a size larger than the tests need.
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
  // The whole page, handed on as getContent does: its room moves with it.
  std::string fetched(const std::string& page) {
    arrive(page, page.size());
    arrival->end(true);
    return std::move(*room);
  }
  std::shared_ptr<std::string> room = std::make_shared<std::string>();
  std::shared_ptr<Arrival> arrival;
};

TEST(ParseAhead, TheFetchedPageComesWithItsTree) {
  const std::string page = largePage();
  ParseAhead ahead(0, kFrom);
  Body body(page.size());
  ahead.watch(body.arrival);
  const std::string fetched = body.fetched(page);
  std::optional<ParseAhead::Read> read = ahead.take(fetched);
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
    SCOPED_TRACE("a page too small to be read ahead");
    const std::string small = page.substr(0, kFrom - 1);
    ParseAhead ahead(0, kFrom);
    Body body(small.size());
    ahead.watch(body.arrival);
    EXPECT_FALSE(ahead.take(body.fetched(small)));
  }
  {
    SCOPED_TRACE("a page other than the one read");
    ParseAhead ahead(0, kFrom);
    Body body(page.size());
    ahead.watch(body.arrival);
    const std::string fetched = body.fetched(page);
    const std::string copy = fetched;
    EXPECT_FALSE(ahead.take(copy));
  }
  {
    SCOPED_TRACE("the body of an earlier response");
    ParseAhead ahead(0, kFrom);
    Body earlier(page.size());
    ahead.watch(earlier.arrival);
    const std::string first = earlier.fetched(page);
    Body later(page.size());
    ahead.watch(later.arrival);
    EXPECT_FALSE(ahead.take(first));
  }
  {
    SCOPED_TRACE("a body cut short");
    ParseAhead ahead(0, kFrom);
    Body body(page.size());
    ahead.watch(body.arrival);
    body.arrive(page, page.size() / 2);
    body.arrival->end(false);
    std::string cut = std::move(*body.room);
    cut.resize(page.size());
    EXPECT_FALSE(ahead.take(cut));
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
    ParseAhead ahead(c.parseDepth, kFrom);
    Body body(page.size());
    ahead.watch(body.arrival);
    EXPECT_EQ(ahead.take(body.fetched(page)).has_value(), c.read);
  }
}

// A fetch that fails leaves its body unfinished: the helper is stopped and waited for.
TEST(ParseAhead, AnUnfinishedBodyStopsTheHelper) {
  const std::string page = largePage();
  Body body(page.size());
  {
    ParseAhead ahead(0, kFrom);
    ahead.watch(body.arrival);
    body.arrive(page, 100000);
  }
  SUCCEED();
}

}  // namespace
}  // namespace pagelinks
