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

// The compact form never reaches the growth rule, so only the indexed form grows.
static_assert(3 * StringTableObj::kCompactKeys < 2 * 64 && 64 - StringTableObj::kCompactKeys >= 4);
// So its slots fit in a byte.
static_assert(StringTableObj::kInitialSlotBits <= 8);

}  // namespace

void StringTableObj::tooManyKeys() {
  PL_OP("put");
  raise(OverflowError("too many keys"));
}

void StringTableObj::textsTooLong() {
  PL_OP("put");
  raise(OverflowError("texts too long"));
}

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

StringTableObj::Side* StringTableObj::makeSide(NodeArena* arena) {
  bool inArena = false;
  auto* s = static_cast<Side*>(takeMemory(arena, sizeof(Side), inArena));
  new (s) Side{entries(), texts(), nullptr};
  sideInArena_ = inArena;
  return s;
}

StringTableObj::Probe StringTableObj::probe(std::string_view key, uint64_t h) const noexcept {
  const Entry* es = entries();
  const Parts parts{es, reinterpret_cast<const uint8_t*>(es + capacity_), texts()};
  // The reader's tables and the link report's lookups are case-sensitive: their keys
  // compare in place, without the call that picks the comparison by mode.
  if (mode_ == StringTableMode::caseSensitive) {
    return probeParts(parts, count_, key, h,
                      [](std::string_view a, std::string_view b) { return a == b; });
  }
  return probeParts(parts, count_, key, h,
                    [this](std::string_view a, std::string_view b) { return keysEqual(a, b); });
}

StringTableObj::Probe StringTableObj::probeIndexed(std::string_view key,
                                                   uint64_t h) const noexcept {
  const uint64_t m = mask();
  const Side* s = side();
  const uint32_t* words = s->words;
  uint64_t slot = h & m;
  while (words[slot] != 0) {
    const size_t pos = words[slot] - 1;
    if (keysEqual(keyOf(s->texts, s->entries[pos]), key)) return {true, slot, pos};
    slot = (slot + 1) & m;
  }
  return {false, slot, count_};
}

StringTableObj::const_iterator StringTableObj::beginIndexed() const noexcept {
  const auto slots = static_cast<uint64_t>(slotCount());
  const Side* s = side();
  return {s->entries, s->texts, nullptr, s->words, 0, slots};
}

StringTableObj::const_iterator StringTableObj::endIndexed() const noexcept {
  const auto slots = static_cast<uint64_t>(slotCount());
  const Side* s = side();
  return {s->entries, s->texts, nullptr, s->words, slots, slots};
}

std::optional<std::string_view> StringTableObj::findStored(std::string_view key) const noexcept {
  Probe p = locate(key, hashKey(key));
  if (!p.found) return std::nullopt;
  return valueOf(entries()[p.pos]);
}

std::optional<std::string_view> StringTableObj::findOfOnePair(std::string_view key) const noexcept {
  if (form_ == Form::forwarding) return forwarded()->find(key);
  const Entry e = onePairEntry();
  const char* texts = onePairTexts();
  if (keyOf(texts, e) != key) return std::nullopt;
  return valueOf(texts, e);
}

StringTableObj* StringTableObj::changeable() {
  if (form_ == Form::forwarding) return forwarded();
  const Entry e = onePairEntry();
  const char* texts = onePairTexts();
  StringTable to = make(mode_, 1, size_t{e.keyLen} + e.valueLen, nullptr);
  to->put(keyOf(texts, e), valueOf(texts, e));
  StringTableObj* p = to.detach();
  const auto w = reinterpret_cast<uintptr_t>(p);
  std::memcpy(const_cast<char*>(bytes()) + kForwardedTo, &w, sizeof w);
  form_ = Form::forwarding;
  return p;
}

StringTableValue StringTableObj::get(std::string_view key, CallSite site) {
  if (form_ != Form::full) [[unlikely]] {
    // The key may be a view of the pair's texts, which forwarding writes over.
    if (form_ == Form::onePair) {
      const std::string copy(key);
      return changeable()->get(copy, site);
    }
    return forwarded()->get(key, site);
  }
  Probe p = count_ == 0 ? Probe{false, 0, 0} : locate(key, hashKey(key));
  if (!p.found) {
    PL_FUNC_AT(site);
    raise(KeyError("key not found: " + std::string(key)));
  }
  return {this, p.pos};
}

uint32_t StringTableObj::appendTexts(std::string_view key, std::string_view value) {
  const size_t need = key.size() + value.size();
  if (need <= size_t{textCapacity_} - textUsed_) {
    char* tx = texts();
    const uint32_t at = textUsed_;
    std::memmove(tx + at, key.data(), key.size());
    std::memmove(tx + at + key.size(), value.data(), value.size());
    textUsed_ = static_cast<uint32_t>(at + need);
    return at;
  }
  // A new block, packed: only the texts of the entries move, the bytes of replaced
  // values stay behind. Doubling keeps the moves to a few per table.
  size_t live = need;
  {
    const Entry* es = entries();
    for (size_t i = 0; i < count_; ++i) live += size_t{es[i].keyLen} + es[i].valueLen;
  }
  if (live > kMaxTextBytes) textsTooLong();
  const size_t capacity = std::min(std::max(live, size_t{2} * textCapacity_), kMaxTextBytes);
  auto* moved = static_cast<char*>(::operator new(capacity));
  // The side block's pointer goes where the first entry is; the texts in the head's block
  // stay where they are until copied below.
  if (!side_) {
    try {
      moveEntries(capacity_, true);
    } catch (...) {
      ::operator delete(moved);
      throw;
    }
  }
  Side* s = side();
  const char* old = s->texts;
  size_t used = 0;
  for (size_t i = 0; i < count_; ++i) {
    Entry& e = s->entries[i];
    const size_t n = size_t{e.keyLen} + e.valueLen;
    std::memcpy(moved + used, old + e.at, n);
    e.at = static_cast<uint32_t>(used);
    used += n;
  }
  std::memcpy(moved + used, key.data(), key.size());
  std::memcpy(moved + used + key.size(), value.data(), value.size());
  if (!textsInline_) ::operator delete(s->texts);
  s->texts = moved;
  textsInline_ = false;
  textCapacity_ = static_cast<uint32_t>(capacity);
  textUsed_ = static_cast<uint32_t>(used + need);
  return static_cast<uint32_t>(used);
}

void StringTableObj::replaceValue(size_t pos, std::string_view value) {
  {
    Entry& e = entries()[pos];
    if (value.size() <= e.valueLen) {
      std::memmove(texts() + e.at + e.keyLen, value.data(), value.size());
      e.valueLen = static_cast<uint32_t>(value.size());
      return;
    }
  }
  if (value.size() > kMaxTextBytes) textsTooLong();
  // The key goes along, so that it stays right before its value. The entry is made
  // empty first: the old texts are not packed into a new block, only the new ones.
  const Entry old = entries()[pos];
  entries()[pos].keyLen = 0;
  entries()[pos].valueLen = 0;
  uint32_t at = 0;
  try {
    at = appendTexts(keyOf(old), value);
  } catch (...) {
    entries()[pos] = old;
    throw;
  }
  // Appending may have moved the entries.
  entries()[pos] = Entry{at, old.keyLen, static_cast<uint32_t>(value.size())};
}

void StringTableObj::reserve(size_t n) {
  if (n <= capacity_) return;
  if (n > kMaxEntries) tooManyKeys();
  // The compact form holds at most kCompactKeys; a table past that is indexed.
  const size_t capacity = std::max<size_t>(
      n, std::min<size_t>(std::max<size_t>(size_t{2} * capacity_, 4), kCompactKeys));
  moveEntries(capacity, true);
}

void StringTableObj::insertAt(const Probe& p, const Entry& e) {
  reserve(size_t{count_} + 1);
  Entry* es = entries();
  uint8_t* slots = slotBytes();
  std::copy_backward(es + p.pos, es + count_, es + count_ + 1);
  std::copy_backward(slots + p.pos, slots + count_, slots + count_ + 1);
  es[p.pos] = e;
  slots[p.pos] = static_cast<uint8_t>(p.slot);
  ++count_;
}

void StringTableObj::moveEntries(size_t capacity, bool withSlotBytes, NodeArena* arena) {
  if (capacity > kMaxEntries) tooManyKeys();
  const size_t perEntry = sizeof(Entry) + (withSlotBytes ? 1 : 0);
  bool inArena = false;
  void* block = takeMemory(arena, std::max<size_t>(capacity * perEntry, 1), inArena);
  Side* s = nullptr;
  if (!side_) {
    try {
      s = makeSide(arena);
    } catch (...) {
      giveMemory(block, inArena);
      throw;
    }
  } else {
    s = side();
  }
  auto* moved = static_cast<Entry*>(block);
  // From where they are: still behind the head until the side pointer is written there.
  const Entry* from = s->entries;
  std::copy_n(from, count_, moved);
  if (withSlotBytes) {
    std::copy_n(reinterpret_cast<const uint8_t*>(from + capacity_), count_,
                reinterpret_cast<uint8_t*>(moved + capacity));
  }
  if (side_) {
    giveMemory(s->entries, entriesInArena_);
  } else {
    const auto w = reinterpret_cast<uintptr_t>(s);
    std::memcpy(inlineBytes(), &w, sizeof w);
    side_ = true;
  }
  s->entries = moved;
  entriesInArena_ = inArena;
  capacity_ = static_cast<uint32_t>(capacity);
}

void StringTableObj::makeIndexed(size_t capacity, NodeArena* arena) {
  // Only the indexed form grows, so the compact table still has its first slots.
  const uint64_t slots = uint64_t{1} << slotBits_;
  bool inArena = false;
  auto* words = static_cast<uint32_t*>(takeMemory(arena, slots * sizeof(uint32_t), inArena));
  std::fill_n(words, slots, uint32_t{0});
  // Every pair stays on its slot, also one that probing carried round from the last slot.
  const uint8_t* slotOf = slotBytes();
  for (size_t i = 0; i < count_; ++i) words[slotOf[i]] = static_cast<uint32_t>(i + 1);
  try {
    moveEntries(capacity, false, arena);
  } catch (...) {
    giveMemory(words, inArena);
    throw;
  }
  side()->words = words;
  wordsInArena_ = inArena;
  indexed_ = true;
}

void StringTableObj::growSlotWords() {
  // The pairs are placed again under the wider mask, walking the old slots upward.
  // Re-placing in old slot order decides which of two colliding keys comes first.
  const uint8_t slotBits = static_cast<uint8_t>(slotBits_ + 1);
  const uint64_t slots = uint64_t{1} << slotBits;
  auto* words = static_cast<uint32_t*>(::operator new(slots * sizeof(uint32_t)));
  std::fill_n(words, slots, uint32_t{0});
  Side* s = side();
  const uint64_t m = slots - 1;
  const uint32_t* oldWords = s->words;
  const auto oldSlots = static_cast<uint64_t>(slotCount());
  for (uint64_t o = 0; o < oldSlots; ++o) {
    if (oldWords[o] == 0) continue;
    uint64_t slot = hashKey(keyOf(s->texts, s->entries[oldWords[o] - 1])) & m;
    while (words[slot] != 0) slot = (slot + 1) & m;
    words[slot] = oldWords[o];
  }
  giveMemory(s->words, wordsInArena_);
  s->words = words;
  wordsInArena_ = false;
  slotBits_ = slotBits;
}

void StringTableObj::put(std::string_view key, std::string_view value, CallSite site) {
  if (form_ != Form::full) [[unlikely]] {
    // Either text may be a view of the pair's texts, which forwarding writes over.
    if (form_ == Form::onePair) {
      const std::string keyCopy(key);
      const std::string valueCopy(value);
      changeable()->put(keyCopy, valueCopy, site);
      return;
    }
    forwarded()->put(key, value, site);
    return;
  }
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
                static_cast<uint32_t>(value.size())};
  if (!indexed_) {
    if (count_ < kCompactKeys && !mustGrow) {
      insertAt(p, e);
      return;
    }
    makeIndexed(std::max<size_t>(capacity_, size_t{2} * count_));
  }
  if (count_ == capacity_) {
    size_t grown = size_t{2} * capacity_ + 1;
    if (grown > kMaxEntries) grown = std::max<size_t>(kMaxEntries, size_t{count_} + 1);
    moveEntries(grown, false);
  }
  uint64_t slot = p.slot;
  if (mustGrow) {
    growSlotWords();
    // The key as stored: a view into the texts went with their old block.
    slot = probeIndexed(keyOf(e), h).slot;
  }
  Side* s = side();
  s->entries[count_] = e;
  s->words[slot] = count_ + 1;
  ++count_;
}

std::string_view StringTableValue::view() const noexcept {
  return table_->valueOf(table_->entries()[entry_]);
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

bool hasKey(const StringTable& t, std::string_view key) { return t->hasKey(key); }

StringTableValue get(const StringTable& t, std::string_view key, CallSite site) {
  return t->get(key, site);
}

void put(const StringTable& t, std::string_view key, std::string_view value, CallSite site) {
  t->put(key, value, site);
}

int64_t len(const StringTable& t) { return t->counter(); }

}  // namespace pagelinks
