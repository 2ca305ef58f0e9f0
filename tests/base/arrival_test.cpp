// A block read while it arrives: the reader gets the bytes that came, waits for those
// that did not, and is never left waiting once the writer or the reader gives up.
#include "base/arrival.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace pagelinks {
namespace {

std::shared_ptr<Arrival> arrivalOver(const std::shared_ptr<std::string>& block, size_t expected) {
  return std::make_shared<Arrival>(std::shared_ptr<const char>(block, block->data()), expected);
}

// Long enough for a reader that should be waiting to have gone to sleep.
constexpr auto kSettle = std::chrono::milliseconds(20);

TEST(Arrival, CountsThatCameAreReturnedAtOnce) {
  auto block = std::make_shared<std::string>(100, 'x');
  auto a = arrivalOver(block, 100);
  EXPECT_EQ(a->awaitAtLeast(0), 0u);
  a->arrived(40);
  EXPECT_EQ(a->awaitAtLeast(10), 40u);
  EXPECT_EQ(a->awaitAtLeast(40), 40u);
  EXPECT_FALSE(a->cameWhole());
  a->arrived(100);
  a->end(true);
  EXPECT_EQ(a->awaitAtLeast(100), 100u);
  EXPECT_TRUE(a->cameWhole());
  EXPECT_EQ(a->data(), block->data());
}

// Each way a waiting reader is released, and what it is told.
TEST(Arrival, AWaitingReaderIsReleased) {
  struct Case {
    const char* name;
    void (*release)(Arrival&);
    size_t returned;
    bool whole;
  };
  const Case cases[] = {
      {"by enough bytes", [](Arrival& a) { a.arrived(80); }, 80, false},
      {"by the end of a cut block",
       [](Arrival& a) {
         a.arrived(30);
         a.end(false);
       },
       30, false},
      {"by the end of the whole block",
       [](Arrival& a) {
         a.arrived(100);
         a.end(true);
       },
       100, true},
      {"by its own cancel", [](Arrival& a) { a.cancel(); }, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = std::make_shared<std::string>(100, 'x');
    auto a = arrivalOver(block, 100);
    a->arrived(20);
    std::future<size_t> got = std::async(std::launch::async, [&a] { return a->awaitAtLeast(60); });
    EXPECT_EQ(got.wait_for(kSettle), std::future_status::timeout);
    c.release(*a);
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(got.get(), c.returned);
    EXPECT_EQ(a->cameWhole(), c.whole);
  }
}

TEST(Arrival, ACancelledReaderGetsNothingMore) {
  auto block = std::make_shared<std::string>(10, 'x');
  auto a = arrivalOver(block, 10);
  a->arrived(10);
  a->cancel();
  EXPECT_EQ(a->awaitAtLeast(1), 0u);
}

// A writer that fills the block piece by piece while the reader asks for more and more:
// every count the reader is given holds the writer's bytes.
TEST(Arrival, TheReaderSeesTheBytesWrittenBeforeEachCount) {
  constexpr size_t kSize = size_t{1} << 20;
  auto block = std::make_shared<std::string>();
  block->reserve(kSize);
  auto a = arrivalOver(block, kSize);
  std::thread writer([&] {
    while (block->size() < kSize) {
      const size_t at = block->size();
      const size_t n = std::min<size_t>(4000, kSize - at);
      for (size_t i = 0; i < n; ++i) block->push_back(static_cast<char>((at + i) % 251));
      a->arrived(block->size());
    }
    a->end(true);
  });
  size_t seen = 0;
  bool bytesRight = true;
  while (seen < kSize) {
    const size_t have = a->awaitAtLeast(std::min(kSize, seen + 7000));
    ASSERT_GT(have, seen);
    for (size_t i = seen; i < have; ++i) bytesRight &= a->data()[i] == static_cast<char>(i % 251);
    seen = have;
  }
  writer.join();
  EXPECT_TRUE(bytesRight);
  EXPECT_TRUE(a->cameWhole());
}

}  // namespace
}  // namespace pagelinks
