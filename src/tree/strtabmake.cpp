// Making and freeing string tables (see tree/strtabs.h): the blocks a new table takes,
// from a node arena or the heap, and the tables of the reader's pairs, made in one go.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <utility>

#include "base/shortcopy.h"
#include "tree/hashes.h"
#include "tree/nodearena.h"
#include "tree/strtabs.h"

namespace pagelinks {

StringTableObj* StringTableObj::create(StringTableMode mode, size_t capacity, size_t textCapacity,
                                       NodeArena* arena) {
  static_assert(sizeof(StringTableObj) == 24 && alignof(StringTableObj) <= alignof(Side*));
  if (capacity > kMaxEntries) tooManyKeys();
  if (textCapacity > kMaxTextBytes) textsTooLong();
  bool inArena = false;
  void* block =
      takeMemory(arena, sizeof(StringTableObj) + entryBytes(capacity) + textCapacity, inArena);
  return new (block) StringTableObj(mode, static_cast<uint32_t>(capacity),
                                    static_cast<uint32_t>(textCapacity), inArena);
}

StringTableObj* StringTableObj::makeOnePair(NodeArena& arena, std::string_view key,
                                            std::string_view value) {
  static_assert(offsetof(StringTableObj, form_) == 7 && kOnePairHead >= kValueLength + 2);
  // Room for the pointer once it forwards, however short the texts.
  const size_t bytes =
      std::max(kOnePairHead + key.size() + value.size(), kForwardedTo + sizeof(uintptr_t));
  char* block = static_cast<char*>(arena.allocateCompact(bytes));
  if (block == nullptr) return nullptr;
  const uint32_t refs = 0;
  std::memcpy(block, &refs, sizeof refs);
  block[offsetof(StringTableObj, mode_)] = static_cast<char>(StringTableMode::caseSensitive);
  block[kSlotByte] =
      static_cast<char>(static_cast<uint64_t>(hash(key)) & ((uint64_t{1} << kInitialSlotBits) - 1));
  block[kKeyLengthByte] = static_cast<char>(key.size());
  block[offsetof(StringTableObj, form_)] = static_cast<char>(Form::onePair);
  const auto valueLen = static_cast<uint16_t>(value.size());
  std::memcpy(block + kValueLength, &valueLen, sizeof valueLen);
  copyBytes(block + kOnePairHead, key.data(), key.size());
  copyBytes(block + kOnePairHead + key.size(), value.data(), value.size());
  return reinterpret_cast<StringTableObj*>(block);
}

void StringTableObj::destroyOnePair(StringTableObj* t) noexcept {
  if (t->form_ == Form::forwarding) refRelease(t->forwarded());
  // Made only in an arena (see makeOnePair).
  NodeArena::release(t);
}

void StringTableObj::destroy(StringTableObj* t) noexcept {
  if (t->form_ != Form::full) [[unlikely]] {
    destroyOnePair(t);
    return;
  }
  const bool inArena = t->inArena_;
  t->~StringTableObj();
  giveMemory(t, inArena);
}

StringTableObj::~StringTableObj() {
  if (!side_) return;
  Side* s = side();
  giveMemory(s->entries, entriesInArena_);
  if (indexed_) giveMemory(s->words, wordsInArena_);
  if (!textsInline_) ::operator delete(s->texts);
  giveMemory(s, sideInArena_);
}

void StringTablePairs::grow(size_t more) {
  const size_t capacity = std::max({size_t{256}, 2 * textCapacity_, textUsed_ + more});
  auto texts = std::make_unique_for_overwrite<char[]>(capacity);
  if (textUsed_ != 0) std::memcpy(texts.get(), texts_.get(), textUsed_);
  texts_ = std::move(texts);
  textCapacity_ = capacity;
}

StringTable newStringTable(StringTableMode mode) { return newStringTable(mode, 1); }

StringTable StringTableObj::make(StringTableMode mode, size_t expectedKeys, size_t textCapacity,
                                 NodeArena* arena) {
  if (expectedKeys <= kCompactKeys)
    return StringTable(create(mode, expectedKeys, textCapacity, arena));
  // A table that will be indexed is made so at once: its head and texts in one block, with
  // the pointer to the slot words, the entries in another, the slot words in a third, all
  // from the arena when there is one. Blocks made when it grows later come from the heap.
  StringTable t(create(mode, 0, textCapacity, arena));
  t->makeIndexed(expectedKeys, arena);
  return t;
}

StringTable newStringTable(StringTableMode mode, size_t expectedKeys) {
  return StringTableObj::make(mode, expectedKeys,
                              expectedKeys * StringTableObj::kTextCapacityPerKey, nullptr);
}

StringTable newStringTableIn(NodeArena& arena, StringTableMode mode, size_t expectedKeys) {
  return StringTableObj::make(mode, expectedKeys,
                              expectedKeys * StringTableObj::kTextCapacityPerKey, &arena);
}

// The reader makes one table per start tag with attributes, so their pairs are not stored
// one by one: the texts, which storing would copy pair by pair, are copied in one go, and
// each pair only probes and takes its entry. A repeated key's entry moves on to the later
// pair's texts; in this mode its key there is the same text as the one first stored, so
// what the table holds is what storing would give. The older texts stay unused, as
// replaced values do.
StringTable StringTableObj::makeOfPairs(NodeArena& arena, const StringTablePairs& pairs) {
  const std::string_view texts = pairs.texts();
  const size_t capacity = pairs.size();
  // create, for the case the reader meets on every tag with attributes: a few keys, capacity
  // from the arena.
  if (texts.size() > kMaxTextBytes) textsTooLong();
  const size_t bytes = sizeof(StringTableObj) + entryBytes(capacity) + texts.size();
  // The head and the entries hold 32-bit fields only, and the side block's pointer is
  // copied, not read in place: 4-aligned memory wastes less on padding on every tag.
  static_assert(alignof(StringTableObj) <= 4 && alignof(Entry) <= 4);
  void* block = arena.allocateCompact(bytes);
  const bool inArena = block != nullptr;
  if (!inArena) block = ::operator new(bytes);
  StringTable handle(new (block) StringTableObj(StringTableMode::caseSensitive,
                                                static_cast<uint32_t>(capacity),
                                                static_cast<uint32_t>(texts.size()), inArena));
  StringTableObj* t = handle.get();
  // A new table has no side block: its parts lie behind the head.
  auto* es = reinterpret_cast<Entry*>(t->inlineBytes());
  auto* slots = reinterpret_cast<uint8_t*>(es + capacity);
  char* tx = t->inlineBytes() + entryBytes(capacity);
  const Parts parts{es, slots, tx};
  copyBytes(tx, texts.data(), texts.size());
  size_t count = 0;
  uint32_t at = 0;
  pairs.forEachLength([&](size_t keyLen, size_t valueLen) {
    const std::string_view key(tx + at, keyLen);
    const Probe p = probeParts(parts, count, key, static_cast<uint64_t>(hash(key)),
                               [](std::string_view a, std::string_view b) { return a == b; });
    if (p.found) {
      Entry& e = es[p.pos];
      e.at = at;
      e.valueLen = static_cast<uint32_t>(valueLen);
    } else {
      // At most kCompactKeys each: a loop, not two calls to move a few bytes.
      for (size_t i = count; i > p.pos; --i) {
        es[i] = es[i - 1];
        slots[i] = slots[i - 1];
      }
      es[p.pos] = Entry{at, static_cast<uint32_t>(keyLen), static_cast<uint32_t>(valueLen)};
      slots[p.pos] = static_cast<uint8_t>(p.slot);
      ++count;
    }
    at += static_cast<uint32_t>(keyLen + valueLen);
  });
  t->count_ = static_cast<uint32_t>(count);
  t->textUsed_ = static_cast<uint32_t>(texts.size());
  return handle;
}

// The same for a tag of more attributes than the compact form holds: the table made as
// storing them would make it, with room for all their texts and entries, then the texts
// copied in one go and each pair only probing the slot words for its entry.
StringTable StringTableObj::makeIndexedOfPairs(NodeArena& arena, const StringTablePairs& pairs) {
  const std::string_view texts = pairs.texts();
  StringTable handle = make(StringTableMode::caseSensitive, pairs.size(), texts.size(), &arena);
  StringTableObj* t = handle.get();
  Side* s = t->side();
  std::memcpy(s->texts, texts.data(), texts.size());
  // The probe of probeIndexed, with the keys compared in place rather than through the
  // mode's comparison: this runs for every attribute of such a tag.
  const uint64_t m = t->mask();
  uint32_t count = 0;
  uint32_t at = 0;
  pairs.forEachLength([&](size_t keyLen, size_t valueLen) {
    const std::string_view key(s->texts + at, keyLen);
    uint64_t slot = static_cast<uint64_t>(hash(key)) & m;
    while (s->words[slot] != 0) {
      Entry& e = s->entries[s->words[slot] - 1];
      if (keyOf(s->texts, e) == key) {
        e.at = at;
        e.valueLen = static_cast<uint32_t>(valueLen);
        break;
      }
      slot = (slot + 1) & m;
    }
    if (s->words[slot] == 0) {
      s->entries[count] = Entry{at, static_cast<uint32_t>(keyLen), static_cast<uint32_t>(valueLen)};
      s->words[slot] = ++count;
    }
    at += static_cast<uint32_t>(keyLen + valueLen);
  });
  t->count_ = count;
  t->textUsed_ = static_cast<uint32_t>(texts.size());
  return handle;
}

StringTable newStringTableIn(NodeArena& arena, StringTableMode mode,
                             const StringTablePairs& pairs) {
  if (mode == StringTableMode::caseSensitive && pairs.size() == 1) {
    StringTable t;
    pairs.forEach([&](std::string_view key, std::string_view value) {
      if (key.size() <= StringTableObj::kMaxOnePairKey &&
          value.size() <= StringTableObj::kMaxOnePairValue) {
        t = StringTable(StringTableObj::makeOnePair(arena, key, value));
      }
    });
    if (t) return t;
  }
  if (mode == StringTableMode::caseSensitive && pairs.size() <= StringTableObj::kCompactKeys) {
    return StringTableObj::makeOfPairs(arena, pairs);
  }
  if (mode == StringTableMode::caseSensitive &&
      pairs.size() <= StringTableObj::kPairsBeforeGrowth) {
    return StringTableObj::makeIndexedOfPairs(arena, pairs);
  }
  // Every pair takes at most the capacity of its own texts (a repeated key only writes its
  // value again), so the texts never leave the table's block in the case-sensitive mode.
  StringTable t = StringTableObj::make(mode, pairs.size(), pairs.textSize(), &arena);
  pairs.forEach([&](std::string_view key, std::string_view value) { t->put(key, value); });
  return t;
}

StringTable newStringTable(
    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs,
    StringTableMode mode) {
  size_t textCapacity = 0;
  for (const auto& [key, value] : pairs) textCapacity += key.size() + value.size();
  StringTable t = StringTableObj::make(mode, pairs.size(), textCapacity, nullptr);
  for (const auto& [key, value] : pairs) t->put(key, value);
  return t;
}

}  // namespace pagelinks
