// Allocation counts of the hot paths: table lookups take no memory, rendering only grows
// its result, the search only grows its result sequence; and the memory of the attribute
// tables that most elements have.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "tree/xmlrender.h"
#include "tree/xmltree.h"
#include "tree_builders.h"

namespace {
size_t allocations = 0;
size_t bytesAsked = 0;
}  // namespace

// Counting replacements for the plain forms; every other form ends up here or in malloc.
void* operator new(size_t size) {
  ++allocations;
  bytesAsked += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace pagelinks {
namespace {

using testing::el;
using testing::elAttrs;
using testing::tx;

TEST(AllocationTest, TableLookupsAllocateNothing) {
  StringTable t = newStringTable(StringTableMode::caseSensitive);
  for (int i = 0; i < 100; ++i) {
    std::string key("attribute-name-");
    key += std::to_string(i);
    put(t, key, "v");
  }
  StringTable folded = newStringTable(StringTableMode::styleInsensitive);
  put(folded, "Content_Type", "x");
  const std::string longKey = "attribute-name-57";
  size_t before = allocations;
  bool found = hasKey(t, longKey) && !hasKey(t, "missing-attribute-name") &&
               hasKey(folded, "CONTENTTYPE") && t[longKey] == "v";
  EXPECT_EQ(allocations - before, 0u);
  EXPECT_TRUE(found);
}

// Keys short enough to be held inside their strings, made before counting.
std::vector<std::string> shortKeys(size_t n) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; ++i) keys.push_back("k" + std::to_string(i));
  return keys;
}

// A table made for the attributes of its tag is one block: a 24-byte head, 13 bytes an
// entry (12 and its slot byte) and the texts (here the capacity of 16 bytes a key made for
// texts not yet known).
// Most elements have a few attributes, so this is most of a page's table memory.
TEST(AllocationTest, SmallTablesAreOneBlockOfTheirSize) {
  struct Case {
    size_t keys;
    size_t bytes;
  } cases[] = {{1, 53}, {4, 140}, {16, 488}};
  for (const Case& c : cases) {
    const std::vector<std::string> keys = shortKeys(c.keys);
    const size_t before = allocations;
    const size_t bytesBefore = bytesAsked;
    StringTable t = newStringTable(StringTableMode::caseSensitive, c.keys);
    for (const std::string& k : keys) put(t, k, "v");
    EXPECT_EQ(allocations - before, 1u) << c.keys << " keys";
    EXPECT_EQ(bytesAsked - bytesBefore, c.bytes) << c.keys << " keys";
    EXPECT_EQ(len(t), static_cast<int64_t>(c.keys));
  }
}

// A large table made for its keys allocates once for the head, the entries and the slot
// words, and then only when it grows: storing never takes room per key. Its texts have a
// block of their own once they outgrow the head's, which doubles as well.
TEST(AllocationTest, LargeTableAllocatesOnlyToGrow) {
  struct Case {
    size_t keys;
    size_t capacity;
  } cases[] = {{10000, 10000}, {10000, 17}, {10000, 1}};
  for (const Case& c : cases) {
    const std::vector<std::string> keys = shortKeys(c.keys);
    const size_t before = allocations;
    StringTable t = newStringTable(StringTableMode::caseSensitive, c.capacity);
    for (const std::string& k : keys) put(t, k, "v");
    // 64 slots to 16384 are 8 growth steps; entries or texts in capacity made too small
    // double about as often, each.
    EXPECT_LE(allocations - before, 40u) << "capacity " << c.capacity;
    EXPECT_EQ(t->slotCount(), 16384) << "capacity " << c.capacity;
    EXPECT_TRUE(hasKey(t, "k9999")) << "capacity " << c.capacity;
  }
}

TEST(AllocationTest, RenderingGrowsOnlyItsResult) {
  XmlNode body = el("body");
  for (int i = 0; i < 2000; ++i) {
    add(body, elAttrs("a", {{"href", "/a-long-enough-link-target.html"}, {"class", "c&d"}},
                      {tx("some text that is longer than fifteen bytes <&>")}));
  }
  XmlNode page = el("html", {body});
  size_t before = allocations;
  std::string out = render(page);
  // Doubling growth to a result of this size takes a few dozen allocations at most.
  EXPECT_LE(allocations - before, 40u);
  EXPECT_GT(out.size(), 150000u);
}

TEST(AllocationTest, SearchGrowsOnlyItsResult) {
  XmlNode body = el("body");
  for (int i = 0; i < 2000; ++i) add(body, el("p", {el("a"), tx("t")}));
  size_t before = allocations;
  std::vector<XmlNode> links = findAll(body, "a");
  EXPECT_LE(allocations - before, 40u);
  EXPECT_EQ(links.size(), 2000u);
}

}  // namespace
}  // namespace pagelinks
