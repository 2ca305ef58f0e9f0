// Reading a page while it arrives gives the tree of the whole page, however its pieces
// come; a reader whose page stops short or that is cancelled ends instead of waiting.
#include "html/arrivingstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "html/htmlparser.h"
#include "tree/xmlrender.h"

namespace pagelinks {
namespace {

std::string samplePage() {
  std::string page = "<html><head><title>t</title></head><body>";
  for (int i = 0; i < 4000; ++i) {
    page += "<p class=\"c" + std::to_string(i) + "\">text &amp; more\r\n<a href='/a/" +
            std::to_string(i) + "'>link</a><br><!-- note " + std::to_string(i) + " -->";
  }
  page += "<pre>" + std::string(20000, 'r') + "</pre></body></html>";
  return page;
}

struct Fed {
  std::shared_ptr<std::string> block = std::make_shared<std::string>();
  std::shared_ptr<Arrival> arrival;
};

Fed feedFor(size_t expected) {
  Fed f;
  f.block->reserve(expected);
  f.arrival =
      std::make_shared<Arrival>(std::shared_ptr<const char>(f.block, f.block->data()), expected);
  return f;
}

// Appends page to the block in pieces of random sizes up to at most, telling the
// arrival after each; cut bytes are left out at the end, which is then not whole.
void feed(Fed& f, const std::string& page, uint32_t seed, size_t most, size_t cut = 0) {
  std::mt19937 rng(seed);
  const size_t last = page.size() - cut;
  while (f.block->size() < last) {
    const size_t n = std::min<size_t>(1 + rng() % most, last - f.block->size());
    f.block->append(page, f.block->size(), n);
    f.arrival->arrived(f.block->size());
    if (rng() % 8 == 0) std::this_thread::yield();
  }
  f.arrival->end(cut == 0);
}

TEST(ArrivingStream, ThePageReadWhileItArrivesGivesItsTree) {
  const std::string page = samplePage();
  const std::string expected = render(parseHtml(page));
  const size_t mosts[] = {1, 100, 4000, 70000};
  uint32_t seed = 1;
  for (const size_t most : mosts) {
    SCOPED_TRACE("pieces up to " + std::to_string(most));
    Fed f = feedFor(page.size());
    std::thread writer([&] { feed(f, page, seed++, most); });
    XmlNode tree = parseHtml(std::make_shared<ArrivingStream>(f.arrival));
    writer.join();
    EXPECT_EQ(render(tree), expected);
  }
}

TEST(ArrivingStream, APageCutShortEndsWhereItStops) {
  const std::string page = samplePage();
  constexpr size_t kCut = 5000;
  const std::string expected =
      render(parseHtml(std::string_view(page).substr(0, page.size() - kCut)));
  Fed f = feedFor(page.size());
  std::thread writer([&] { feed(f, page, 7, 4000, kCut); });
  XmlNode tree = parseHtml(std::make_shared<ArrivingStream>(f.arrival));
  writer.join();
  EXPECT_EQ(render(tree), expected);
  EXPECT_FALSE(f.arrival->cameWhole());
}

// A reader given up on while it waits for bytes that never come ends its parse.
TEST(ArrivingStream, ACancelledReaderStopsWaiting) {
  const std::string page = samplePage();
  Fed f = feedFor(page.size());
  f.block->append(page, 0, 3000);
  f.arrival->arrived(3000);
  std::thread reader([&] { parseHtml(std::make_shared<ArrivingStream>(f.arrival)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  f.arrival->cancel();
  reader.join();
  SUCCEED();
}

}  // namespace
}  // namespace pagelinks
