// Allocation counts of the hot paths: table lookups take no memory, rendering only grows
// its result, the search only grows its result sequence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "tree/xmltree.h"
#include "tree_builders.h"

namespace {
size_t allocations = 0;
}

// Counting replacements for the plain forms; every other form ends up here or in malloc.
void* operator new(size_t size) {
  ++allocations;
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
