// Helpers that bring pages in ahead of their writer: whatever they do and however far
// they get, the writer's bytes are the ones that stay, and the helpers are gone when the
// object is.
#include "base/prefault.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace pagelinks {
namespace {

constexpr size_t kStep = Prefault::kStep;

// A fresh mapping of whole steps, unmapped at the end of the scope.
struct Mapping {
  explicit Mapping(size_t bytesWanted)
      : size(bytesWanted),
        bytes(static_cast<char*>(
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {}
  ~Mapping() { munmap(bytes, size); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  size_t size;
  char* bytes;
};

char pattern(size_t i) { return static_cast<char>(1 + (i * 31 + i / 4096) % 251); }

TEST(Prefault, SmallBlocksGetNoHelpers) {
  EXPECT_EQ(Prefault::helpersFor(0), 0u);
  EXPECT_EQ(Prefault::helpersFor(kStep), 0u);
}

// The writer takes steps in orders that race the helpers in different ways: right behind
// them, far ahead of what they are allowed, backwards, and stopping half way.
TEST(Prefault, TouchedStepsKeepWhatTheWriterWrites) {
  constexpr size_t kSteps = 10;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Mapping m(kSteps * kStep);
    ASSERT_NE(m.bytes, MAP_FAILED);
    std::vector<size_t> order(kSteps);
    for (size_t i = 0; i < kSteps; ++i) order[i] = i;
    if (seed % 3 == 1) std::shuffle(order.begin(), order.end(), rng);
    if (seed % 3 == 2) std::reverse(order.begin(), order.end());
    const size_t written = seed % 4 == 0 ? kSteps / 2 : kSteps;
    {
      Prefault ahead(m.bytes, m.size, Prefault::How::touch);
      ahead.allow(rng() % 2 == 0 ? m.size : 3 * kStep);
      for (size_t n = 0; n < written; ++n) {
        const size_t step = order[n];
        ahead.take(step * kStep);
        ahead.allow((n + 3) * kStep);
        for (size_t i = step * kStep; i < (step + 1) * kStep; i += 512) m.bytes[i] = pattern(i);
      }
    }
    for (size_t n = 0; n < kSteps; ++n) {
      const size_t step = order[n];
      for (size_t i = step * kStep; i < (step + 1) * kStep; i += 512) {
        ASSERT_EQ(m.bytes[i], n < written ? pattern(i) : '\0') << "step " << step << " byte " << i;
      }
    }
  }
}

TEST(Prefault, PopulatedPagesKeepWhatIsWrittenMeanwhile) {
  // Neither the start nor the end on a page boundary, as in a heap block.
  std::string block;
  block.reserve(9 * kStep + 123);
  const size_t size = block.capacity();
  {
    Prefault ahead(block.data(), size, Prefault::How::populate);
    ahead.allow(size);
    for (size_t i = 0; i < size; ++i) block.push_back(pattern(i));
  }
  for (size_t i = 0; i < size; ++i) ASSERT_EQ(block[i], pattern(i)) << "byte " << i;
}

TEST(Prefault, GoesAtOnceWhenNothingOrEverythingIsAllowed) {
  Mapping m(8 * kStep);
  ASSERT_NE(m.bytes, MAP_FAILED);
  { Prefault idle(m.bytes, m.size, Prefault::How::touch); }
  {
    Prefault busy(m.bytes, m.size, Prefault::How::touch);
    busy.allow(m.size);
  }
  for (size_t i = 0; i < m.size; i += 4096) ASSERT_EQ(m.bytes[i], '\0');
}

}  // namespace
}  // namespace pagelinks
