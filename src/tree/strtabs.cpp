#include "tree/strtabs.h"

#include <algorithm>
#include <memory>
#include <new>

#include "base/ascii.h"
#include "base/error.h"
#include "base/trace.h"
#include "tree/hashes.h"
#include "tree/nodearena.h"

namespace pagelinks {
namespace {

bool equalIgnoreStyle(std::string_view a, std::string_view b) noexcept {
  size_t i = 0;
  size_t j = 0;
  while (true) {
    while (i < a.size() && a[i] == '_') ++i;
    while (j < b.size() && b[j] == '_') ++j;
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (lowerAscii(a[i]) != lowerAscii(b[j])) return false;
    ++i;
    ++j;
  }
}

// The first entry whose slot is at least slot.
size_t firstAtOrAfter(const StringTableEntry* entries, size_t count, uint64_t slot) noexcept {
  const StringTableEntry* it =
      std::lower_bound(entries, entries + count, slot,
                       [](const StringTableEntry& e, uint64_t s) { return e.slot < s; });
  return static_cast<size_t>(it - entries);
}

// A slot word holds an entry's index plus one, 0 marking an unoccupied slot.
constexpr size_t kMaxEntries = UINT32_MAX - 1;

// The compact form never reaches the growth rule, so only the indexed form grows.
static_assert(3 * StringTableObj::kCompactKeys < 2 * 64 && 64 - StringTableObj::kCompactKeys >= 4);

[[noreturn]] void tooManyKeys() {
  PL_OP("put");
  raise(OverflowError("too many keys"));
}

}  // namespace

uint64_t StringTableObj::hashKey(std::string_view key) const noexcept {
  switch (mode_) {
    case StringTableMode::caseInsensitive:
      return static_cast<uint64_t>(hashIgnoreCase(key));
    case StringTableMode::styleInsensitive:
      return static_cast<uint64_t>(hashIgnoreStyle(key));
    case StringTableMode::caseSensitive:
      break;
  }
  return static_cast<uint64_t>(hash(key));
}

bool StringTableObj::keysEqual(std::string_view a, std::string_view b) const noexcept {
  switch (mode_) {
    case StringTableMode::caseInsensitive:
      return equalsIgnoreCase(a, b);
    case StringTableMode::styleInsensitive:
      return equalIgnoreStyle(a, b);
    case StringTableMode::caseSensitive:
      break;
  }
  return a == b;
}

StringTableObj* StringTableObj::create(StringTableMode mode, size_t capacity, NodeArena* arena) {
  if (capacity > kMaxEntries) tooManyKeys();
  // At least room for the slot-word pointer of the indexed form.
  const size_t room = std::max(capacity * sizeof(StringTableEntry), sizeof(uint32_t*));
  bool inArena = false;
  void* block = takeRoom(arena, sizeof(StringTableObj) + room, inArena);
  auto* storage =
      reinterpret_cast<StringTableEntry*>(static_cast<char*>(block) + sizeof(StringTableObj));
  auto* t = new (block) StringTableObj(mode, static_cast<uint32_t>(capacity), storage);
  t->inArena_ = inArena;
  return t;
}

void StringTableObj::destroy(StringTableObj* t) noexcept {
  const bool inArena = t->inArena_;
  t->~StringTableObj();
  giveRoom(t, inArena);
}

StringTableObj::~StringTableObj() {
  std::destroy_n(entries_, count_);
  if (entries_ != inlineEntries()) ::operator delete(entries_);
  if (indexed_) ::operator delete(slotWords());
}

void* StringTableObj::inlineRoom() const noexcept {
  return const_cast<char*>(reinterpret_cast<const char*>(this)) + sizeof(StringTableObj);
}

StringTableEntry* StringTableObj::inlineEntries() noexcept {
  return static_cast<StringTableEntry*>(inlineRoom());
}

uint32_t* StringTableObj::slotWords() const noexcept {
  return *std::launder(static_cast<uint32_t**>(inlineRoom()));
}

// Walks the probe sequence from the key's home slot. Entries are sorted by slot, so pos,
// the first entry at or after the probed slot, moves on with it; where the sequence wraps
// from the last slot to slot 0 it continues at the first entry. No entry at pos, or one
// on a later slot, means the probed slot is unoccupied, and pos is where its entry goes.
StringTableObj::Probe StringTableObj::probe(std::string_view key, uint64_t h) const noexcept {
  const uint64_t m = mask();
  uint64_t slot = h & m;
  size_t pos = firstAtOrAfter(entries_, count_, slot);
  while (true) {
    if (pos == count_) return {false, slot, pos};
    const StringTableEntry& e = entries_[pos];
    if (e.slot != slot) return {false, slot, pos};
    if (keysEqual(e.key, key)) return {true, slot, pos};
    slot = (slot + 1) & m;
    pos = slot == 0 ? 0 : pos + 1;
  }
}

StringTableObj::Probe StringTableObj::probeIndexed(std::string_view key,
                                                   uint64_t h) const noexcept {
  const uint64_t m = mask();
  const uint32_t* words = slotWords();
  uint64_t slot = h & m;
  while (words[slot] != 0) {
    const size_t pos = words[slot] - 1;
    if (keysEqual(entries_[pos].key, key)) return {true, slot, pos};
    slot = (slot + 1) & m;
  }
  return {false, slot, count_};
}

StringTableObj::const_iterator StringTableObj::begin() const noexcept {
  if (!indexed_) return {entries_, nullptr, 0, count_};
  const auto slots = static_cast<uint64_t>(slotCount());
  return {entries_, slotWords(), 0, slots};
}

StringTableObj::const_iterator StringTableObj::end() const noexcept {
  if (!indexed_) return {entries_, nullptr, count_, count_};
  const auto slots = static_cast<uint64_t>(slotCount());
  return {entries_, slotWords(), slots, slots};
}

const std::string* StringTableObj::find(std::string_view key) const noexcept {
  if (count_ == 0) return nullptr;
  Probe p = locate(key, hashKey(key));
  return p.found ? &entries_[p.pos].value : nullptr;
}

std::string* StringTableObj::find(std::string_view key) noexcept {
  if (count_ == 0) return nullptr;
  Probe p = locate(key, hashKey(key));
  return p.found ? &entries_[p.pos].value : nullptr;
}

std::string& StringTableObj::get(std::string_view key, CallSite site) {
  std::string* value = find(key);
  if (value == nullptr) {
    PL_FUNC_AT(site);
    raise(KeyError("key not found: " + std::string(key)));
  }
  return *value;
}

void StringTableObj::reserve(size_t n) {
  if (n <= capacity_) return;
  if (n > kMaxEntries) tooManyKeys();
  // The compact form holds at most kCompactKeys; a table past that is indexed.
  const size_t capacity = std::max<size_t>(
      n, std::min<size_t>(std::max<size_t>(size_t{2} * capacity_, 4), kCompactKeys));
  auto* moved = static_cast<StringTableEntry*>(::operator new(capacity * sizeof(StringTableEntry)));
  std::uninitialized_move_n(entries_, count_, moved);
  std::destroy_n(entries_, count_);
  if (entries_ != inlineEntries()) ::operator delete(entries_);
  entries_ = moved;
  capacity_ = static_cast<uint32_t>(capacity);
}

void StringTableObj::insertAt(const Probe& p, std::string&& key, std::string&& value) {
  reserve(size_t{count_} + 1);
  StringTableEntry* at = entries_ + p.pos;
  StringTableEntry* last = entries_ + count_;
  if (at == last) {
    new (last) StringTableEntry{std::move(key), std::move(value), p.slot};
  } else {
    new (last) StringTableEntry(std::move(last[-1]));
    std::move_backward(at, last - 1, last);
    *at = StringTableEntry{std::move(key), std::move(value), p.slot};
  }
  ++count_;
}

void StringTableObj::moveEntries(size_t capacity) {
  if (capacity > kMaxEntries) tooManyKeys();
  auto* moved = static_cast<StringTableEntry*>(::operator new(capacity * sizeof(StringTableEntry)));
  std::uninitialized_move_n(entries_, count_, moved);
  std::destroy_n(entries_, count_);
  if (entries_ != inlineEntries()) ::operator delete(entries_);
  entries_ = moved;
  capacity_ = static_cast<uint32_t>(capacity);
}

void StringTableObj::makeSlotWords(uint8_t slotBits) {
  // Only the indexed form grows: the compact form never reaches the growth rule.
  PL_ASSERT(indexed_ || slotBits == slotBits_);
  const uint64_t slots = uint64_t{1} << slotBits;
  auto* words = static_cast<uint32_t*>(::operator new(slots * sizeof(uint32_t)));
  std::fill_n(words, slots, uint32_t{0});
  if (slotBits == slotBits_) {
    // Every pair stays on its slot, also one that probing carried round from the last slot.
    for (size_t i = 0; i < count_; ++i) words[entries_[i].slot] = static_cast<uint32_t>(i + 1);
  } else {
    // Growth: the pairs are placed again under the wider mask, walking the old slots
    // upward. Re-placing in old slot order decides which of two colliding keys comes first.
    const uint64_t m = slots - 1;
    const uint32_t* oldWords = slotWords();
    const auto oldSlots = static_cast<uint64_t>(slotCount());
    for (uint64_t s = 0; s < oldSlots; ++s) {
      if (oldWords[s] == 0) continue;
      StringTableEntry& e = entries_[oldWords[s] - 1];
      uint64_t slot = hashKey(e.key) & m;
      while (words[slot] != 0) slot = (slot + 1) & m;
      words[slot] = oldWords[s];
      e.slot = slot;
    }
  }
  if (indexed_) ::operator delete(slotWords());
  new (inlineRoom()) uint32_t*(words);
  slotBits_ = slotBits;
  indexed_ = true;
}

void StringTableObj::put(std::string key, std::string value, CallSite site) {
  const uint64_t h = hashKey(key);
  Probe p = locate(key, h);
  if (p.found) {
    entries_[p.pos].value = std::move(value);
    return;
  }
  const int64_t length = slotCount();
  const int64_t count = counter();
  if (!(length > count)) {
    PL_FUNC_AT(site);
    assertionFailed("length > counter", "");
  }
  const bool mustGrow = 2 * length < 3 * count || length - count < 4;
  if (!indexed_) {
    if (count_ < kCompactKeys && !mustGrow) {
      insertAt(p, std::move(key), std::move(value));
      return;
    }
    // The entries leave the room behind the head even when they would fit there: the
    // pointer to the slot words takes its place.
    moveEntries(std::max<size_t>(capacity_, size_t{2} * count_));
    makeSlotWords(slotBits_);
  }
  if (count_ == capacity_) {
    size_t room = size_t{2} * capacity_ + 1;
    if (room > kMaxEntries) room = std::max<size_t>(kMaxEntries, size_t{count_} + 1);
    moveEntries(room);
  }
  if (mustGrow) {
    makeSlotWords(static_cast<uint8_t>(slotBits_ + 1));
    p = probeIndexed(key, h);
  }
  new (entries_ + count_) StringTableEntry{std::move(key), std::move(value), p.slot};
  slotWords()[p.slot] = count_ + 1;
  ++count_;
}

StringTable newStringTable(StringTableMode mode) { return newStringTable(mode, 1); }

StringTable StringTableObj::make(StringTableMode mode, size_t expectedKeys, NodeArena* arena) {
  if (expectedKeys <= kCompactKeys) return StringTable(create(mode, expectedKeys, arena));
  // A table that will be indexed is made so at once: its head in one block, with the
  // pointer to the slot words, the entries in another.
  StringTable t(create(mode, 0, arena));
  t->moveEntries(expectedKeys);
  t->makeSlotWords(kInitialSlotBits);
  return t;
}

StringTable newStringTable(StringTableMode mode, size_t expectedKeys) {
  return StringTableObj::make(mode, expectedKeys, nullptr);
}

StringTable newStringTableIn(NodeArena& arena, StringTableMode mode, size_t expectedKeys) {
  return StringTableObj::make(mode, expectedKeys, &arena);
}

StringTable newStringTable(
    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs,
    StringTableMode mode) {
  StringTable t = newStringTable(mode, pairs.size());
  for (const auto& [key, value] : pairs) t->put(std::string(key), std::string(value));
  return t;
}

bool hasKey(const StringTable& t, std::string_view key) { return t->hasKey(key); }

std::string& get(const StringTable& t, std::string_view key, CallSite site) {
  return t->get(key, site);
}

void put(const StringTable& t, std::string key, std::string value, CallSite site) {
  t->put(std::move(key), std::move(value), site);
}

int64_t len(const StringTable& t) { return t->counter(); }

}  // namespace pagelinks
