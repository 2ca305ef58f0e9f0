#include "tree/weighing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tree/xmltree.h"
#include "tree_builders.h"

namespace pagelinks {
namespace {

using detail::kNodeWeight;
using detail::kWeighed;
using detail::Weights;
using testing::chainOfDepth;
using testing::el;
using testing::tx;

// The weight is read from the nodes: kNodeWeight a node, twice for an element, and a text's
// length; only elements of kWeighed or more are noted, with their light children together.
TEST(WeighingTest, WeightsFollowTheNodes) {
  Weights w;
  w.depthLimit = 10;
  const size_t longText = kWeighed;
  XmlNode heavy = el("p", {tx(std::string(longText, 'x')), tx("ab"), XmlNode(), el("b")});
  XmlNode light = el("i", {tx("abc")});
  XmlNode root = el("div", {heavy, light});
  const size_t heavyWeight =
      2 * kNodeWeight + (kNodeWeight + longText) + (kNodeWeight + 2) + 2 * kNodeWeight;
  const size_t lightWeight = 2 * kNodeWeight + kNodeWeight + 3;
  EXPECT_EQ(detail::weigh(root, 0, w), 2 * kNodeWeight + heavyWeight + lightWeight);
  EXPECT_FALSE(w.tooDeep);
  ASSERT_EQ(w.heavy.size(), 2U);
  const detail::Weight& p = w.heavy.at(heavy.get());
  EXPECT_EQ(p.total, heavyWeight);
  EXPECT_EQ(p.lights, 3U);  // the short text, the absent child and b
  EXPECT_EQ(p.light, kNodeWeight + 2 + 2 * kNodeWeight);
  const detail::Weight& top = w.heavy.at(root.get());
  EXPECT_EQ(top.lights, 1U);
  EXPECT_EQ(top.light, lightWeight);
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

}  // namespace
}  // namespace pagelinks
