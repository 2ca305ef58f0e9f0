// StringTable: the string-to-string table of an element's attributes.
//
// An open-addressing table with linear probing over a power-of-two number of slots (64 at
// creation, doubling). Iteration runs in slot order, and that order is the order in which
// attributes print, so the hash, the probing and the growth rule are fixed behaviour.
//
// Only the occupied slots are stored, in one of two forms:
//
// * compact, for a table of at most kCompactKeys keys: an array of entries sorted by slot
//   index. A probe walks consecutive slot indices under the mask while the entries it meets
//   sit on exactly those indices; the first index without an entry is the unoccupied slot.
//   This keeps an element with a few attributes at a hundred bytes or so instead of 64
//   literal slots. The entries sit in the table's own block, sized at creation for the
//   number of keys the creator expects; only a table that outgrows that gets a second
//   block for them.
// * indexed, for a larger table: the entries in the order they were stored, in a block of
//   their own, and one 32-bit word per slot, in another, naming the entry on that slot. A
//   new key is appended and its slot word set, so storing does not move the other entries
//   (keeping them sorted would move half of them on every new key of a large tag), and
//   growing makes only the slot words anew.
//
// The form changes nothing that can be seen but the cost of storing and the memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "base/trace.h"
#include "tree/refptr.h"

namespace pagelinks {

// How keys compare. caseInsensitive maps A-Z to a-z; styleInsensitive also drops "_".
enum class StringTableMode : uint8_t {
  caseSensitive = 0,
  caseInsensitive = 1,
  styleInsensitive = 2
};

class NodeArena;
class StringTable;

// One occupied slot.
struct StringTableEntry {
  std::string key;
  std::string value;
  uint64_t slot;
};

class StringTableObj {
 public:
  static constexpr int kInitialSlotBits = 6;  // 64 slots
  // The most keys kept in the compact form. Storing there moves up to this many entries.
  static constexpr uint32_t kCompactKeys = 16;

  StringTableObj(const StringTableObj&) = delete;
  StringTableObj& operator=(const StringTableObj&) = delete;

  StringTableMode mode() const noexcept { return mode_; }
  // The number of keys stored.
  int64_t counter() const noexcept { return count_; }
  // The number of slots, occupied or not: 64, 128, ...
  int64_t slotCount() const noexcept { return int64_t{1} << slotBits_; }

  bool hasKey(std::string_view key) const noexcept { return find(key) != nullptr; }
  // The stored value for key, or null. Allocates nothing.
  const std::string* find(std::string_view key) const noexcept;
  std::string* find(std::string_view key) noexcept;
  // The stored value for key, by reference; KeyError "key not found: <key>" when absent.
  // The reference stays valid until the next insertion of a new key.
  std::string& get(std::string_view key, CallSite site = {});
  // Replaces the value of a stored key (keeping the key as first stored), else inserts.
  void put(std::string key, std::string value, CallSite site = {});

  // Walks the occupied slots in slot order: the compact entries one by one, or the slot
  // words of the indexed form, skipping the unoccupied ones.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = StringTableEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = const StringTableEntry*;
    using reference = const StringTableEntry&;

    const_iterator() noexcept = default;
    reference operator*() const noexcept {
      return slots_ == nullptr ? entries_[pos_] : entries_[slots_[pos_] - 1];
    }
    pointer operator->() const noexcept { return &**this; }
    const_iterator& operator++() noexcept {
      ++pos_;
      skipUnoccupied();
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.pos_ == b.pos_;
    }

   private:
    friend class StringTableObj;
    const_iterator(const StringTableEntry* entries, const uint32_t* slots, uint64_t pos,
                   uint64_t end) noexcept
        : entries_(entries), slots_(slots), pos_(pos), end_(end) {
      skipUnoccupied();
    }
    void skipUnoccupied() noexcept {
      if (slots_ == nullptr) return;
      while (pos_ < end_ && slots_[pos_] == 0) ++pos_;
    }

    const StringTableEntry* entries_ = nullptr;
    const uint32_t* slots_ = nullptr;  // null for the compact form
    uint64_t pos_ = 0;
    uint64_t end_ = 0;
  };

  // The occupied slots, in slot order.
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  // Whether the table is in its indexed form (see the top of this file).
  bool indexed() const noexcept { return indexed_; }

 private:
  friend StringTable newStringTable(StringTableMode mode, size_t expectedKeys);
  friend StringTable newStringTableIn(NodeArena& arena, StringTableMode mode, size_t expectedKeys);
  friend void refRetain(StringTableObj* t) noexcept;
  friend void refRelease(StringTableObj* t) noexcept;

  // Where a probe ended: the entry holding the key, or the unoccupied slot and the index
  // in the entries at which a new entry for it goes.
  struct Probe {
    bool found;
    uint64_t slot;
    size_t pos;
  };

  StringTableObj(StringTableMode mode, uint32_t capacity, StringTableEntry* storage) noexcept
      : mode_(mode), capacity_(capacity), entries_(storage) {}
  ~StringTableObj();
  static StringTableObj* create(StringTableMode mode, size_t capacity, NodeArena* arena = nullptr);
  static StringTable make(StringTableMode mode, size_t expectedKeys, NodeArena* arena);
  static void destroy(StringTableObj* t) noexcept;

  StringTableEntry* inlineEntries() noexcept;
  uint64_t mask() const noexcept { return (uint64_t{1} << slotBits_) - 1; }
  uint64_t hashKey(std::string_view key) const noexcept;
  bool keysEqual(std::string_view a, std::string_view b) const noexcept;
  // Walks the probe sequence of key from its hash h under the current mask.
  Probe probe(std::string_view key, uint64_t h) const noexcept;
  // The same for the indexed form; pos is the entry's index in the entries.
  Probe probeIndexed(std::string_view key, uint64_t h) const noexcept;
  Probe locate(std::string_view key, uint64_t h) const noexcept {
    return indexed_ ? probeIndexed(key, h) : probe(key, h);
  }
  // Inserts a pair whose key is not stored at the unoccupied slot that p names.
  void insertAt(const Probe& p, std::string&& key, std::string&& value);
  // Moves the compact entries to a block of room for at least n.
  void reserve(size_t n);
  // Moves the entries to a block of their own with room for capacity entries.
  void moveEntries(size_t capacity);
  // Makes the slot words for 2^slotBits slots: from the entries' own slots when the number
  // of slots stays (the change of form), else by the growth rule. Indexed from then on.
  void makeSlotWords(uint8_t slotBits);
  // The start of the room behind the head. The indexed form, whose entries have left it,
  // keeps the pointer to its slot words there, so the head stays as small as it was.
  void* inlineRoom() const noexcept;
  uint32_t* slotWords() const noexcept;

  uint32_t refs_ = 0;
  StringTableMode mode_;
  uint8_t slotBits_ = kInitialSlotBits;
  bool indexed_ = false;
  bool inArena_ = false;  // the head's block is room of a NodeArena
  uint32_t count_ = 0;
  uint32_t capacity_;
  // Compact: in the table's own block, right behind this head, or in a block of their own
  // once the table has outgrown its first room. Indexed: always in a block of their own.
  StringTableEntry* entries_;
};

inline void refRetain(StringTableObj* t) noexcept { ++t->refs_; }
inline void refRelease(StringTableObj* t) noexcept {
  if (--t->refs_ == 0) StringTableObj::destroy(t);
}

// The shared handle; `t[key]` reads like get (KeyError when absent).
class StringTable : public RefPtr<StringTableObj> {
 public:
  using RefPtr::RefPtr;
  StringTable(RefPtr<StringTableObj> p) noexcept  // NOLINT(google-explicit-constructor)
      : RefPtr(std::move(p)) {}
  std::string& operator[](std::string_view key) const { return get()->get(key); }
};

StringTable newStringTable(StringTableMode mode = StringTableMode::caseSensitive);
// A new table with room for expectedKeys keys in its own block: a creator that knows how
// many keys it will store saves the growth steps. The room changes nothing else.
StringTable newStringTable(StringTableMode mode, size_t expectedKeys);
// The same with the table's own block taken from arena (see tree/nodearena.h), as the
// reader makes the tables of its elements.
StringTable newStringTableIn(NodeArena& arena, StringTableMode mode, size_t expectedKeys);
// A new table, then each pair stored with put, in list order.
StringTable newStringTable(
    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs,
    StringTableMode mode);

bool hasKey(const StringTable& t, std::string_view key);
// `[]`: the stored value by reference; KeyError "key not found: <key>".
std::string& get(const StringTable& t, std::string_view key, CallSite site = {});
// `[]=`.
void put(const StringTable& t, std::string key, std::string value, CallSite site = {});
// The number of keys stored (the table's counter).
int64_t len(const StringTable& t);

}  // namespace pagelinks
