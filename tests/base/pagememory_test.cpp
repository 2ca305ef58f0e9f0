// Page memory: a mapped block has one owner, whatever moves or splits it, and its pages
// go when it does; a mapping the system cannot give is an empty block, never a small one;
// advice reaches exactly the pages it names.
#include "base/pagememory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "testing/pages.h"

namespace pagelinks {
namespace {

using testing::resident;

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Whether the page holding p is mapped.
bool mapped(const void* p) {
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(kPage - 1));
  return msync(start, kPage, MS_ASYNC) == 0 || errno != ENOMEM;
}

// The kernel's flags of the mapping that holds p ("rd wr mr mw me ac hg"), or "" when none
// does.
std::string vmFlagsAt(const void* p) { return testing::smapsFieldAt(p, "VmFlags:") + ' '; }

bool advisedHuge(const void* p) { return vmFlagsAt(p).find(" hg ") != std::string::npos; }

bool kernelOffersHugePages() {
  std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(enabled, modes);
  return modes.find("[never]") == std::string::npos && !modes.empty();
}

void fill(char* p, size_t size, char c) { std::memset(p, c, size); }

bool all(const char* p, size_t size, char c) {
  for (size_t i = 0; i < size; ++i) {
    if (p[i] != c) return false;
  }
  return true;
}

static_assert(!std::is_copy_constructible_v<MappedBlock>);
static_assert(!std::is_copy_assignable_v<MappedBlock>);
static_assert(std::is_nothrow_move_constructible_v<MappedBlock>);
static_assert(std::is_nothrow_move_assignable_v<MappedBlock>);
static_assert(std::is_nothrow_destructible_v<MappedBlock>);

TEST(PageMemoryTest, SizesAreTheSystemsAndAHugePageIsWholePages) {
  EXPECT_EQ(pageSize(), kPage);
  EXPECT_EQ(pageSize(), pageSize());
  EXPECT_EQ(kHugePageSize % pageSize(), 0u);
  EXPECT_EQ(kHugePageSize & (kHugePageSize - 1), 0u);
}

TEST(PageMemoryTest, AMappingIsWholeFreshPagesThatGoWithTheBlock) {
  const char* data = nullptr;
  {
    const MappedBlock block = MappedBlock::map(kPage + 1);
    ASSERT_TRUE(block);
    data = block.data();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % kPage, 0u);
    EXPECT_EQ(block.size(), 2 * kPage);
    EXPECT_TRUE(all(data, block.size(), 0));
    fill(block.data(), block.size(), 7);
    EXPECT_TRUE(all(data, block.size(), 7));
  }
  EXPECT_FALSE(mapped(data));
  EXPECT_FALSE(mapped(data + kPage));
}

TEST(PageMemoryTest, AnEmptyBlockOwnsNothing) {
  MappedBlock none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.data(), nullptr);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_FALSE(none.resize(kPage));
  EXPECT_FALSE(none.takeFront(kPage));
  none.adviseHugePages();
  EXPECT_FALSE(MappedBlock::map(0));
  EXPECT_FALSE(MappedBlock::mapAligned(0, kHugePageSize));
}

// Sizes the system cannot give, and those whose rounding or alignment margin would wrap
// round to a small number, come back as empty blocks, not as small ones.
TEST(PageMemoryTest, AMappingTheSystemCannotGiveIsAnEmptyBlock) {
  const size_t most = std::numeric_limits<size_t>::max();
  const size_t sizes[] = {most, most - kPage + 2, most - kHugePageSize, size_t{1} << 62};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const MappedBlock plain = MappedBlock::map(size);
    EXPECT_FALSE(plain);
    EXPECT_EQ(plain.size(), 0u);
    const MappedBlock aligned = MappedBlock::mapAligned(size, kHugePageSize);
    EXPECT_FALSE(aligned);
    EXPECT_EQ(aligned.size(), 0u);
    const MappedBlock stack = MappedBlock::mapStack(size, kPage);
    EXPECT_FALSE(stack);
    EXPECT_EQ(stack.size(), 0u);
  }
  // A block that cannot grow stays as it was, bytes and all.
  MappedBlock block = MappedBlock::map(kPage);
  ASSERT_TRUE(block);
  fill(block.data(), kPage, 3);
  const char* before = block.data();
  for (size_t size : sizes) {
    EXPECT_FALSE(block.resize(size)) << size;
    EXPECT_EQ(block.data(), before);
    EXPECT_EQ(block.size(), kPage);
  }
  EXPECT_FALSE(block.resize(0));
  EXPECT_EQ(block.size(), kPage);
  EXPECT_TRUE(all(block.data(), kPage, 3));
}

TEST(PageMemoryTest, MovingHandsTheMappingOnAndUnmapsWhatItReplaces) {
  MappedBlock first = MappedBlock::map(kPage);
  ASSERT_TRUE(first);
  char* data = first.data();
  fill(data, kPage, 1);

  MappedBlock second(std::move(first));
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moved from is empty
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(second.data(), data);
  EXPECT_EQ(second.size(), kPage);

  MappedBlock replaced = MappedBlock::map(kPage);
  ASSERT_TRUE(replaced);
  char* old = replaced.data();
  replaced = std::move(second);
  EXPECT_FALSE(mapped(old));
  EXPECT_FALSE(second);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(replaced.data(), data);
  EXPECT_TRUE(all(data, kPage, 1));

  MappedBlock& same = replaced;
  replaced = std::move(same);
  EXPECT_EQ(replaced.data(), data);
  EXPECT_TRUE(mapped(data));

  replaced = MappedBlock();
  EXPECT_FALSE(mapped(data));
}

// A stack's guard faults on any access (neither readable nor writable), the stack above
// it is fresh writable pages, neither is counted against the commit limit, and both go
// with the block.
TEST(PageMemoryTest, AStackIsWritablePagesAboveAGuardThatGoWithTheBlock) {
  const char* data = nullptr;
  {
    const MappedBlock block = MappedBlock::mapStack(3 * kPage + 1, 2 * kPage);
    ASSERT_TRUE(block);
    data = block.data();
    EXPECT_EQ(block.size(), 6 * kPage);
    for (const char* guard : {data, data + 2 * kPage - 1}) {
      const std::string flags = vmFlagsAt(guard);
      EXPECT_EQ(flags.find(" rd "), std::string::npos) << flags;
      EXPECT_EQ(flags.find(" wr "), std::string::npos) << flags;
      EXPECT_NE(flags.find(" nr "), std::string::npos) << flags;
    }
    char* stack = block.data() + 2 * kPage;
    const std::string flags = vmFlagsAt(stack);
    EXPECT_NE(flags.find(" rd "), std::string::npos) << flags;
    EXPECT_NE(flags.find(" wr "), std::string::npos) << flags;
    EXPECT_NE(flags.find(" nr "), std::string::npos) << flags;
    EXPECT_TRUE(all(stack, 4 * kPage, 0));
    fill(stack, 4 * kPage, 5);
    EXPECT_TRUE(all(stack, 4 * kPage, 5));
  }
  EXPECT_FALSE(mapped(data));
  EXPECT_FALSE(mapped(data + 5 * kPage));
}

TEST(PageMemoryTest, AnAlignedMappingKeepsOnlyTheAlignedBlock) {
  for (size_t alignment : {kPage * 2, kHugePageSize, 4 * kHugePageSize}) {
    SCOPED_TRACE(alignment);
    const char* data = nullptr;
    size_t size = 0;
    {
      const MappedBlock block = MappedBlock::mapAligned(3 * kPage, alignment);
      ASSERT_TRUE(block);
      data = block.data();
      size = block.size();
      EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % alignment, 0u);
      EXPECT_EQ(size, 3 * kPage);
      EXPECT_TRUE(all(data, size, 0));
      // The margin mapped for the alignment went back at once.
      EXPECT_FALSE(mapped(data + size));
    }
    EXPECT_FALSE(mapped(data));
    EXPECT_FALSE(mapped(data + size - 1));
  }
}

TEST(PageMemoryTest, ResizingKeepsTheBytesAndTheNewMemoryIsFresh) {
  MappedBlock block = MappedBlock::map(kPage);
  ASSERT_TRUE(block);
  fill(block.data(), kPage, 5);
  ASSERT_TRUE(block.resize(4 * kPage + 1));
  EXPECT_EQ(block.size(), 5 * kPage);
  EXPECT_TRUE(all(block.data(), kPage, 5));
  EXPECT_TRUE(all(block.data() + kPage, 4 * kPage, 0));
  fill(block.data() + kPage, 4 * kPage, 6);
  ASSERT_TRUE(block.resize(2 * kPage));
  EXPECT_EQ(block.size(), 2 * kPage);
  EXPECT_TRUE(all(block.data(), kPage, 5));
  EXPECT_TRUE(all(block.data() + kPage, kPage, 6));
  const char* data = block.data();
  block = MappedBlock();
  EXPECT_FALSE(mapped(data));
  EXPECT_FALSE(mapped(data + kPage));
}

// Each piece of a split block is a block of its own: it unmaps its pages and no others.
TEST(PageMemoryTest, TakingTheFrontSplitsTheOwnership) {
  MappedBlock rest = MappedBlock::map(4 * kPage);
  ASSERT_TRUE(rest);
  char* data = rest.data();
  for (size_t i = 0; i < 4; ++i) fill(data + i * kPage, kPage, static_cast<char>('a' + i));

  EXPECT_FALSE(rest.takeFront(0));
  EXPECT_EQ(rest.size(), 4 * kPage);
  {
    const MappedBlock front = rest.takeFront(kPage + 1);
    EXPECT_EQ(front.data(), data);
    EXPECT_EQ(front.size(), 2 * kPage);
    EXPECT_EQ(rest.data(), data + 2 * kPage);
    EXPECT_EQ(rest.size(), 2 * kPage);
  }
  EXPECT_FALSE(mapped(data));
  EXPECT_FALSE(mapped(data + kPage));
  EXPECT_TRUE(all(data + 2 * kPage, kPage, 'c'));
  EXPECT_TRUE(all(data + 3 * kPage, kPage, 'd'));

  // Taking as much as is left, or more, takes it all and leaves the block empty.
  MappedBlock last = rest.takeFront(8 * kPage);
  EXPECT_FALSE(rest);
  EXPECT_EQ(rest.size(), 0u);
  EXPECT_EQ(last.data(), data + 2 * kPage);
  EXPECT_EQ(last.size(), 2 * kPage);
  last = MappedBlock();
  EXPECT_FALSE(mapped(data + 2 * kPage));
  EXPECT_FALSE(mapped(data + 3 * kPage));
}

// Only the pages wholly inside go back: they read as zeros and are no longer resident,
// the memory stays mapped and its owner's, and the bytes around them stay.
TEST(PageMemoryTest, DiscardedPagesGoBackAndTheirNeighboursStay) {
  const MappedBlock block = MappedBlock::map(6 * kPage);
  ASSERT_TRUE(block);
  char* data = block.data();
  fill(data, block.size(), 9);
  discardPages(data + 100, 4 * kPage);  // pages 1 to 3 wholly, parts of 0 and 4
  for (size_t i = 1; i <= 3; ++i) EXPECT_FALSE(resident(data + i * kPage)) << "page " << i;
  EXPECT_TRUE(all(data, kPage, 9));
  EXPECT_TRUE(all(data + kPage, 3 * kPage, 0));
  EXPECT_TRUE(all(data + 4 * kPage, 2 * kPage, 9));
  EXPECT_TRUE(mapped(data + 2 * kPage));
  fill(data + 2 * kPage, kPage, 4);  // made again when written
  EXPECT_TRUE(all(data + 2 * kPage, kPage, 4));

  // Less than a page, and a block of none: nothing changes.
  discardPages(data + 10, kPage - 20);
  discardPages(data, 0);
  EXPECT_TRUE(all(data, kPage, 9));

  // Heap memory: the bytes outside the pages discarded are the heap's and stay.
  std::vector<char> heap(8 * kPage, 2);
  discardPages(heap.data() + 1, heap.size() - 2);
  EXPECT_EQ(heap.front(), 2);
  EXPECT_EQ(heap.back(), 2);
  const auto first = (reinterpret_cast<uintptr_t>(heap.data()) + 1 + kPage - 1) & ~(kPage - 1);
  const size_t firstWhole = first - reinterpret_cast<uintptr_t>(heap.data());
  EXPECT_TRUE(all(heap.data(), firstWhole, 2));
  EXPECT_TRUE(all(heap.data() + firstWhole, kPage, 0));
}

// A block's own advice covers its whole mapping; advice on any block covers only its
// huge-page-aligned part, so that the memory around it keeps its settings.
TEST(PageMemoryTest, HugePageAdviceReachesTheRangeItNames) {
  if (!kernelOffersHugePages()) GTEST_SKIP() << "the kernel offers no huge pages";
  const MappedBlock whole = MappedBlock::map(kHugePageSize + 3 * kPage);
  ASSERT_TRUE(whole);
  ASSERT_FALSE(advisedHuge(whole.data()));
  whole.adviseHugePages();
  EXPECT_TRUE(advisedHuge(whole.data()));
  EXPECT_TRUE(advisedHuge(whole.data() + whole.size() - 1));

  const MappedBlock block = MappedBlock::mapAligned(4 * kHugePageSize, kHugePageSize);
  ASSERT_TRUE(block);
  char* data = block.data();
  adviseHugePages(data + kPage, 3 * kHugePageSize);
  EXPECT_FALSE(advisedHuge(data));
  EXPECT_FALSE(advisedHuge(data + kHugePageSize - 1));
  EXPECT_TRUE(advisedHuge(data + kHugePageSize));
  EXPECT_TRUE(advisedHuge(data + 3 * kHugePageSize - 1));
  EXPECT_FALSE(advisedHuge(data + 3 * kHugePageSize));

  // Less than one aligned huge page inside: nothing is advised.
  const MappedBlock small = MappedBlock::mapAligned(2 * kHugePageSize, kHugePageSize);
  ASSERT_TRUE(small);
  adviseHugePages(small.data() + kPage, kHugePageSize);
  EXPECT_FALSE(advisedHuge(small.data() + kHugePageSize / 2));
  EXPECT_FALSE(advisedHuge(small.data() + kHugePageSize + kPage / 2));

  // Taken back from the aligned part inside the range it names, and only there.
  adviseSmallPages(data + kHugePageSize + kPage, kHugePageSize);
  EXPECT_TRUE(advisedHuge(data + kHugePageSize));
  adviseSmallPages(data + kHugePageSize / 2, 2 * kHugePageSize);
  EXPECT_FALSE(advisedHuge(data + kHugePageSize));
  EXPECT_NE(vmFlagsAt(data + kHugePageSize).find(" nh "), std::string::npos);
  EXPECT_TRUE(advisedHuge(data + 2 * kHugePageSize));
}

TEST(PageMemoryTest, PopulatedPagesAreResidentAndUnchanged) {
  const MappedBlock block = MappedBlock::map(4 * kPage);
  ASSERT_TRUE(block);
  fill(block.data(), kPage, 8);
  if (!populatePages(block.data(), block.size())) GTEST_SKIP() << "not offered by this kernel";
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(resident(block.data() + i * kPage)) << "page " << i;
  EXPECT_TRUE(all(block.data(), kPage, 8));
  EXPECT_TRUE(all(block.data() + kPage, 3 * kPage, 0));

  char* gone = nullptr;
  {
    const MappedBlock taken = MappedBlock::map(kPage);
    ASSERT_TRUE(taken);
    gone = taken.data();
  }
  EXPECT_FALSE(populatePages(gone, kPage));
}

}  // namespace
}  // namespace pagelinks
