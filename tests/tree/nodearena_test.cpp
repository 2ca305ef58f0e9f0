// The arena's room and the trees made in it: nodes from an arena behave like those from
// the heap, outlive the arena and the rest of their tree, and chunks go back to the
// system once nothing in them is left.
#include "tree/nodearena.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tree/xmlnodes.h"
#include "tree/xmlrender.h"
#include "tree/xmltree.h"

namespace pagelinks {
namespace {

// Whether the page holding p is mapped.
bool mapped(const void* p) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(page - 1));
  return msync(start, page, MS_ASYNC) == 0 || errno != ENOMEM;
}

TEST(NodeArenaTest, RoomIsAlignedDistinctAndKeepsWhatIsWritten) {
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
  void* p = takeRoom(&arena, NodeArena::kMaxObject + 1, inArena);
  EXPECT_FALSE(inArena);
  giveRoom(p, inArena);
  p = takeRoom(nullptr, 16, inArena);
  EXPECT_FALSE(inArena);
  giveRoom(p, inArena);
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

}  // namespace
}  // namespace pagelinks
