// StringTable: the string-to-string table of an element's attributes.
//
// An open-addressing table with linear probing over a power-of-two number of slots (64 at
// creation, doubling). Iteration runs in slot order, and that order is the order in which
// attributes print, so the hash, the probing and the growth rule are fixed behaviour.
//
// Only the occupied slots are stored: an array of entries sorted by slot index. A probe
// walks consecutive slot indices under the mask while the entries it meets sit on exactly
// those indices; the first index without an entry is the unoccupied slot. This keeps an
// element with a few attributes at a hundred bytes or so instead of 64 literal slots.
// The entries sit in the table's own block, sized at creation for the number of keys the
// creator expects; only a table that outgrows that gets a second block for them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tree/refptr.h"

namespace pagelinks {

// How keys compare. caseInsensitive maps A-Z to a-z; styleInsensitive also drops "_".
enum class StringTableMode : uint8_t {
  caseSensitive = 0,
  caseInsensitive = 1,
  styleInsensitive = 2
};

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
  std::string& get(std::string_view key);
  // Replaces the value of a stored key (keeping the key as first stored), else inserts.
  void put(std::string key, std::string value);

  // The occupied slots, in slot order.
  using const_iterator = const StringTableEntry*;
  const_iterator begin() const noexcept { return entries_; }
  const_iterator end() const noexcept { return entries_ + count_; }
  std::span<const StringTableEntry> entries() const noexcept { return {entries_, count_}; }

 private:
  friend StringTable newStringTable(StringTableMode mode, size_t expectedKeys);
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
  static StringTableObj* create(StringTableMode mode, size_t capacity);
  static void destroy(StringTableObj* t) noexcept;

  StringTableEntry* inlineEntries() noexcept;
  uint64_t mask() const noexcept { return (uint64_t{1} << slotBits_) - 1; }
  uint64_t hashKey(std::string_view key) const noexcept;
  bool keysEqual(std::string_view a, std::string_view b) const noexcept;
  // Walks the probe sequence of key from its hash h under the current mask.
  Probe probe(std::string_view key, uint64_t h) const noexcept;
  // Inserts a pair whose key is not stored at the unoccupied slot that p names.
  void insertAt(const Probe& p, std::string&& key, std::string&& value);
  // Moves the entries to a block of room for at least n.
  void reserve(size_t n);
  void grow();

  uint32_t refs_ = 0;
  StringTableMode mode_;
  uint8_t slotBits_ = kInitialSlotBits;
  uint32_t count_ = 0;
  uint32_t capacity_;
  // In the table's own block, right behind this head, or in a block of their own once
  // the table has outgrown its first room.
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
// A new table, then each pair stored with put, in list order.
StringTable newStringTable(
    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs,
    StringTableMode mode);

bool hasKey(const StringTable& t, std::string_view key);
// `[]`: the stored value by reference; KeyError "key not found: <key>".
std::string& get(const StringTable& t, std::string_view key);
// `[]=`.
void put(const StringTable& t, std::string key, std::string value);
// The number of keys stored (the table's counter).
int64_t len(const StringTable& t);

}  // namespace pagelinks
