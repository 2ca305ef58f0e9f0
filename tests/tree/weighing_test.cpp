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

// An element of width children, each either a text or, while levels remain, an element of
// the same shape; every third of them is heavier.
XmlNode bushy(int levels, int width) {
  XmlNode e = el("div");
  for (int i = 0; i < width; ++i) {
    if (levels > 0 && i % 2 == 0) {
      add(e, bushy(levels - 1, i % 3 == 0 ? width : width / 2 + 1));
    } else {
      add(e, tx(std::string(static_cast<size_t>(i % 3 == 0 ? 9000 : 10), 't')));
    }
  }
  add(e, XmlNode());
  return e;
}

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
}

}  // namespace
}  // namespace pagelinks
