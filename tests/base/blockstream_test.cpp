#include "base/blockstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/helpers.h"

namespace pagelinks {
namespace {

constexpr size_t kBlockBytes = 16;

// A pool of blocks of kBlockBytes each, for a stream writing window parts at a time.
struct Pool {
  explicit Pool(size_t window)
      : memory(BlockStream::blocksFor(window) * kBlockBytes),
        blocks(BlockStream::blocksFor(window)) {
    for (size_t i = 0; i < blocks.size(); ++i) blocks[i].data = memory.data() + i * kBlockBytes;
  }
  // Whether piece lies in one block of the pool, from that block's start.
  bool holds(std::string_view piece) const {
    return std::any_of(blocks.begin(), blocks.end(), [&](const StreamBlock& b) {
      return piece.data() == b.data && piece.size() <= kBlockBytes;
    });
  }
  std::vector<char> memory;
  std::vector<StreamBlock> blocks;
};

// Keeps what the stream hands on and where each piece lay; a slow one takes its time over
// each handing, so that the writers run ahead of it.
class Collected final : public TextSink {
 public:
  explicit Collected(bool slow = false) : slow_(slow) {}
  void put(std::span<const std::string_view> pieces) override {
    EXPECT_GE(pieces.size(), 1U);
    EXPECT_LE(pieces.size(), BlockStream::kPiecesAtOnce);
    for (std::string_view piece : pieces) {
      text += piece;
      where.push_back(piece);
    }
    if (slow_) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  std::string text;
  std::vector<std::string_view> where;  // valid only for their block's address

 private:
  bool slow_;
};

// What block j of part p holds in these tests: a few bytes naming both, up to a block.
std::string pieceOf(size_t part, size_t j) {
  std::string s = std::to_string(part) + ":" + std::to_string(j) + ";";
  s.resize(1 + (part * 7 + j * 3) % kBlockBytes, static_cast<char>('a' + part % 26));
  return s;
}
size_t blocksOfPart(size_t part) { return part % 7 == 3 ? 0 : 1 + part * 5 % 9; }

// Writes the parts it takes as the tests' parts, until there are none; pauses at random
// so that the parts end in any order.
void writeParts(BlockStream& stream, unsigned seed) {
  std::mt19937 rng(seed);
  size_t part = 0;
  while (stream.takePart(part)) {
    const size_t n = blocksOfPart(part);
    if (n == 0) {
      // A part that prints nothing gives its block back unused.
      stream.giveBack(stream.takeBlock(part));
    }
    for (size_t j = 0; j < n; ++j) {
      StreamBlock* b = stream.takeBlock(part);
      EXPECT_EQ(b->used, 0U);
      const std::string piece = pieceOf(part, j);
      std::memcpy(b->data, piece.data(), piece.size());
      b->used = piece.size();
      if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
      stream.handOn(b);
    }
    stream.partDone(part, false);
  }
}

std::string expectedText(size_t parts) {
  std::string all;
  for (size_t p = 0; p < parts; ++p) {
    for (size_t j = 0; j < blocksOfPart(p); ++j) all += pieceOf(p, j);
  }
  return all;
}

// Written by several writers at once, parts ending in any order, the text reaches the sink
// in the parts' order, through the pool's blocks alone, which go round many times: the
// pool never grows, however long the text.
TEST(BlockStreamTest, KeepsTheOrderAndReusesThePool) {
  constexpr size_t kParts = 300;
  const std::string expected = expectedText(kParts);
  for (const unsigned writers : {1U, 3U, 6U}) {
    for (const bool slow : {false, true}) {
      const size_t window = 2 * size_t{writers};
      Pool pool(window);
      std::vector<StreamPart> parts(kParts);
      BlockStream stream(parts, pool.blocks, window);
      Collected sink(slow);
      {
        Helpers helpers([&stream] { stream.stop(); });
        ASSERT_TRUE(helpers.start(writers, [&](unsigned i) { writeParts(stream, 7 * i + 1); }));
        stream.handAllOn(sink, [](size_t, size_t) { ADD_FAILURE() << "no part failed"; });
        EXPECT_TRUE(helpers.wait());
      }
      const std::string label = std::to_string(writers) + (slow ? " writers, slow" : " writers");
      EXPECT_TRUE(sink.text == expected) << label;
      size_t outside = 0;
      std::set<const char*> used;
      for (std::string_view piece : sink.where) {
        if (!pool.holds(piece)) ++outside;
        used.insert(piece.data());
      }
      EXPECT_EQ(outside, 0U) << label;
      EXPECT_LE(used.size(), pool.blocks.size()) << label;
      EXPECT_GT(sink.where.size(), 10 * pool.blocks.size()) << label;
      for (const StreamPart& p : parts) {
        EXPECT_EQ(p.held, 0U) << label;
        EXPECT_TRUE(p.done && !p.failed) << label;
      }
    }
  }
}

// A part ahead of the one being handed on takes no more than kBlocksAhead blocks, though
// the pool has more free: its next block waits until its turn.
TEST(BlockStreamTest, APartAheadWaitsForItsTurn) {
  constexpr size_t kWindow = 2;
  Pool pool(kWindow);
  std::vector<StreamPart> parts(2);
  BlockStream stream(parts, pool.blocks, kWindow);
  size_t first = 9;
  size_t second = 9;
  ASSERT_TRUE(stream.takePart(first));
  ASSERT_TRUE(stream.takePart(second));
  EXPECT_EQ(first, 0U);
  EXPECT_EQ(second, 1U);
  auto fill = [](StreamBlock* b, std::string_view text) {
    std::memcpy(b->data, text.data(), text.size());
    b->used = text.size();
  };
  for (const char* text : {"A", "B", "C"}) {
    StreamBlock* b = stream.takeBlock(1);
    fill(b, text);
    stream.handOn(b);
  }
  EXPECT_EQ(parts[1].held, BlockStream::kBlocksAhead);
  std::atomic<bool> tookFourth{false};
  Helpers helpers([&stream] { stream.stop(); });
  ASSERT_TRUE(helpers.start(1, [&](unsigned) {
    StreamBlock* b = stream.takeBlock(1);
    tookFourth = true;
    fill(b, "D");
    stream.handOn(b);
    stream.partDone(1, false);
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(tookFourth.load());
  StreamBlock* b = stream.takeBlock(0);
  fill(b, "0");
  stream.handOn(b);
  stream.partDone(0, false);
  Collected sink;
  stream.handAllOn(sink, [](size_t, size_t) { ADD_FAILURE() << "no part failed"; });
  EXPECT_TRUE(helpers.wait());
  EXPECT_TRUE(tookFourth.load());
  EXPECT_EQ(sink.text, "0ABCD");
}

// A part whose writer gave up midway is written by the caller, after what came before it
// and from the first byte its blocks did not hand on; the parts after it follow.
TEST(BlockStreamTest, APartThatGivesUpIsWrittenByTheCaller) {
  constexpr size_t kWindow = 3;
  Pool pool(kWindow);
  std::vector<StreamPart> parts(3);
  BlockStream stream(parts, pool.blocks, kWindow);
  const std::string whole[] = {"first;", "second part, written in two ways;", "third"};
  auto writeBlock = [&](size_t part, std::string_view text) {
    StreamBlock* b = stream.takeBlock(part);
    std::memcpy(b->data, text.data(), text.size());
    b->used = text.size();
    stream.handOn(b);
  };
  size_t part = 0;
  for (size_t p = 0; p < 3; ++p) ASSERT_TRUE(stream.takePart(part));
  writeBlock(0, whole[0]);
  stream.partDone(0, false);
  writeBlock(1, std::string_view(whole[1]).substr(0, 7));
  writeBlock(1, std::string_view(whole[1]).substr(7, 6));
  stream.partDone(1, true);
  writeBlock(2, whole[2]);
  stream.partDone(2, false);
  Collected sink;
  std::vector<std::pair<size_t, size_t>> writtenHere;
  stream.handAllOn(sink, [&](size_t p, size_t handed) {
    writtenHere.emplace_back(p, handed);
    // What went before the failed part is in the sink already.
    EXPECT_EQ(sink.text, whole[0] + whole[1].substr(0, 13));
    const std::string_view rest = std::string_view(whole[p]).substr(handed);
    sink.put(std::span<const std::string_view>(&rest, 1));
  });
  ASSERT_EQ(writtenHere.size(), 1U);
  EXPECT_EQ(writtenHere[0], std::make_pair(size_t{1}, size_t{13}));
  EXPECT_EQ(sink.text, whole[0] + whole[1] + whole[2]);
  for (const StreamPart& p : parts) EXPECT_EQ(p.held, 0U);
}

// Stopped, a writer waiting for a block gives up, and no further part is handed out.
TEST(BlockStreamTest, StoppingEndsEveryWait) {
  constexpr size_t kWindow = 2;
  Pool pool(kWindow);
  std::vector<StreamPart> parts(5);
  BlockStream stream(parts, pool.blocks, kWindow);
  size_t part = 0;
  ASSERT_TRUE(stream.takePart(part));
  ASSERT_TRUE(stream.takePart(part));
  ASSERT_EQ(part, 1U);
  for (size_t i = 0; i < BlockStream::kBlocksAhead; ++i) (void)stream.takeBlock(1);
  std::atomic<int> outcomes{0};
  Helpers helpers([&stream] { stream.stop(); });
  ASSERT_TRUE(helpers.start(2, [&](unsigned i) {
    if (i == 0) {
      try {
        (void)stream.takeBlock(1);
      } catch (const HelperGaveUp&) {
        ++outcomes;
      }
    } else {
      size_t next = 0;
      if (!stream.takePart(next)) ++outcomes;  // the window is full until stopped
    }
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(outcomes.load(), 0);
  stream.stop();
  EXPECT_TRUE(helpers.wait());
  EXPECT_EQ(outcomes.load(), 2);
  EXPECT_FALSE(stream.takePart(part));
  EXPECT_THROW((void)stream.takeBlock(0), HelperGaveUp);
}

}  // namespace
}  // namespace pagelinks
