// The arena's memory and the trees made in it: nodes from an arena behave like those from
// the heap, outlive the arena and the rest of their tree, and chunks go back to the
// system once nothing in them is left.
#include "tree/nodearena.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/prefault.h"
#include "testing/pages.h"
#include "tree/xmlnodes.h"
#include "tree/xmlrender.h"
#include "tree/xmltree.h"

namespace pagelinks {
namespace {

using testing::resident;

// Whether the page holding p is mapped.
bool mapped(const void* p) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(page - 1));
  return msync(start, page, MS_ASYNC) == 0 || errno != ENOMEM;
}

TEST(NodeArenaTest, MemoryIsAlignedDistinctAndKeepsWhatIsWritten) {
  NodeArena arena;
  std::vector<std::pair<char*, size_t>> blocks;
  const size_t sizes[] = {1, 8, 15, 16, 40, 4096, NodeArena::kMaxObject};
  // Enough to fill several chunks.
  for (int round = 0; round < 40; ++round) {
    for (size_t size : sizes) {
      auto* p = static_cast<char*>(arena.allocate(size));
      ASSERT_NE(p, nullptr) << "size " << size;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << "size " << size;
      std::memset(p, static_cast<int>(blocks.size() & 0x7F), size);
      blocks.emplace_back(p, size);
    }
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& [p, size] = blocks[i];
    for (size_t j = 0; j < size; ++j) {
      ASSERT_EQ(p[j], static_cast<char>(i & 0x7F)) << "block " << i << " byte " << j;
    }
  }
  for (const auto& [p, size] : blocks) NodeArena::release(p);
}

TEST(NodeArenaTest, TooLargeIsLeftToTheHeap) {
  NodeArena arena;
  EXPECT_EQ(arena.allocate(NodeArena::kMaxObject + 1), nullptr);
  bool inArena = true;
  void* p = takeMemory(&arena, NodeArena::kMaxObject + 1, inArena);
  EXPECT_FALSE(inArena);
  giveMemory(p, inArena);
  p = takeMemory(nullptr, 16, inArena);
  EXPECT_FALSE(inArena);
  giveMemory(p, inArena);
}

TEST(NodeArenaTest, AChunkGoesBackWhenItsLastObjectDoesAndTheArenaMovedOn) {
  void* first = nullptr;
  void* kept = nullptr;
  {
    NodeArena arena;
    first = arena.allocate(64);
    kept = arena.allocate(64);
    // Fill the chunk so that the arena moves on to a second one.
    std::vector<void*> more;
    for (size_t i = 0; i < NodeArena::kChunkSize / NodeArena::kMaxObject + 1; ++i) {
      more.push_back(arena.allocate(NodeArena::kMaxObject));
    }
    NodeArena::release(first);
    EXPECT_TRUE(mapped(first));  // others in the chunk still live
    for (void* p : more) NodeArena::release(p);
    EXPECT_TRUE(mapped(kept));
  }
  EXPECT_TRUE(mapped(kept));  // the arena is gone, the object is not
  NodeArena::release(kept);
  EXPECT_FALSE(mapped(kept));
}

// Past the first chunk a chunk is a huge page where the kernel offers them, resident whole
// from its first touch; the memory its last object leaves unused goes back with the arena,
// and the objects stay.
TEST(NodeArenaTest, TheLastChunksUnusedMemoryGoesBackWithTheArena) {
  void* kept = nullptr;
  const char* tail = nullptr;
  {
    NodeArena arena;
    // The first object of the second chunk, so that most of it is left.
    auto chunkOf = [](const void* p) {
      return reinterpret_cast<uintptr_t>(p) & ~(uintptr_t{NodeArena::kChunkSize} - 1);
    };
    std::vector<void*> filled = {arena.allocate(NodeArena::kMaxObject)};
    const uintptr_t first = chunkOf(filled.back());
    while (chunkOf(filled.back()) == first) filled.push_back(arena.allocate(NodeArena::kMaxObject));
    kept = filled.back();
    filled.pop_back();
    for (void* p : filled) NodeArena::release(p);
    std::memset(kept, 1, NodeArena::kMaxObject);
    tail = reinterpret_cast<const char*>(chunkOf(kept)) + NodeArena::kChunkSize - 1;
    if (!resident(tail)) {
      NodeArena::release(kept);
      GTEST_SKIP() << "no huge page: the unused memory was never resident";
    }
  }
  EXPECT_FALSE(resident(tail));
  EXPECT_EQ(static_cast<const char*>(kept)[NodeArena::kMaxObject - 1], 1);
  NodeArena::release(kept);
}

// Past the memory expected, the first chunk stays in small pages, so that a tree a little
// larger than its guess does not fault in a whole huge page for its last objects; the
// chunks after it are huge pages again where the kernel offers them.
TEST(NodeArenaTest, TheFirstChunkPastTheExpectedMemoryIsInSmallPages) {
  if (Prefault::helpersFor(2 * NodeArena::kChunkSize) == 0) {
    GTEST_SKIP() << "a single core: no memory is brought in ahead";
  }
  NodeArena arena;
  arena.expect(2 * NodeArena::kChunkSize);
  std::vector<void*> all;
  std::vector<char*> firsts;  // the first object of each chunk
  while (firsts.size() < 4) {
    auto* p = static_cast<char*>(arena.allocate(NodeArena::kMaxObject));
    all.push_back(p);
    const uintptr_t chunk =
        reinterpret_cast<uintptr_t>(p) & ~(uintptr_t{NodeArena::kChunkSize} - 1);
    if (firsts.empty() || (reinterpret_cast<uintptr_t>(firsts.back()) &
                           ~(uintptr_t{NodeArena::kChunkSize} - 1)) != chunk) {
      firsts.push_back(p);
    }
  }
  auto tailOf = [](const char* p) {
    return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) |
                                         (uintptr_t{NodeArena::kChunkSize} - 1));
  };
  std::memset(firsts[2], 1, NodeArena::kMaxObject);
  std::memset(firsts[3], 1, NodeArena::kMaxObject);
  const bool huge = resident(tailOf(firsts[3]));
  const bool firstPastHuge = resident(tailOf(firsts[2]));
  for (void* p : all) NodeArena::release(p);
  if (!huge) GTEST_SKIP() << "no huge page: every chunk is in small pages";
  EXPECT_FALSE(firstPastHuge);
}

// A tree said to fill a chunk or more fills its first chunk, which is then a huge page
// where the kernel offers them; without that, the first chunk stays in small pages, so that
// a small page brings in only what it uses.
TEST(NodeArenaTest, TheFirstChunkIsAHugePageOnlyForALargeTree) {
  auto chunkOf = [](const void* p) {
    return reinterpret_cast<uintptr_t>(p) & ~(uintptr_t{NodeArena::kChunkSize} - 1);
  };
  auto tailOf = [&chunkOf](const void* p) {
    return reinterpret_cast<const char*>(chunkOf(p) + NodeArena::kChunkSize - 1);
  };
  NodeArena small;
  std::vector<void*> smallObjects = {small.allocate(64)};
  std::memset(smallObjects[0], 1, 64);
  // The second chunk of any arena is a huge page where the kernel offers them.
  while (chunkOf(smallObjects.back()) == chunkOf(smallObjects[0])) {
    smallObjects.push_back(small.allocate(NodeArena::kMaxObject));
  }
  std::memset(smallObjects.back(), 1, 64);
  // Told of a tree that fills a chunk, or several, or a little less than one.
  NodeArena oneChunk;
  oneChunk.expect(NodeArena::kChunkSize);
  NodeArena large;
  large.expect(4 * NodeArena::kChunkSize);
  NodeArena almost;
  almost.expect(NodeArena::kChunkSize - 1);
  void* firsts[] = {oneChunk.allocate(64), large.allocate(64), almost.allocate(64)};
  for (void* p : firsts) std::memset(p, 1, 64);
  const bool hugePages = resident(tailOf(smallObjects.back()));
  const bool smallFirstHuge = resident(tailOf(smallObjects[0]));
  const bool oneChunkFirstHuge = resident(tailOf(firsts[0]));
  const bool largeFirstHuge = resident(tailOf(firsts[1]));
  const bool almostFirstHuge = resident(tailOf(firsts[2]));
  for (void* p : smallObjects) NodeArena::release(p);
  for (void* p : firsts) NodeArena::release(p);
  if (!hugePages) GTEST_SKIP() << "no huge page: every chunk is in small pages";
  EXPECT_FALSE(smallFirstHuge);
  EXPECT_TRUE(oneChunkFirstHuge);
  EXPECT_TRUE(largeFirstHuge);
  EXPECT_FALSE(almostFirstHuge);
}

// Memory said ahead to be needed is mapped at once and brought in by helpers: the chunks
// taken from it work as any other, the arena goes on past it, and what no chunk took goes
// back with the arena, while a kept object holds only its own chunk.
TEST(NodeArenaTest, ExpectedMemoryServesChunksAndTheRestGoesBack) {
  constexpr size_t kExpected = 6 * NodeArena::kChunkSize;
  void* kept = nullptr;
  std::vector<char*> chunkStarts;
  {
    NodeArena arena;
    arena.expect(kExpected);
    std::vector<std::pair<char*, size_t>> blocks;
    // About four chunks, well short of what was expected.
    for (size_t i = 0; i < 4 * (NodeArena::kChunkSize / 4096); ++i) {
      auto* p = static_cast<char*>(arena.allocate(4000));
      ASSERT_NE(p, nullptr);
      std::memset(p, static_cast<int>(i & 0x7F), 4000);
      blocks.emplace_back(p, i);
      auto* start = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(p) &
                                            ~(uintptr_t{NodeArena::kChunkSize} - 1));
      if (chunkStarts.empty() || chunkStarts.back() != start) chunkStarts.push_back(start);
    }
    for (const auto& [p, i] : blocks) {
      ASSERT_EQ(p[0], static_cast<char>(i & 0x7F));
      ASSERT_EQ(p[3999], static_cast<char>(i & 0x7F));
    }
    kept = blocks[blocks.size() / 2].first;
    for (const auto& [p, i] : blocks) {
      if (p != kept) NodeArena::release(p);
    }
  }
  ASSERT_GE(chunkStarts.size(), 4u);
  for (size_t i = 1; i < chunkStarts.size(); ++i) {
    EXPECT_EQ(chunkStarts[i], chunkStarts[0] + i * NodeArena::kChunkSize);
  }
  EXPECT_TRUE(mapped(kept));
  for (char* c : chunkStarts) {
    if (c != reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(kept) &
                                     ~(uintptr_t{NodeArena::kChunkSize} - 1))) {
      EXPECT_FALSE(mapped(c));
    }
  }
  // the expected memory that no chunk took.
  for (size_t i = chunkStarts.size(); i < kExpected / NodeArena::kChunkSize; ++i) {
    EXPECT_FALSE(mapped(chunkStarts[0] + i * NodeArena::kChunkSize)) << "chunk " << i;
  }
  NodeArena::release(kept);
  EXPECT_FALSE(mapped(kept));

  // Past the expected memory, chunks are mapped one by one.
  NodeArena arena;
  arena.expect(2 * NodeArena::kChunkSize);
  std::vector<void*> all;
  for (size_t i = 0; i < 5 * (NodeArena::kChunkSize / NodeArena::kMaxObject); ++i) {
    all.push_back(arena.allocate(NodeArena::kMaxObject));
    ASSERT_NE(all.back(), nullptr);
  }
  for (void* p : all) NodeArena::release(p);
}

// The same tree, once from the heap and once from an arena.
XmlNode sample(NodeArena* arena) {
  auto element = [arena](const std::string& tag) {
    return arena != nullptr ? newElementIn(*arena, tag) : newElement(tag);
  };
  auto text = [arena](XmlNodeKind k, std::string_view t) {
    return arena != nullptr ? newCharacterNodeCopyIn(*arena, k, t) : newCharacterNodeCopy(k, t);
  };
  static const std::string kShared = "p";
  XmlNode root = element("document");
  XmlNode p =
      arena != nullptr ? newElementSharingTagIn(*arena, kShared) : newElementSharingTag(kShared);
  StringTable attrs = arena != nullptr ? newStringTableIn(*arena, StringTableMode::caseSensitive, 2)
                                       : newStringTable(StringTableMode::caseSensitive, 2);
  put(attrs, "class", "a-rather-long-class-name");
  put(attrs, "id", "x");
  setAttrs(p, attrs);
  std::vector<XmlNode> kids = {text(xnText, "one & two"), text(xnComment, " c "),
                               element("a-long-custom-element-name"),
                               text(xnText, std::string(70000, 'w'))};
  if (arena != nullptr) {
    setChildrenIn(*arena, p, kids);
  } else {
    setChildren(p, kids);
  }
  add(p, text(xnCData, "<raw>"));  // grows the arena block into a heap one
  std::vector<XmlNode> top = {p, text(xnEntity, "nbsp")};
  if (arena != nullptr) {
    setChildrenIn(*arena, root, top);
  } else {
    setChildren(root, top);
  }
  return root;
}

TEST(NodeArenaTest, ArenaTreesPrintLikeHeapTrees) {
  NodeArena arena;
  EXPECT_EQ(render(sample(&arena)), render(sample(nullptr)));
}

TEST(NodeArenaTest, NodesKeptByACallerOutliveTheArenaAndTheirTree) {
  XmlNode p;
  XmlNode entity;
  std::string expected;
  {
    NodeArena arena;
    XmlNode root = sample(&arena);
    p = child(root, 0);
    entity = child(root, 1);
    expected = render(p);
  }
  EXPECT_EQ(render(p), expected);
  EXPECT_EQ(text(entity), "nbsp");
  EXPECT_EQ(len(p), 5);
  EXPECT_EQ(get(attrs(p), "class"), "a-rather-long-class-name");
  XmlNode grandchild = child(p, 2);
  p = XmlNode();
  EXPECT_EQ(tag(grandchild), "a-long-custom-element-name");
}

// The client data a node of that number is given: small values live in the node's head,
// the others (negative, or past a byte) aside, in the heap or in the arena's chunk.
int64_t clientValueOf(int i) {
  switch (i % 4) {
    case 0:
      return i;
    case 1:
      return -i - 1;
    case 2:
      return int64_t{i} << 40;
    default:
      return 252 + (i / 4) % 6;  // the last values a head holds, and the first past
  }
}

// Random shapes of arena and heap nodes, a node under several parents among them, and
// handles that callers keep to any of them, released in a random order: after every
// release each node that a handle still reaches reads as it was made, client data
// included, and once all are
// gone no chunk is left mapped (a node freed twice, or one a count keeps, leaves its
// chunk's count off, so the chunk goes too early or never). ASan finds any heap node
// freed early or never.
TEST(NodeArenaTest, CountsStayExactWhateverHoldsTheNodesAndInWhatOrderTheyGo) {
  static const std::string kShared = "shared-tag";
  // Tags the arena knows by number, so that some elements name theirs so.
  static const std::vector<std::string> kNumbered = {"p", "div", "a-numbered-tag"};
  static constexpr XmlNodeKind kCharacterKinds[] = {xnText, xnVerbatimText, xnCData, xnEntity,
                                                    xnComment};
  struct Model {
    XmlNodeKind kind;
    std::string name;                     // tag or text
    std::vector<int> kids;                // node numbers; -1 an absent child
    const std::string* shared = nullptr;  // the string a shared tag is
  };
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    auto arena = std::make_unique<NodeArena>(kNumbered);
    std::vector<Model> model;
    std::vector<std::pair<XmlNode, int>> holders;  // each handle and the node it holds
    std::vector<const void*> arenaObjects;
    const int count = 20 + pick(60);
    for (int i = 0; i < count; ++i) {
      const bool inArena = pick(3) != 0;
      Model m;
      XmlNode n;
      if (i < 3 || pick(2) == 0) {
        m.kind = kCharacterKinds[pick(5)];
        m.name = std::string(static_cast<size_t>(pick(3) == 0 ? 4096 + pick(100) : pick(40)),
                             static_cast<char>('a' + i % 26));
        n = inArena ? newCharacterNodeCopyIn(*arena, m.kind, m.name)
                    : newCharacterNode(m.kind, m.name);
      } else {
        m.kind = xnElement;
        std::vector<XmlNode> kids;
        const int kidCount = pick(6);
        for (int k = 0; k < kidCount; ++k) {
          const int j = pick(3) == 0 ? -1 : pick(i);  // earlier nodes only: no cycles
          m.kids.push_back(j);
          kids.push_back(j < 0 ? XmlNode() : holders[static_cast<size_t>(j)].first);
        }
        const int tagForm = pick(4);
        if (inArena && pick(3) == 0) {
          // As the reader makes them: room only for what the element is given at first, so
          // that later children and tables below go aside.
          const auto number = static_cast<size_t>(pick(3));
          if (tagForm <= 1) {
            m.name = kNumbered[number];
            m.shared = &kNumbered[number];
          } else {
            m.name = "a-read-element-" + std::to_string(i);
          }
          StringTable t;
          if (pick(2) == 0) {
            t = newStringTableIn(*arena, StringTableMode::caseSensitive, 1);
            put(t, "n", std::to_string(i));
          }
          n = newReadElementIn(*arena, static_cast<uint16_t>(tagForm <= 1 ? number + 1 : 0),
                               tagForm <= 1 ? std::string() : std::string(m.name), kids, t, 0);
        } else {
          const std::string& shared =
              tagForm == 0 ? kShared : kNumbered[static_cast<size_t>(pick(3))];
          m.name = tagForm <= 1 ? shared
                                : (tagForm == 2 ? "e" : "a-long-element-name-" + std::to_string(i));
          if (tagForm <= 1) {
            m.shared = &shared;
            n = inArena ? newElementSharingTagIn(*arena, shared) : newElementSharingTag(shared);
          } else {
            n = inArena ? newElementIn(*arena, m.name) : newElement(m.name);
          }
          if (inArena && pick(2) == 0) {
            setChildrenIn(*arena, n, kids);
          } else if (pick(2) == 0) {
            setChildren(n, kids);
          } else {
            for (XmlNode& k : kids) add(n, std::move(k));
          }
        }
        if (pick(2) == 0) {  // a later child grows the block, from the arena's to the heap's
          const int j = pick(i);
          m.kids.push_back(j);
          add(n, holders[static_cast<size_t>(j)].first);
        }
        if (pick(2) == 0) {
          StringTable t = inArena ? newStringTableIn(*arena, StringTableMode::caseSensitive, 1)
                                  : newStringTable(StringTableMode::caseSensitive);
          put(t, "n", std::to_string(i));
          setAttrs(n, t);
        }
      }
      setClientData(n, clientValueOf(i));
      if (inArena) arenaObjects.push_back(n.get());
      model.push_back(m);
      holders.emplace_back(std::move(n), i);
    }
    // Further handles: copies of a handle, and of a child as the tree holds it.
    for (int extra = pick(count); extra > 0; --extra) {
      const int i = pick(count);
      holders.emplace_back(holders[static_cast<size_t>(i)].first, i);
      const XmlNode& h = holders[static_cast<size_t>(i)].first;
      if (kind(h) == xnElement && len(h) > 0) {
        const int k = pick(static_cast<int>(len(h)));
        if (child(h, k))
          holders.emplace_back(child(h, k),
                               model[static_cast<size_t>(i)].kids[static_cast<size_t>(k)]);
      }
    }
    std::shuffle(holders.begin(), holders.end(), rng);
    const auto arenaGoesAt = static_cast<size_t>(pick(static_cast<int>(holders.size()) + 1));

    // Reads n and all below it, checking each against the model.
    auto check = [&model](const XmlNode& n, int i, auto& self) -> void {
      const Model& m = model[static_cast<size_t>(i)];
      ASSERT_EQ(clientData(n), clientValueOf(i));
      ASSERT_EQ(kind(n), m.kind) << "node " << i;
      if (m.kind != xnElement) {
        ASSERT_EQ(text(n), m.name) << "node " << i;
        return;
      }
      ASSERT_EQ(tag(n), m.name) << "node " << i;
      if (m.shared != nullptr) {
        ASSERT_EQ(&tag(n), m.shared) << "node " << i;
      }
      ASSERT_EQ(len(n), static_cast<int64_t>(m.kids.size())) << "node " << i;
      StringTable t = attrs(n);
      if (t) {
        ASSERT_EQ(get(t, "n"), std::to_string(i)) << "node " << i;
      }
      for (size_t k = 0; k < m.kids.size(); ++k) {
        const XmlNode& c = child(n, static_cast<int64_t>(k));
        ASSERT_EQ(c == nullptr, m.kids[k] < 0) << "node " << i << " child " << k;
        if (c) self(c, m.kids[k], self);
      }
    };
    while (!holders.empty()) {
      if (holders.size() == arenaGoesAt) arena.reset();
      holders.pop_back();
      for (const auto& [h, i] : holders) {
        check(h, i, check);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    arena.reset();
    for (const void* p : arenaObjects) EXPECT_FALSE(mapped(p));
  }
}

// An element names a shared tag by number only when its arena's table holds that very
// string; the strings beside the table, equal ones elsewhere, those past the numbers a
// head holds, and every element outside an arena point to theirs instead. In each form
// the element has the caller's very string and prints the same, also once the arena is
// gone, and the numbered form takes 8 bytes less of the arena's memory.
TEST(NodeArenaTest, SharedTagsAreTheCallersStringsInEveryForm) {
  // A small table with a string on either side of it, and one longer than the numbers.
  const std::vector<std::string> few = {"b0", "b1", "b2", "b3", "b4"};
  std::vector<std::string> many;
  for (size_t i = 0; i < size_t{UINT16_MAX} + 2; ++i) many.push_back("t" + std::to_string(i));
  const std::string equalToNumbered = few[1];
  auto small = std::make_unique<NodeArena>(std::span<const std::string>(few).subspan(1, 3));
  auto large = std::make_unique<NodeArena>(many);
  struct Row {
    const char* what;
    const std::string* tag;
    NodeArena* arena;  // null: an element outside an arena
    bool numbered;
  };
  const Row rows[] = {
      {"first of the table", &few[1], small.get(), true},
      {"last of the table", &few[3], small.get(), true},
      {"just before the table", &few[0], small.get(), false},
      {"just past the table", &few[4], small.get(), false},
      {"equal to a numbered one", &equalToNumbered, small.get(), false},
      {"in a table, not this arena's", &many[0], small.get(), false},
      {"last number a head holds", &many[UINT16_MAX - 1], large.get(), true},
      {"in the table past those numbers", &many[UINT16_MAX], large.get(), false},
      {"further past them", &many[size_t{UINT16_MAX} + 1], large.get(), false},
      {"a table string outside an arena", &few[1], nullptr, false},
      {"another string outside an arena", &equalToNumbered, nullptr, false},
  };
  std::vector<XmlNode> elements;
  for (const Row& r : rows) {
    XmlNode e = r.arena != nullptr ? newElementSharingTagIn(*r.arena, *r.tag)
                                   : newElementSharingTag(*r.tag);
    if (r.arena != nullptr) {
      // The element's memory is measured by the next object its arena gives out.
      const auto at = reinterpret_cast<uintptr_t>(e.get());
      void* next = r.arena->allocate(8);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(next) - at, r.numbered ? 24U : 32U) << r.what;
      NodeArena::release(next);
    }
    add(e, newText("x"));
    elements.push_back(std::move(e));
  }
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < std::size(rows); ++i) {
      const Row& r = rows[i];
      EXPECT_EQ(&tag(elements[i]), r.tag) << r.what << ", round " << round;
      EXPECT_EQ(render(elements[i]), "<" + *r.tag + ">x</" + *r.tag + ">")
          << r.what << ", round " << round;
    }
    // The second round reads the elements without their arenas.
    small.reset();
    large.reset();
  }
}

}  // namespace
}  // namespace pagelinks
