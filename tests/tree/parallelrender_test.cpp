#include "tree/parallelrender.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/trace.h"
#include "tree/xmlrender.h"
#include "tree/xmltree.h"
#include "tree_builders.h"

namespace pagelinks {
namespace {

using testing::chainOfDepth;
using testing::character;
using testing::el;
using testing::elAttrs;
using testing::NamedTree;
using testing::treesOfEveryShape;
using testing::tx;

// A random tree of about size nodes: wide and narrow elements, mixed content, every
// character kind, texts to escape, attributes, absent children, some long texts.
XmlNode randomTree(std::mt19937& rng, int size, int depth = 0) {
  auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  static constexpr XmlNodeKind kKinds[] = {xnText, xnVerbatimText, xnCData, xnEntity, xnComment};
  if (size <= 1 || depth > 40 || pick(6) == 0) {
    if (pick(9) == 0) return XmlNode();
    const XmlNodeKind k = kKinds[pick(5)];
    std::string text = pick(20) == 0 ? std::string(static_cast<size_t>(3000 + pick(5000)), 'w')
                                     : std::string(static_cast<size_t>(pick(12)), 'a');
    if (pick(3) == 0) text += "<&>\"'";
    return character(k, text);
  }
  XmlNode e = pick(3) == 0 ? elAttrs("e" + std::to_string(pick(4)), {{"k", "v&\"<"}, {"id", "x"}})
                           : el(pick(2) == 0 ? "div" : "p");
  int left = size - 1;
  const int width = pick(4) == 0 ? 1 + pick(300) : 1 + pick(6);
  for (int i = 0; i < width && left > 0; ++i) {
    const int part = i + 1 == width ? left : 1 + pick(std::max(1, 2 * left / (width - i)));
    add(e, randomTree(rng, std::min(part, left), depth + 1));
    left -= part;
  }
  return e;
}

// Keeps what a streamed printing hands on, and checks that it comes in few pieces at a
// time; a slow one takes its time over each, so the printers run ahead of it.
class CollectedText final : public TextSink {
 public:
  explicit CollectedText(bool slow = false) : slow_(slow) {}
  void put(std::span<const std::string_view> pieces) override {
    EXPECT_LE(pieces.size(), 64U);
    ++puts_;
    for (std::string_view piece : pieces) text_ += piece;
    if (slow_) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const std::string& text() const { return text_; }
  size_t puts() const { return puts_; }

 private:
  bool slow_;
  std::string text_;
  size_t puts_ = 0;
};

// Printed by several threads in blocks that go round, or in blocks on this thread, the
// pieces in order must be exactly the plain form: for trees of every shape, parsed pages
// among them, and any number of threads. One thread, or a tree too light, is left by the
// parallel form to the caller, untouched.
TEST(ParallelRenderTest, StreamedFormMatchesThePlainForm) {
  std::vector<NamedTree> trees = treesOfEveryShape();
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    trees.push_back({"random tree " + std::to_string(seed),
                     randomTree(rng, 200 + 100 * static_cast<int>(seed))});
  }
  for (const auto& t : trees) {
    const std::string plain = render(t.tree);
    for (const unsigned threads : {2U, 3U, 8U}) {
      CollectedText sink;
      EXPECT_TRUE(renderInParallelTo(t.tree, sink, threads, 0)) << t.name;
      EXPECT_TRUE(sink.text() == plain) << t.name << ", " << threads << " threads";
    }
    CollectedText here;
    EXPECT_TRUE(renderInBlocksTo(t.tree, here)) << t.name;
    EXPECT_TRUE(here.text() == plain) << t.name << ", on this thread";
    CollectedText untouched;
    EXPECT_FALSE(renderInParallelTo(t.tree, untouched, 1, 0)) << t.name;
    EXPECT_FALSE(renderInParallelTo(t.tree, untouched, 4, plain.size() * 200 + 1000)) << t.name;
    EXPECT_EQ(untouched.puts(), 0U) << t.name;
  }
}

// Longer than a block: a text, a tag name, an attribute's key and value; nested deep; and
// a tree printing far more than the blocks hold together, handed on slowly, so that every
// block goes round many times while the printers wait for their turn.
TEST(ParallelRenderTest, StreamedFormAcrossBlocks) {
  const std::string longer(300 << 10, 'n');
  XmlNode many = el("root");
  for (int i = 0; i < 60000; ++i) {
    add(many, elAttrs("item", {{"id", std::to_string(i)}, {"class", "some long class name"}},
                      {tx("text of item " + std::to_string(i))}));
  }
  // Heavy at every level: each level holds a long text beside the next, so the plan opens
  // elements down to as deep as it opens any, and the levels below are printed whole.
  XmlNode heavyLevels = el("d", {tx(std::string(64 << 10, 't'))});
  for (int i = 0; i < 40; ++i) {
    heavyLevels = el(i % 2 == 0 ? "d" : "p", {tx(std::string(64 << 10, 't')), heavyLevels});
  }
  // Blocks nested deep, each a chain of elements holding a short text and the next.
  XmlNode deepBlocks = el("body");
  for (int b = 0; b < 12; ++b) {
    XmlNode top = el("div", {tx("x")});
    XmlNode last = top;
    for (int i = 1; i < 900; ++i) {
      XmlNode next = el("div", {tx("x")});
      add(last, next);
      last = next;
    }
    for (int i = 0; i < 100; ++i) add(last, el("b", {tx("y")}));
    add(deepBlocks, top);
  }
  const struct {
    const char* name;
    XmlNode tree;
  } cases[] = {
      {"long text", el("p", {tx(longer), el("b", {tx("x")})})},
      {"long tag name", el("top", {el(longer, {el("i")}), el("b")})},
      {"long attribute", el("top", {elAttrs("p", {{longer, longer}}, {el("i")}), el("b")})},
      {"deep nesting", el("top", {chainOfDepth(1500), el("b")})},
      {"many blocks", many},
      {"heavy levels", el("top", {heavyLevels, el("b")})},
      {"deep blocks", el("html", {el("head"), deepBlocks})},
  };
  for (const auto& c : cases) {
    const std::string plain = render(c.tree);
    for (const bool slow : {false, true}) {
      CollectedText sink(slow);
      EXPECT_TRUE(renderInParallelTo(c.tree, sink, 4, 0)) << c.name;
      EXPECT_TRUE(sink.text() == plain) << c.name << (slow ? ", slow" : "");
    }
    CollectedText here;
    EXPECT_TRUE(renderInBlocksTo(c.tree, here)) << c.name;
    EXPECT_TRUE(here.text() == plain) << c.name << ", on this thread";
  }
}

// On this thread the tree is refused exactly where the plain form would meet the nesting
// limit: one level less prints whole, and the tree it refuses ends the plain form.
TEST(BlocksRenderDeathTest, RefusesExactlyTheTreesThatMeetTheNestingLimit) {
  const XmlNode deepest = chainOfDepth(kMaxActiveOps - 2);
  CollectedText whole;
  EXPECT_TRUE(renderInBlocksTo(deepest, whole));
  EXPECT_TRUE(whole.text() == render(deepest));
  const XmlNode tooDeep = chainOfDepth(kMaxActiveOps - 1);
  CollectedText untouched;
  EXPECT_FALSE(renderInBlocksTo(tooDeep, untouched));
  EXPECT_EQ(untouched.puts(), 0U);
  EXPECT_EXIT((void)render(tooDeep), ::testing::ExitedWithCode(1), "call depth limit");
}

// Nested nearly as deep as the nesting limit allows, the tree is left to the caller,
// which meets the limit (past it) as the plain form does.
TEST(ParallelRenderTest, StreamedFormOfADeepTree) {
  XmlNode root = el("top", {chainOfDepth(1985), tx("after"), el("p", {tx("x")})});
  CollectedText sink;
  EXPECT_FALSE(renderInParallelTo(root, sink, 4, 0));
  EXPECT_EQ(sink.puts(), 0U);
}

// A sink whose output cannot be written fails on the thread that hands the blocks on,
// as the console does: the failure comes out of the printing once, as it was raised, with
// the helpers stopped and waited for, whichever put it meets, and printing goes on working.
// Printed on this thread, the failing put is the last.
// (How many puts a printing takes depends on how the threads meet; one that ends before
// the failing put is whole.)
TEST(ParallelRenderTest, ASinkThatFailsEndsThePrintingOnce) {
  XmlNode many = el("root");
  for (int i = 0; i < 40000; ++i) {
    add(many, elAttrs("item", {{"id", std::to_string(i)}}, {tx("text of item")}));
  }
  const std::string plain = render(many);
  class FailingSink final : public TextSink {
   public:
    explicit FailingSink(size_t failAt) : failAt_(failAt) {}
    void put(std::span<const std::string_view> pieces) override {
      EXPECT_EQ(std::this_thread::get_id(), caller_) << "put on a helper";
      if (puts++ == failAt_) throw OSError(ENOSPC);
      for (std::string_view piece : pieces) text += piece;
    }
    std::string text;
    size_t puts = 0;

   private:
    size_t failAt_;
    std::thread::id caller_ = std::this_thread::get_id();
  };
  for (const size_t failAt : {0U, 1U, 3U}) {
    for (const unsigned threads : {2U, 8U}) {
      const std::string row =
          "failing at put " + std::to_string(failAt) + ", " + std::to_string(threads) + " threads";
      FailingSink sink(failAt);
      int raised = 0;
      try {
        EXPECT_TRUE(renderInParallelTo(many, sink, threads, 0)) << row;
      } catch (const OSError& err) {
        ++raised;
        EXPECT_EQ(err.errorCode(), ENOSPC) << row;
      }
      EXPECT_EQ(raised, sink.puts > failAt ? 1 : 0) << row;
      if (raised == 0) {
        EXPECT_TRUE(sink.text == plain) << row;
      }
      EXPECT_TRUE(plain.starts_with(sink.text)) << row;
    }
  }
  for (const size_t failAt : {0U, 2U}) {
    FailingSink sink(failAt);
    EXPECT_THROW((void)renderInBlocksTo(many, sink), OSError) << "failing at put " << failAt;
    EXPECT_EQ(sink.puts, failAt + 1);
    EXPECT_TRUE(plain.starts_with(sink.text)) << "failing at put " << failAt;
  }
  CollectedText after;
  EXPECT_TRUE(renderInParallelTo(many, after, 4, 0));
  EXPECT_TRUE(after.text() == plain);
}

}  // namespace
}  // namespace pagelinks
