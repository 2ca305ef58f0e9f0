// StringTable: the string-to-string table of an element's attributes.
//
// An open-addressing table with linear probing over a power-of-two number of slots (64 at
// creation, doubling). Iteration runs in slot order, and that order is the order in which
// attributes print, so the hash, the probing and the growth rule are fixed behaviour.
//
// Only the occupied slots are stored: a vector of entries sorted by slot index. A probe
// walks consecutive slot indices under the mask while the entries it meets sit on exactly
// those indices; the first index without an entry is the unoccupied slot. This keeps an
// element with a few attributes at a few hundred bytes instead of 64 literal slots.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tree/refptr.h"

namespace pagelinks {

// How keys compare. caseInsensitive maps A-Z to a-z; styleInsensitive also drops "_".
enum class StringTableMode : uint8_t {
  caseSensitive = 0,
  caseInsensitive = 1,
  styleInsensitive = 2
};

// One occupied slot.
struct StringTableEntry {
  std::string key;
  std::string value;
  uint64_t slot;
};

class StringTableObj {
 public:
  static constexpr int kInitialSlotBits = 6;  // 64 slots

  explicit StringTableObj(StringTableMode mode) noexcept : mode_(mode) {}
  StringTableObj(const StringTableObj&) = delete;
  StringTableObj& operator=(const StringTableObj&) = delete;

  StringTableMode mode() const noexcept { return mode_; }
  // The number of keys stored.
  int64_t counter() const noexcept { return static_cast<int64_t>(entries_.size()); }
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
  using const_iterator = std::vector<StringTableEntry>::const_iterator;
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const std::vector<StringTableEntry>& entries() const noexcept { return entries_; }

 private:
  friend void refRetain(StringTableObj* t) noexcept;
  friend void refRelease(StringTableObj* t) noexcept;

  uint64_t mask() const noexcept { return (uint64_t{1} << slotBits_) - 1; }
  uint64_t hashKey(std::string_view key) const noexcept;
  bool keysEqual(std::string_view a, std::string_view b) const noexcept;
  // The position in entries_ of key, or -1.
  int64_t locate(std::string_view key) const noexcept;
  // Places a pair whose key is not stored by the probing rule, under the current mask.
  void place(std::string&& key, std::string&& value);
  void grow();

  uint32_t refs_ = 0;
  StringTableMode mode_;
  uint8_t slotBits_ = kInitialSlotBits;
  std::vector<StringTableEntry> entries_;
};

inline void refRetain(StringTableObj* t) noexcept { ++t->refs_; }
inline void refRelease(StringTableObj* t) noexcept {
  if (--t->refs_ == 0) delete t;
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
