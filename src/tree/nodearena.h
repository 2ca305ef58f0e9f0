// NodeArena: the memory a parse takes its nodes, child blocks and attribute tables from.
//
// A page of millions of nodes would otherwise cost millions of mallocs while it is read
// and as many frees when its tree goes, each with a malloc header. The arena hands out
// memory from large chunks by moving a pointer. Objects keep their reference counts and
// are released one by one as before; a release only counts the chunk's live objects
// down, and a chunk is given back to the system when its last object goes and the arena
// has moved on from it. So a node that a caller keeps after the rest of the tree is
// released stays valid, holding only its own chunk, and nodes made outside a parse
// (newElement and the like) never see an arena at all.
//
// A chunk is found from any address inside it by masking: chunks are aligned to their
// size, and no object is larger than kMaxObject.
//
// An arena may be given the strings its elements share their tags with (the reader's
// names of known tags). Such an element names its tag by a 16-bit number into that
// table instead of spending eight bytes on a pointer; every chunk keeps the table's
// address, so a node kept after its arena is gone still finds its tag.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <unordered_map>

#include "base/pagememory.h"
#include "base/prefault.h"

namespace pagelinks {

class NodeArena {
 public:
  static constexpr size_t kChunkSize = kHugePageSize;  // one huge page where offered
  // Larger objects are left to the heap; the arena would waste too much of a chunk.
  static constexpr size_t kMaxObject = kChunkSize / 8;

  NodeArena() = default;
  // sharedTags must outlive every node made in the arena. Past the first UINT16_MAX
  // strings, tags are not shared by number.
  explicit NodeArena(std::span<const std::string> sharedTags) noexcept
      : sharedTags_(sharedTags.first(std::min<size_t>(sharedTags.size(), UINT16_MAX))) {}
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;
  // The arena lets go of its last chunk; the chunk stays while objects in it live.
  ~NodeArena();

  // Tells the arena that about bytes of memory will be asked for. For a large tree the
  // arena then maps that memory at once and has helpers populate it a few chunks ahead of
  // use (base/prefault.h); past it, chunks are mapped one by one as before.
  void expect(size_t bytes);

  // Memory for size bytes, 8-aligned, or null when size is past kMaxObject (the caller then
  // takes heap memory). std::bad_alloc when the system has no chunk to give.
  void* allocate(size_t size) { return take(size, 8); }
  // The same, 4-aligned, for objects that need no more: the texts of character nodes,
  // the most numerous objects of a tree, then waste less memory on padding.
  void* allocateCompact(size_t size) { return take(size, 4); }
  // Returns memory that allocate handed out.
  static void release(void* p) noexcept;

  // The number by which an object of this arena may name tag: its place in the shared
  // tags plus one, or 0 when tag is not one of them.
  uint16_t sharedTagNumber(const std::string& tag) const noexcept {
    // As addresses, one unsigned compare tells both ends; comparing pointers into
    // different objects is unspecified.
    const uintptr_t offset =
        reinterpret_cast<uintptr_t>(&tag) - reinterpret_cast<uintptr_t>(sharedTags_.data());
    if (offset >= sharedTags_.size_bytes()) return 0;
    return static_cast<uint16_t>(offset / sizeof(std::string) + 1);
  }
  // The shared tag of that number, for an object p of an arena that gave it out.
  static const std::string& sharedTag(const void* p, uint16_t number) noexcept {
    return chunkOf(p)->sharedTags[number - 1];
  }

  // A word kept aside for the object at p of an arena, 0 when first asked for; it lasts as
  // long as p's chunk. std::bad_alloc when there is no room for it.
  static int64_t& asideWord(const void* p);

 private:
  // At the start of its own mapping, which it holds: a chunk outlives the arena while
  // objects in it live.
  struct Chunk {
    MappedBlock mapping;
    uint64_t live = 0;                        // objects handed out and not yet released
    const std::string* sharedTags = nullptr;  // the arena's, for the chunk may outlive it
    bool retired = false;                     // the arena no longer allocates from it
    // The words kept aside for its objects, made when the first is asked for.
    std::unordered_map<const void*, int64_t>* aside = nullptr;
  };

  void* take(size_t size, size_t alignment);

  static Chunk* chunkOf(const void* p) noexcept {
    return reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(p) & ~(uintptr_t{kChunkSize} - 1));
  }
  static void freeChunk(Chunk* c) noexcept;
  void releaseTail() noexcept;
  void retireCurrent() noexcept;
  void newChunk();
  MappedBlock takeReservedChunk();
  void dropReserved() noexcept;

  std::span<const std::string> sharedTags_;
  Chunk* current_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  size_t chunksMade_ = 0;
  // Whether expect() mapped memory, and whether a chunk has been made past it.
  bool expected_ = false;
  bool pastExpected_ = false;
  // Whether expect() was told of a tree that fills a chunk or more.
  bool large_ = false;
  // The memory mapped by expect() that no chunk has taken yet, where that memory began, and
  // its helpers.
  MappedBlock reserved_;
  char* reservedStart_ = nullptr;
  std::unique_ptr<Prefault> prefault_;
};

// Every node of a parse is taken and given back here, so the common case is inline; a new
// chunk is the rare one.
inline void* NodeArena::take(size_t size, size_t alignment) {
  if (size > kMaxObject) return nullptr;
  size = (size + alignment - 1) & ~(alignment - 1);
  // Memory is handed out in multiples of four, so next_ is 4-aligned and end_, the chunk's
  // end, is at least as aligned as any object; the aligned start never passes end_.
  auto* p = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(next_) + alignment - 1) &
                                    ~uintptr_t{alignment - 1});
  if (current_ == nullptr || static_cast<size_t>(end_ - p) < size) [[unlikely]] {
    newChunk();
    p = next_;
  }
  next_ = p + size;
  ++current_->live;
  return p;
}

inline void NodeArena::release(void* p) noexcept {
  Chunk* c = chunkOf(p);
  if (--c->live == 0 && c->retired) [[unlikely]]
    freeChunk(c);
}

// Memory for a tree object: from the arena when there is one and it takes the size, else
// from the heap. inArena tells giveMemory where it came from.
inline void* takeMemory(NodeArena* arena, size_t size, bool& inArena) {
  if (arena != nullptr) {
    if (void* p = arena->allocate(size)) {
      inArena = true;
      return p;
    }
  }
  inArena = false;
  return ::operator new(size);
}

inline void giveMemory(void* p, bool inArena) noexcept {
  if (inArena) {
    NodeArena::release(p);
  } else {
    ::operator delete(p);
  }
}

}  // namespace pagelinks
