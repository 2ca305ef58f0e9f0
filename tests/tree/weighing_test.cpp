#include "tree/weighing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tree/printplan.h"
#include "tree/xmltree.h"
#include "tree_builders.h"

namespace pagelinks {
namespace {

using detail::kNodeWeight;
using detail::kOpenedDepth;
using detail::kOpenedFrom;
using detail::kWeighed;
using detail::Weights;
using testing::chainOfDepth;
using testing::el;
using testing::tx;

// The weight is read from the nodes: kNodeWeight a node, twice for an element, and a text's
// length; only elements of kWeighed or more are noted, with their light children together,
// and of those only the ones that the plan may read: the printed node and the children of
// the elements it opens.
TEST(WeighingTest, WeightsFollowTheNodes) {
  const size_t longText = kWeighed;
  XmlNode heavy = el("p", {tx(std::string(longText, 'x')), tx("ab"), XmlNode(), el("b")});
  XmlNode light = el("i", {tx("abc")});
  const size_t heavyWeight =
      2 * kNodeWeight + (kNodeWeight + longText) + (kNodeWeight + 2) + 2 * kNodeWeight;
  const size_t lightWeight = 2 * kNodeWeight + kNodeWeight + 3;
  // Opened: its weight is kOpenedFrom or more, for the text beside the two.
  XmlNode root = el("div", {heavy, light, tx(std::string(kOpenedFrom, 'z'))});
  Weights w;
  w.depthLimit = 10;
  const size_t textWeight = kNodeWeight + kOpenedFrom;
  EXPECT_EQ(detail::weigh(root, 0, w), 2 * kNodeWeight + heavyWeight + lightWeight + textWeight);
  EXPECT_FALSE(w.tooDeep);
  ASSERT_EQ(w.heavy.size(), 2U);
  const detail::Weight& p = w.heavy.at(heavy.get());
  EXPECT_EQ(p.total, heavyWeight);
  EXPECT_EQ(p.lights, 3U);  // the short text, the absent child and b
  EXPECT_EQ(p.light, kNodeWeight + 2 + 2 * kNodeWeight);
  const detail::Weight& top = w.heavy.at(root.get());
  EXPECT_EQ(top.lights, 1U);
  EXPECT_EQ(top.light, lightWeight);
  // Not opened, the root keeps only its own weight: its children are printed with it.
  const XmlNode lighter = el("div", {heavy, light});
  Weights closed;
  closed.depthLimit = 10;
  EXPECT_EQ(detail::weigh(lighter, 0, closed), 2 * kNodeWeight + heavyWeight + lightWeight);
  ASSERT_EQ(closed.heavy.size(), 1U);
  EXPECT_EQ(closed.heavy.count(lighter.get()), 1U);
  // Nor is an element opened deeper than kOpenedDepth below the printed node, however heavy.
  XmlNode chain = root;
  for (size_t i = 0; i < kOpenedDepth; ++i) chain = el("div", {chain, tx("x")});
  Weights deepDown;
  deepDown.depthLimit = 100;
  (void)detail::weigh(chain, 0, deepDown);
  EXPECT_EQ(deepDown.heavy.count(heavy.get()), 0U);
  EXPECT_EQ(deepDown.heavy.count(root.get()), 1U);
  Weights shallow;
  shallow.depthLimit = 0;
  (void)detail::weigh(root, 0, shallow);
  EXPECT_TRUE(shallow.tooDeep);
  // A chain deeper than the limit gives up; one within it does not.
  const XmlNode deep = el("top", {chainOfDepth(60)});
  Weights within;
  within.depthLimit = 100;
  (void)detail::weigh(deep, 0, within);
  EXPECT_FALSE(within.tooDeep);
  Weights beyond;
  beyond.depthLimit = 40;
  (void)detail::weigh(deep, 0, beyond);
  EXPECT_TRUE(beyond.tooDeep);
}

// A block of a deep page: depth elements, each holding a short text and the next, the last
// holding short elements.
XmlNode deepBlock(int depth) {
  XmlNode top = el("div", {tx("x")});
  XmlNode last = top;
  for (int i = 1; i < depth; ++i) {
    XmlNode next = el("div", {tx("x")});
    add(last, next);
    last = next;
  }
  for (int i = 0; i < 100; ++i) add(last, el("b", {tx("y")}));
  return top;
}

// The plan grows with the tree's weight, not with its weight times its depth: in a page of
// deep blocks every level of a block is heavy, and opened level by level the blocks would
// give the table and the steps a few entries per level. Shallow pages are still cut fine.
TEST(WeighingTest, ThePlanDoesNotGrowWithTheDepth) {
  const struct {
    const char* name;
    int blocks;
    int depth;
  } cases[] = {{"shallow blocks", 400, 3}, {"300 deep", 60, 300}, {"900 deep", 30, 900}};
  for (const auto& c : cases) {
    XmlNode body = el("body");
    for (int i = 0; i < c.blocks; ++i) add(body, deepBlock(c.depth));
    const XmlNode root = el("html", {el("head"), body});
    Weights w;
    w.depthLimit = 1900;
    const size_t total = detail::weigh(root, 0, w);
    ASSERT_FALSE(w.tooDeep) << c.name;
    // The blocks, the body and the root.
    EXPECT_LE(w.heavy.size(), static_cast<size_t>(c.blocks) + 2) << c.name;
    const size_t cut = size_t{64} << 10;
    detail::Steps steps;
    detail::planSteps(root, total, w, cut, steps);
    EXPECT_LE(steps.size(), total / cut + 8) << c.name;
    EXPECT_GE(steps.size(), std::min<size_t>(static_cast<size_t>(c.blocks), total / cut) / 2)
        << c.name;
  }
}

}  // namespace
}  // namespace pagelinks
