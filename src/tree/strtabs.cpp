#include "tree/strtabs.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>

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
template <class Entry>
size_t firstAtOrAfter(const Entry* entries, size_t count, uint64_t slot) noexcept {
  const Entry* it = std::lower_bound(entries, entries + count, slot,
                                     [](const Entry& e, uint64_t s) { return e.slot < s; });
  return static_cast<size_t>(it - entries);
}

// Entries keep their slot in 32 bits. With at most 2^31 keys the growth rule stops at
// 2^32 slots, and a slot word (an entry's index plus one, 0 marking an unoccupied slot)
// fits as well.
constexpr size_t kMaxEntries = size_t{1} << 31;
// Texts are found by 32-bit offsets.
constexpr size_t kMaxTextBytes = UINT32_MAX;

// The compact form never reaches the growth rule, so only the indexed form grows.
static_assert(3 * StringTableObj::kCompactKeys < 2 * 64 && 64 - StringTableObj::kCompactKeys >= 4);

[[noreturn]] void tooManyKeys() {
  PL_OP("put");
  raise(OverflowError("too many keys"));
}

[[noreturn]] void textsTooLong() {
  PL_OP("put");
  raise(OverflowError("texts too long"));
}

// The room of a block for n entries: at least that of the slot-word pointer, which takes
// the entries' place in the indexed form.
size_t entryRoom(size_t n, size_t entrySize) noexcept {
  return std::max(n * entrySize, sizeof(uint32_t*));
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

StringTableObj* StringTableObj::create(StringTableMode mode, size_t capacity, size_t textRoom,
                                       NodeArena* arena) {
  if (capacity > kMaxEntries) tooManyKeys();
  if (textRoom > kMaxTextBytes) textsTooLong();
  const size_t room = entryRoom(capacity, sizeof(Entry));
  bool inArena = false;
  void* block = takeRoom(arena, sizeof(StringTableObj) + room + textRoom, inArena);
  char* behind = static_cast<char*>(block) + sizeof(StringTableObj);
  auto* t = new (block)
      StringTableObj(mode, static_cast<uint32_t>(capacity), reinterpret_cast<Entry*>(behind),
                     behind + room, static_cast<uint32_t>(textRoom));
  t->inArena_ = inArena;
  return t;
}

void StringTableObj::destroy(StringTableObj* t) noexcept {
  const bool inArena = t->inArena_;
  t->~StringTableObj();
  giveRoom(t, inArena);
}

StringTableObj::~StringTableObj() {
  freeEntries();
  if (indexed_) giveRoom(slotWords(), wordsInArena_);
  if (!textsInline_) ::operator delete(texts_);
}

void StringTableObj::freeEntries() noexcept {
  if (entries_ != inlineEntries()) giveRoom(entries_, entriesInArena_);
  entriesInArena_ = false;
}

void* StringTableObj::inlineRoom() const noexcept {
  return const_cast<char*>(reinterpret_cast<const char*>(this)) + sizeof(StringTableObj);
}

StringTableObj::Entry* StringTableObj::inlineEntries() noexcept {
  return static_cast<Entry*>(inlineRoom());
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
    const Entry& e = entries_[pos];
    if (e.slot != slot) return {false, slot, pos};
    if (keysEqual(keyOf(e), key)) return {true, slot, pos};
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
    if (keysEqual(keyOf(entries_[pos]), key)) return {true, slot, pos};
    slot = (slot + 1) & m;
  }
  return {false, slot, count_};
}

StringTableObj::const_iterator StringTableObj::begin() const noexcept {
  if (!indexed_) return {entries_, texts_, nullptr, 0, count_};
  const auto slots = static_cast<uint64_t>(slotCount());
  return {entries_, texts_, slotWords(), 0, slots};
}

StringTableObj::const_iterator StringTableObj::end() const noexcept {
  if (!indexed_) return {entries_, texts_, nullptr, count_, count_};
  const auto slots = static_cast<uint64_t>(slotCount());
  return {entries_, texts_, slotWords(), slots, slots};
}

std::optional<std::string_view> StringTableObj::find(std::string_view key) const noexcept {
  if (count_ == 0) return std::nullopt;
  Probe p = locate(key, hashKey(key));
  if (!p.found) return std::nullopt;
  return valueOf(entries_[p.pos]);
}

StringTableValue StringTableObj::get(std::string_view key, CallSite site) {
  Probe p = count_ == 0 ? Probe{false, 0, 0} : locate(key, hashKey(key));
  if (!p.found) {
    PL_FUNC_AT(site);
    raise(KeyError("key not found: " + std::string(key)));
  }
  return {this, p.pos};
}

uint32_t StringTableObj::appendTexts(std::string_view key, std::string_view value) {
  const size_t need = key.size() + value.size();
  if (need <= size_t{textRoom_} - textUsed_) {
    const uint32_t at = textUsed_;
    std::memmove(texts_ + at, key.data(), key.size());
    std::memmove(texts_ + at + key.size(), value.data(), value.size());
    textUsed_ = static_cast<uint32_t>(at + need);
    return at;
  }
  // A new block, packed: only the texts of the entries move, the bytes of replaced
  // values stay behind. Doubling keeps the moves to a few per table.
  size_t live = need;
  for (size_t i = 0; i < count_; ++i) live += size_t{entries_[i].keyLen} + entries_[i].valueLen;
  if (live > kMaxTextBytes) textsTooLong();
  const size_t room = std::min(std::max(live, size_t{2} * textRoom_), kMaxTextBytes);
  auto* moved = static_cast<char*>(::operator new(room));
  size_t used = 0;
  for (size_t i = 0; i < count_; ++i) {
    Entry& e = entries_[i];
    const size_t n = size_t{e.keyLen} + e.valueLen;
    std::memcpy(moved + used, texts_ + e.at, n);
    e.at = static_cast<uint32_t>(used);
    used += n;
  }
  std::memcpy(moved + used, key.data(), key.size());
  std::memcpy(moved + used + key.size(), value.data(), value.size());
  if (!textsInline_) ::operator delete(texts_);
  texts_ = moved;
  textsInline_ = false;
  textRoom_ = static_cast<uint32_t>(room);
  textUsed_ = static_cast<uint32_t>(used + need);
  return static_cast<uint32_t>(used);
}

void StringTableObj::replaceValue(size_t pos, std::string_view value) {
  Entry& e = entries_[pos];
  if (value.size() <= e.valueLen) {
    std::memmove(texts_ + e.at + e.keyLen, value.data(), value.size());
    e.valueLen = static_cast<uint32_t>(value.size());
    return;
  }
  if (value.size() > kMaxTextBytes) textsTooLong();
  // The key goes along, so that it stays right before its value. The entry is made
  // empty first: the old texts are not packed into a new block, only the new ones.
  const Entry old = e;
  e.keyLen = 0;
  e.valueLen = 0;
  const uint32_t at = appendTexts(keyOf(old), value);
  e.at = at;
  e.keyLen = old.keyLen;
  e.valueLen = static_cast<uint32_t>(value.size());
}

void StringTableObj::reserve(size_t n) {
  if (n <= capacity_) return;
  if (n > kMaxEntries) tooManyKeys();
  // The compact form holds at most kCompactKeys; a table past that is indexed.
  const size_t capacity = std::max<size_t>(
      n, std::min<size_t>(std::max<size_t>(size_t{2} * capacity_, 4), kCompactKeys));
  auto* moved = static_cast<Entry*>(::operator new(capacity * sizeof(Entry)));
  std::copy_n(entries_, count_, moved);
  freeEntries();
  entries_ = moved;
  capacity_ = static_cast<uint32_t>(capacity);
}

void StringTableObj::insertAt(const Probe& p, const Entry& e) {
  reserve(size_t{count_} + 1);
  Entry* at = entries_ + p.pos;
  std::copy_backward(at, entries_ + count_, entries_ + count_ + 1);
  *at = e;
  ++count_;
}

void StringTableObj::moveEntries(size_t capacity, NodeArena* arena) {
  if (capacity > kMaxEntries) tooManyKeys();
  bool inArena = false;
  auto* moved = static_cast<Entry*>(takeRoom(arena, capacity * sizeof(Entry), inArena));
  std::copy_n(entries_, count_, moved);
  freeEntries();
  entries_ = moved;
  entriesInArena_ = inArena;
  capacity_ = static_cast<uint32_t>(capacity);
}

void StringTableObj::makeSlotWords(uint8_t slotBits, NodeArena* arena) {
  // Only the indexed form grows: the compact form never reaches the growth rule.
  PL_ASSERT(indexed_ || slotBits == slotBits_);
  const uint64_t slots = uint64_t{1} << slotBits;
  bool inArena = false;
  auto* words = static_cast<uint32_t*>(takeRoom(arena, slots * sizeof(uint32_t), inArena));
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
      Entry& e = entries_[oldWords[s] - 1];
      uint64_t slot = hashKey(keyOf(e)) & m;
      while (words[slot] != 0) slot = (slot + 1) & m;
      words[slot] = oldWords[s];
      e.slot = static_cast<uint32_t>(slot);
    }
  }
  if (indexed_) giveRoom(slotWords(), wordsInArena_);
  new (inlineRoom()) uint32_t*(words);
  wordsInArena_ = inArena;
  slotBits_ = slotBits;
  indexed_ = true;
}

void StringTableObj::put(std::string_view key, std::string_view value, CallSite site) {
  const uint64_t h = hashKey(key);
  Probe p = locate(key, h);
  if (p.found) {
    replaceValue(p.pos, value);
    return;
  }
  const int64_t length = slotCount();
  const int64_t count = counter();
  if (!(length > count)) {
    PL_FUNC_AT(site);
    assertionFailed("length > counter", "");
  }
  if (key.size() > kMaxTextBytes || value.size() > kMaxTextBytes) textsTooLong();
  const bool mustGrow = 2 * length < 3 * count || length - count < 4;
  // The texts first: the key and the value may be views into them, and the entries do
  // not move while they are written.
  const Entry e{appendTexts(key, value), static_cast<uint32_t>(key.size()),
                static_cast<uint32_t>(value.size()), static_cast<uint32_t>(p.slot)};
  if (!indexed_) {
    if (count_ < kCompactKeys && !mustGrow) {
      insertAt(p, e);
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
  Entry placed = e;
  if (mustGrow) {
    makeSlotWords(static_cast<uint8_t>(slotBits_ + 1));
    // The key as stored: a view into the texts went with their old block.
    placed.slot = static_cast<uint32_t>(probeIndexed(keyOf(e), h).slot);
  }
  entries_[count_] = placed;
  slotWords()[placed.slot] = count_ + 1;
  ++count_;
}

std::string_view StringTableValue::view() const noexcept {
  return table_->valueOf(table_->entries_[entry_]);
}

StringTableValue& StringTableValue::operator=(std::string_view value) {
  table_->replaceValue(entry_, value);
  return *this;
}

StringTableValue& StringTableValue::operator+=(std::string_view more) {
  std::string value(view());
  value += more;
  table_->replaceValue(entry_, value);
  return *this;
}

std::ostream& operator<<(std::ostream& out, const StringTableValue& v) { return out << v.view(); }

void StringTablePairs::add(std::string_view key, std::string_view value) {
  texts_.append(key);
  texts_.append(value);
  lengths_.emplace_back(key.size(), value.size());
}

StringTable newStringTable(StringTableMode mode) { return newStringTable(mode, 1); }

StringTable StringTableObj::make(StringTableMode mode, size_t expectedKeys, size_t textRoom,
                                 NodeArena* arena) {
  if (expectedKeys <= kCompactKeys) return StringTable(create(mode, expectedKeys, textRoom, arena));
  // A table that will be indexed is made so at once: its head and texts in one block, with
  // the pointer to the slot words, the entries in another, the slot words in a third, all
  // from the arena when there is one. Blocks made when it grows later come from the heap.
  StringTable t(create(mode, 0, textRoom, arena));
  t->moveEntries(expectedKeys, arena);
  t->makeSlotWords(kInitialSlotBits, arena);
  return t;
}

StringTable newStringTable(StringTableMode mode, size_t expectedKeys) {
  return StringTableObj::make(mode, expectedKeys, expectedKeys * StringTableObj::kTextRoomPerKey,
                              nullptr);
}

StringTable newStringTableIn(NodeArena& arena, StringTableMode mode, size_t expectedKeys) {
  return StringTableObj::make(mode, expectedKeys, expectedKeys * StringTableObj::kTextRoomPerKey,
                              &arena);
}

// The reader makes one table per start tag with attributes, so their pairs are not stored
// one by one: the texts, which storing would copy pair by pair, are copied in one go, and
// each pair only probes and takes its entry. A repeated key's entry moves on to the later
// pair's texts; in this mode its key there is the same text as the one first stored, so
// what the table holds is what storing would give. The older texts stay unused, as
// replaced values do.
StringTable StringTableObj::makeOfPairs(NodeArena& arena, const StringTablePairs& pairs) {
  const std::string_view texts = pairs.texts();
  StringTable handle(create(StringTableMode::caseSensitive, pairs.size(), texts.size(), &arena));
  StringTableObj* t = handle.get();
  if (!texts.empty()) std::memcpy(t->texts_, texts.data(), texts.size());
  t->textUsed_ = static_cast<uint32_t>(texts.size());
  uint32_t at = 0;
  pairs.forEachLength([&](size_t keyLen, size_t valueLen) {
    const std::string_view key(t->texts_ + at, keyLen);
    const Probe p = t->probe(key, static_cast<uint64_t>(hash(key)));
    if (p.found) {
      Entry& e = t->entries_[p.pos];
      e.at = at;
      e.valueLen = static_cast<uint32_t>(valueLen);
    } else {
      Entry* slotAt = t->entries_ + p.pos;
      std::copy_backward(slotAt, t->entries_ + t->count_, t->entries_ + t->count_ + 1);
      *slotAt = Entry{at, static_cast<uint32_t>(keyLen), static_cast<uint32_t>(valueLen),
                      static_cast<uint32_t>(p.slot)};
      ++t->count_;
    }
    at += static_cast<uint32_t>(keyLen + valueLen);
  });
  return handle;
}

StringTable newStringTableIn(NodeArena& arena, StringTableMode mode,
                             const StringTablePairs& pairs) {
  if (mode == StringTableMode::caseSensitive && pairs.size() <= StringTableObj::kCompactKeys) {
    return StringTableObj::makeOfPairs(arena, pairs);
  }
  // Every pair takes at most the room of its own texts (a repeated key only writes its
  // value again), so the texts never leave the table's block in the case-sensitive mode.
  StringTable t = StringTableObj::make(mode, pairs.size(), pairs.textSize(), &arena);
  pairs.forEach([&](std::string_view key, std::string_view value) { t->put(key, value); });
  return t;
}

StringTable newStringTable(
    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs,
    StringTableMode mode) {
  size_t textRoom = 0;
  for (const auto& [key, value] : pairs) textRoom += key.size() + value.size();
  StringTable t = StringTableObj::make(mode, pairs.size(), textRoom, nullptr);
  for (const auto& [key, value] : pairs) t->put(key, value);
  return t;
}

bool hasKey(const StringTable& t, std::string_view key) { return t->hasKey(key); }

StringTableValue get(const StringTable& t, std::string_view key, CallSite site) {
  return t->get(key, site);
}

void put(const StringTable& t, std::string_view key, std::string_view value, CallSite site) {
  t->put(key, value, site);
}

int64_t len(const StringTable& t) { return t->counter(); }

}  // namespace pagelinks
