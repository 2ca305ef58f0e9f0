// The page reader gives each counted body a room of its own and takes the page the fetch
// returned from the room of the last response, read ahead where it is large; the room
// holds resident only what has arrived and a little past it.
#include "driver/pagereading.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/helpers.h"
#include "base/pagememory.h"
#include "base/sizes.h"
#include "driver/pagesizes.h"
#include "fetch/connect.h"
#include "fetch/fetch_test_util.h"
#include "fetch/response.h"
#include "fetch/socketio.h"
#include "html/htmlparser.h"
#include "html/lexbase.h"
#include "tree/xmlrender.h"

namespace pagelinks {
namespace {

using testing::FedSocket;

std::string counted(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string chunked(const std::string& body) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  (void)snprintf(size, sizeof size, "%zx\r\n", body.size());
  return out + size + body + "\r\n0\r\n\r\n";
}

std::string pageOf(size_t size) {
  std::string page = "<html><body>";
  while (page.size() < size) page += "<p class=c>text &amp; more <a href='/a/b.html'>x</a><br>\n";
  return page;
}

// The body of the last of the responses, read in turn by one reader as the client reads
// them (a redirect's, then the page's), and what the reader then makes of it.
struct Fetched {
  std::string page;
  std::string printed;
  size_t links = 0;
};

Fetched fetchAndRead(const std::vector<std::string>& responses) {
  PageReader reader;
  std::string page;
  for (const std::string& bytes : responses) {
    FedSocket fed(bytes);
    ResponsePtr r = parseResponse(fed.socket(), -1, true, &reader);
    page = std::move(*r->body);
    if (!isClosed(fed.socket())) close(fed.socket(), kSafeDisconnect);
  }
  PageTree tree = reader.parseHtml(page);
  return {page, render(tree.root), tree.links.size()};
}

TEST(PageReader, TheFetchedPageIsTheOneRead) {
  const std::string large = pageOf(kReadAheadFrom + 1000);
  const std::string small = pageOf(100000);
  struct Case {
    const char* name;
    std::vector<std::string> responses;
    const std::string& page;
  };
  const Case cases[] = {
      {"a large counted page, read ahead", {counted(large)}, large},
      {"a small counted page", {counted(small)}, small},
      {"a chunked page after a large counted one", {counted(large), chunked(small)}, small},
      {"a large counted page after a small one", {counted(small), counted(large)}, large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fetched got = fetchAndRead(c.responses);
    // A page read ahead has had its pages given back: only its size is left to compare.
    EXPECT_EQ(got.page.size(), c.page.size());
    if (c.page.size() < kReadAheadFrom) {
      EXPECT_TRUE(got.page == c.page);
    }
    std::deque<XmlNodeObj*> links;
    const ParseHtmlOptions plain{.links = &links};
    EXPECT_TRUE(got.printed == render(parseHtml(StringStream::overView(c.page),
                                                std::string(kHtmlSourceName), nullptr, plain)));
    EXPECT_EQ(got.links, links.size());
  }
}

// Which bodies get a room, and which are read ahead: the threshold is the reader's alone.
TEST(PageReader, TheRoomFollowsThePolicy) {
  struct Case {
    size_t length;
    bool room;
    bool readAhead;
  };
  const bool cores = usableCores() >= 2;
  const Case cases[] = {
      {1, true, false},
      {kReadAheadFrom - 1, true, false},
      {kReadAheadFrom, true, cores},
      {kMaxBodyReserve, true, cores},
      {kMaxBodyReserve + 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    PageReader reader;
    reader.newResponse();
    auto* room = static_cast<PageRoom*>(reader.roomFor(c.length));
    ASSERT_EQ(room != nullptr, c.room);
    if (room == nullptr) continue;
    EXPECT_EQ(room->arrival() != nullptr, c.readAhead);
    EXPECT_GE(room->bytes().capacity(), c.length);
  }
}

// The bytes of size bytes at block that are resident.
size_t residentBytes(const char* block, size_t size) {
  const uintptr_t page = pageSize();
  const uintptr_t start = reinterpret_cast<uintptr_t>(block) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size + page - 1) & ~(page - 1);
  std::vector<unsigned char> pages((end - start) / page);
  if (mincore(reinterpret_cast<void*>(start), end - start, pages.data()) != 0) return SIZE_MAX;
  return static_cast<size_t>(std::count_if(pages.begin(), pages.end(),
                                           [](unsigned char p) { return (p & 1) != 0; })) *
         page;
}

// A watcher that gives each counted body a page room and shows it to the test.
class ShowingWatcher final : public BodyWatcher {
 public:
  void newResponse() noexcept override {}
  BodyRoom* roomFor(size_t length) noexcept override {
    room_ = PageRoom::make(length, /*readAhead=*/true);
    shown.set_value(room_.get());
    return room_.get();
  }
  std::promise<PageRoom*> shown;

 private:
  std::shared_ptr<PageRoom> room_;
};

// A server that announces a quarter of a gigabyte and sends three bytes: while the
// connection stays open, the room holds resident what came and no more than
// kBodyResidentAhead past it (in whole huge pages), however long the helpers that bring
// the room in have had; the close ends the body with the length mismatch.
TEST(PageRoom, AnAnnouncedLengthCostsOnlyWhatArrived) {
  constexpr size_t kAnnounced = size_t{1} << 28;
  FedSocket fed("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnnounced) + "\r\n\r\nabc",
                /*closeAfter=*/false);
  ShowingWatcher watcher;
  std::future<PageRoom*> room = watcher.shown.get_future();
  size_t resident = SIZE_MAX;
  bool watched = false;
  std::thread checker([&] {
    if (room.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
      // Time for helpers that would bring in room past the bound to do so. The three
      // bytes are in the body by then, but the reads tell of them only with the close.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      PageRoom* shown = room.get();
      if (shown != nullptr) {
        watched = shown->arrival() != nullptr || usableCores() < 2;
        resident = residentBytes(shown->bytes().data(), kAnnounced);
      }
    }
    ::shutdown(fed.peer(), SHUT_WR);
  });
  std::string error;
  try {
    parseResponse(fed.socket(), -1, true, &watcher);
  } catch (const Error& err) {
    error = err.message();
  }
  checker.join();
  EXPECT_EQ(error, "Received length doesn't match expected length. Wanted 268435456 got: 3");
  EXPECT_TRUE(watched);
  EXPECT_LE(resident, kBodyResidentAhead + 2 * kHugePageSize);
}

}  // namespace
}  // namespace pagelinks
