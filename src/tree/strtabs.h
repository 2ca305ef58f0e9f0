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
// An entry is 12 bytes: where its key starts in the table's texts, the key's and the
// value's length. The compact form keeps each entry's slot in a byte of its own, in an
// array right behind the entries: its slots are below 64, and the probe's search over
// them reads a few bytes instead of strided entries. The indexed form needs no slot in
// the entry, its slot words name the entry of each slot. The texts of all pairs lie back
// to back, each key directly before its value, in one block: behind the entries in the
// table's own block while they fit there (the reader sizes that capacity for the texts of
// the tag exactly), else in a block of their own that doubles. Two strings an entry would
// cost 64 bytes and, for every text past 15 bytes, a heap block of its own; a page's
// tables held several times their texts.
// A replaced value is written over the old one when it fits, else the pair is written
// anew at the end and the old bytes stay unused until the texts next move, which packs
// them.
//
// The head is 24 bytes and holds no pointers: in the common case everything lies in its
// own block and the positions follow from the capacity. Once the entries or the texts
// leave that block, or the table is indexed, a side block holds where they are, and its
// pointer takes the place of the first entry behind the head. A page has a table per
// element with attributes, so every byte of a small table counts many thousand times,
// and fresh memory is slow to touch.
//
// The reader makes most of its tables of a single pair (an `a` with its href, a `span`
// with its class), and for those it uses a third form, the one-pair form: the first eight
// bytes of the head, then the value's length and the two texts: ten bytes besides the texts
// where the compact form takes 37. Its slot and its key's length take the bytes of the slot
// bits and of the flags, which a table that small does not need. It is read in place; the
// first change through get or put makes a compact table of the pair in a heap block of its
// own, to which the one-pair table forwards every call from then on, its pointer written
// over the value's length and the texts.
//
// The form changes nothing that can be seen but the cost of storing and the memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/shortcopy.h"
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
class StringTableObj;

// One occupied slot as iteration yields it. The views point into the table's texts and
// stay valid until the table next stores a pair.
struct StringTableEntry {
  std::string_view key;
  std::string_view value;
  uint64_t slot;
};

// The stored value of one key, by reference: reads as the value's text, and assigning or
// appending changes the value in the table. Valid until the next insertion of a new key.
class StringTableValue {
 public:
  std::string_view view() const noexcept;
  operator std::string_view() const noexcept { return view(); }  // NOLINT: reads as its text
  StringTableValue(const StringTableValue&) noexcept = default;
  StringTableValue& operator=(std::string_view value);
  // Assigns the other value's text, as a reference would; it never rebinds. A value read
  // from the same table is fine: storing copes with texts that alias the table's own.
  StringTableValue& operator=(const StringTableValue& other) {
    if (&other == this) return *this;
    return *this = other.view();
  }
  StringTableValue& operator+=(std::string_view more);
  friend bool operator==(const StringTableValue& a, std::string_view b) noexcept {
    return a.view() == b;
  }
  friend std::ostream& operator<<(std::ostream& out, const StringTableValue& v);

 private:
  friend class StringTableObj;
  StringTableValue(StringTableObj* table, size_t entry) noexcept : table_(table), entry_(entry) {}
  StringTableObj* table_;
  size_t entry_;
};

// Pairs gathered before their table is made, for a creator that learns them one by one
// from a buffer it then reuses (the reader's tokenizer): their texts back to back in one
// buffer of its own. Kept from table to table, it stops taking memory once it has grown.
class StringTablePairs {
 public:
  StringTablePairs() = default;
  StringTablePairs(const StringTablePairs&) = delete;
  StringTablePairs& operator=(const StringTablePairs&) = delete;

  void clear() noexcept {
    textUsed_ = 0;
    lengths_.clear();
  }
  // Every attribute of a page passes here, so the common case is inline: the texts go
  // straight into room already there.
  void add(std::string_view key, std::string_view value) {
    const size_t n = key.size() + value.size();
    if (textCapacity_ - textUsed_ < n) [[unlikely]]
      grow(n);
    char* at = texts_.get() + textUsed_;
    copyBytes(at, key.data(), key.size());
    copyBytes(at + key.size(), value.data(), value.size());
    textUsed_ += n;
    lengths_.emplace_back(key.size(), value.size());
  }
  size_t size() const noexcept { return lengths_.size(); }
  // The length of all texts together.
  size_t textSize() const noexcept { return textUsed_; }
  // All texts back to back, each key directly before its value, in the order added.
  std::string_view texts() const noexcept { return {texts_.get(), textUsed_}; }

  // Calls f(keyLength, valueLength) for each pair in the order added.
  template <class F>
  void forEachLength(F&& f) const {
    for (const auto& [keyLen, valueLen] : lengths_) f(keyLen, valueLen);
  }
  // Calls f(key, value) for each pair in the order added.
  template <class F>
  void forEach(F&& f) const {
    size_t at = 0;
    for (const auto& [keyLen, valueLen] : lengths_) {
      const std::string_view key(texts_.get() + at, keyLen);
      const std::string_view value(texts_.get() + at + keyLen, valueLen);
      f(key, value);
      at += keyLen + valueLen;
    }
  }

 private:
  // Capacity for at least more further bytes of texts.
  void grow(size_t more);

  std::unique_ptr<char[]> texts_;
  size_t textUsed_ = 0;
  size_t textCapacity_ = 0;
  std::vector<std::pair<size_t, size_t>> lengths_;
};

class StringTableObj {
  // One occupied slot: its key lies at texts + at, its value right behind the key.
  struct Entry {
    uint32_t at;
    uint32_t keyLen;
    uint32_t valueLen;
  };
  static std::string_view keyOf(const char* texts, const Entry& e) noexcept {
    return {texts + e.at, e.keyLen};
  }
  static std::string_view valueOf(const char* texts, const Entry& e) noexcept {
    return {texts + e.at + e.keyLen, e.valueLen};
  }

 public:
  static constexpr int kInitialSlotBits = 6;  // 64 slots
  // The most keys kept in the compact form. Storing there moves up to this many entries.
  static constexpr uint32_t kCompactKeys = 16;
  // The text capacity that a table made for a number of keys, not for known pairs, gets
  // per key in its own block. Texts past it move to a block of their own.
  static constexpr size_t kTextCapacityPerKey = 16;

  StringTableObj(const StringTableObj&) = delete;
  StringTableObj& operator=(const StringTableObj&) = delete;

  StringTableMode mode() const noexcept { return mode_; }
  // The number of keys stored.
  int64_t counter() const noexcept {
    if (form_ != Form::full) return form_ == Form::onePair ? 1 : forwarded()->counter();
    return count_;
  }
  // The number of slots, occupied or not: 64, 128, ...
  int64_t slotCount() const noexcept {
    if (form_ != Form::full) return form_ == Form::onePair ? 64 : forwarded()->slotCount();
    return int64_t{1} << slotBits_;
  }

  bool hasKey(std::string_view key) const noexcept { return find(key).has_value(); }
  // The stored value for key, or nothing. Allocates nothing. The view stays valid until
  // the table next stores a pair.
  std::optional<std::string_view> find(std::string_view key) const noexcept {
    if (form_ != Form::full) [[unlikely]]
      return findOfOnePair(key);
    if (count_ == 0) return std::nullopt;
    return findStored(key);
  }
  // The stored value for key, by reference; KeyError "key not found: <key>" when absent.
  // The reference stays valid until the next insertion of a new key.
  StringTableValue get(std::string_view key, CallSite site = {});
  // Replaces the value of a stored key (keeping the key as first stored), else inserts.
  // Either text may be a view into this table's own texts.
  void put(std::string_view key, std::string_view value, CallSite site = {});

  // Walks the occupied slots in slot order: the compact entries one by one, or the slot
  // words of the indexed form, skipping the unoccupied ones.
  class const_iterator {
   public:
    // The entries are made on the fly, so *it is a value, not a reference.
    using iterator_category = std::input_iterator_tag;
    using value_type = StringTableEntry;
    using difference_type = std::ptrdiff_t;
    using reference = StringTableEntry;
    struct pointer {
      StringTableEntry entry;
      const StringTableEntry* operator->() const noexcept { return &entry; }
    };

    const_iterator() noexcept = default;
    reference operator*() const noexcept {
      if (words_ == nullptr) {
        if (entries_ == nullptr) return {keyOf(texts_, one_), valueOf(texts_, one_), oneSlot_};
        const Entry& e = entries_[pos_];
        return {keyOf(texts_, e), valueOf(texts_, e), slotBytes_[pos_]};
      }
      const Entry& e = entries_[words_[pos_] - 1];
      return {keyOf(texts_, e), valueOf(texts_, e), pos_};
    }
    pointer operator->() const noexcept { return {**this}; }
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
    const_iterator(const Entry* entries, const char* texts, const uint8_t* slotBytes,
                   const uint32_t* words, uint64_t pos, uint64_t end) noexcept
        : entries_(entries),
          texts_(texts),
          slotBytes_(slotBytes),
          words_(words),
          pos_(pos),
          end_(end) {
      skipUnoccupied();
    }
    // The walk over the one pair of that form: its texts and lengths in the iterator.
    const_iterator(const char* texts, Entry one, uint8_t slot, uint64_t pos) noexcept
        : texts_(texts), pos_(pos), end_(1), one_(one), oneSlot_(slot) {}
    void skipUnoccupied() noexcept {
      if (words_ == nullptr) return;
      while (pos_ < end_ && words_[pos_] == 0) ++pos_;
    }

    const Entry* entries_ = nullptr;
    const char* texts_ = nullptr;
    const uint8_t* slotBytes_ = nullptr;  // the compact form's slots
    const uint32_t* words_ = nullptr;     // the indexed form's slot words, else null
    uint64_t pos_ = 0;
    uint64_t end_ = 0;
    Entry one_{};  // the one-pair form's pair, at texts_, when entries_ and words_ are null
    uint8_t oneSlot_ = 0;
  };

  // The occupied slots, in slot order. The printer walks every element's table, so the
  // compact form's walk is made here, where the caller's loop can keep its parts in
  // registers; the indexed form's is out of line.
  const_iterator begin() const noexcept {
    if (form_ != Form::full) return onePairAt(0);
    if (indexed_) [[unlikely]]
      return beginIndexed();
    return compactAt(0);
  }
  const_iterator end() const noexcept {
    if (form_ != Form::full) return onePairAt(1);
    if (indexed_) [[unlikely]]
      return endIndexed();
    return compactAt(count_);
  }
  // Whether the table is in its indexed form (see the top of this file).
  bool indexed() const noexcept {
    if (form_ != Form::full) return form_ == Form::forwarding && forwarded()->indexed();
    return indexed_;
  }
  // Whether the table is in the one-pair form (see the top of this file), unchanged since.
  bool onePair() const noexcept { return form_ == Form::onePair; }

 private:
  friend class StringTableValue;
  friend StringTable newStringTable(StringTableMode mode, size_t expectedKeys);
  friend StringTable newStringTableIn(NodeArena& arena, StringTableMode mode, size_t expectedKeys);
  friend StringTable newStringTableIn(NodeArena& arena, StringTableMode mode,
                                      const StringTablePairs& pairs);
  friend StringTable newStringTable(
      std::initializer_list<std::pair<std::string_view, std::string_view>> pairs,
      StringTableMode mode);
  friend void refRetain(StringTableObj* t) noexcept;
  friend void refRelease(StringTableObj* t) noexcept;

  // The one-pair form, behind the first eight bytes of the head, which it shares: the slot
  // in the byte of slotBits_, the key's length in the flags' byte (neither is read in this
  // form), form_; then the value's length and the two texts, or, once forwarding, the
  // table forwarded to.
  static constexpr size_t kOnePairHead = 10;
  static constexpr size_t kSlotByte = 5;
  static constexpr size_t kKeyLengthByte = 6;
  static constexpr size_t kValueLength = 8;
  static constexpr size_t kForwardedTo = 8;
  static constexpr size_t kMaxOnePairKey = UINT8_MAX;
  static constexpr size_t kMaxOnePairValue = UINT16_MAX;
  const char* bytes() const noexcept { return reinterpret_cast<const char*>(this); }
  uint8_t byteAt(size_t at) const noexcept { return static_cast<uint8_t>(bytes()[at]); }
  Entry onePairEntry() const noexcept {
    uint16_t valueLen;
    std::memcpy(&valueLen, bytes() + kValueLength, sizeof valueLen);
    return {0, byteAt(kKeyLengthByte), valueLen};
  }
  const char* onePairTexts() const noexcept { return bytes() + kOnePairHead; }
  StringTableObj* forwarded() const noexcept {
    uintptr_t w;
    std::memcpy(&w, bytes() + kForwardedTo, sizeof w);
    return reinterpret_cast<StringTableObj*>(w);
  }
  const_iterator onePairAt(uint64_t pos) const noexcept {
    if (form_ == Form::forwarding) return pos == 0 ? forwarded()->begin() : forwarded()->end();
    return {onePairTexts(), onePairEntry(), byteAt(kSlotByte), pos};
  }
  std::optional<std::string_view> findOfOnePair(std::string_view key) const noexcept;
  // The table that get and put work on: this one, or for the one-pair form the table it
  // forwards to, made at the first call.
  StringTableObj* changeable();
  // A one-pair table of key and value in arena memory when arena has it, else null.
  static StringTableObj* makeOnePair(NodeArena& arena, std::string_view key,
                                     std::string_view value);
  static void destroyOnePair(StringTableObj* t) noexcept;

  const_iterator compactAt(uint64_t pos) const noexcept {
    const Entry* es = entries();
    return {es, texts(), reinterpret_cast<const uint8_t*>(es + capacity_), nullptr, pos, count_};
  }
  const_iterator beginIndexed() const noexcept;
  const_iterator endIndexed() const noexcept;
  // find for a table with keys.
  std::optional<std::string_view> findStored(std::string_view key) const noexcept;

  // Where a probe ended: the entry holding the key, or the unoccupied slot and the index
  // in the entries at which a new entry for it goes.
  struct Probe {
    bool found;
    uint64_t slot;
    size_t pos;
  };

  // Where the entries, texts and slot words lie once any of them has left the head's
  // block, or the table is indexed.
  struct Side {
    Entry* entries;
    char* texts;
    uint32_t* words;  // indexed form only
  };

  StringTableObj(StringTableMode mode, uint32_t capacity, uint32_t textCapacity,
                 bool inArena) noexcept
      : mode_(mode), inArena_(inArena), capacity_(capacity), textCapacity_(textCapacity) {}
  ~StringTableObj();
  // A table with capacity for capacity entries and textCapacity bytes of texts in its own block.
  static StringTableObj* create(StringTableMode mode, size_t capacity, size_t textCapacity,
                                NodeArena* arena = nullptr);
  static StringTable make(StringTableMode mode, size_t expectedKeys, size_t textCapacity,
                          NodeArena* arena);
  // The case-sensitive compact table of at most kCompactKeys pairs, as storing them one by
  // one would make it, with all their texts copied in one go.
  static StringTable makeOfPairs(NodeArena& arena, const StringTablePairs& pairs);
  // The most pairs that the case-sensitive indexed table of a tag takes without growing: the
  // growth rule first grows 64 slots at the 44th key.
  static constexpr size_t kPairsBeforeGrowth = 43;
  // The case-sensitive indexed table of more than kCompactKeys and at most kPairsBeforeGrowth
  // pairs, as storing them one by one would make it, with all their texts copied in one go.
  static StringTable makeIndexedOfPairs(NodeArena& arena, const StringTablePairs& pairs);
  static void destroy(StringTableObj* t) noexcept;

  // The bytes behind the head for n entries of the compact form with their slot bytes:
  // at least those of the side block's pointer, which takes their place.
  static size_t entryBytes(size_t n) noexcept {
    constexpr size_t kSidePointer = sizeof(void*);
    return n * (sizeof(Entry) + 1) < kSidePointer ? kSidePointer : n * (sizeof(Entry) + 1);
  }
  char* inlineBytes() const noexcept {
    return const_cast<char*>(reinterpret_cast<const char*>(this)) + sizeof(StringTableObj);
  }
  // The reader's tables are only 4-aligned (see makeOfPairs), so the pointer is copied
  // rather than read in place.
  Side* side() const noexcept {
    uintptr_t w;
    std::memcpy(&w, inlineBytes(), sizeof w);
    return reinterpret_cast<Side*>(w);
  }
  Entry* entries() const noexcept {
    return side_ ? side()->entries : reinterpret_cast<Entry*>(inlineBytes());
  }
  char* texts() const noexcept {
    return side_ ? side()->texts : inlineBytes() + entryBytes(capacity_);
  }
  // The compact form's slot of each entry, right behind the entries wherever they lie.
  uint8_t* slotBytes() const noexcept { return reinterpret_cast<uint8_t*>(entries() + capacity_); }
  uint32_t* slotWords() const noexcept { return side()->words; }

  // With at most 2^31 keys the growth rule stops at 2^32 slots, and a slot word (an entry's
  // index plus one, 0 marking an unoccupied slot) fits in 32 bits.
  static constexpr size_t kMaxEntries = size_t{1} << 31;
  // Texts are found by 32-bit offsets.
  static constexpr size_t kMaxTextBytes = UINT32_MAX;
  // OverflowError past those limits.
  [[noreturn]] static void tooManyKeys();
  [[noreturn]] static void textsTooLong();

  uint64_t mask() const noexcept { return (uint64_t{1} << slotBits_) - 1; }
  uint64_t hashKey(std::string_view key) const noexcept;
  bool keysEqual(std::string_view a, std::string_view b) const noexcept;
  std::string_view keyOf(const Entry& e) const noexcept { return keyOf(texts(), e); }
  std::string_view valueOf(const Entry& e) const noexcept { return valueOf(texts(), e); }
  // Where the compact form's parts lie.
  struct Parts {
    const Entry* entries;
    const uint8_t* slots;
    const char* texts;
  };
  // Walks the probe sequence of key from its hash h in the compact form's parts, with
  // count entries in use, comparing keys with keysEqual.
  template <class KeysEqual>
  static Probe probeParts(const Parts& parts, size_t count, std::string_view key, uint64_t h,
                          KeysEqual keysEqual) noexcept;
  // Walks the probe sequence of key from its hash h under the current mask.
  Probe probe(std::string_view key, uint64_t h) const noexcept;
  // The same for the indexed form; pos is the entry's index in the entries.
  Probe probeIndexed(std::string_view key, uint64_t h) const noexcept;
  Probe locate(std::string_view key, uint64_t h) const noexcept {
    return indexed_ ? probeIndexed(key, h) : probe(key, h);
  }
  // Writes key and value behind the texts in use, first moving the texts to a larger
  // block when they do not fit, and returns where the key starts. The two may be views
  // into the texts: they are copied before the old block goes. Moving the texts moves
  // the entries out of the head's block too, for the side block's pointer.
  uint32_t appendTexts(std::string_view key, std::string_view value);
  // Replaces the value of entry pos, over the old one when it fits.
  void replaceValue(size_t pos, std::string_view value);
  // Inserts an entry whose key is not stored at the unoccupied slot that p names.
  void insertAt(const Probe& p, const Entry& e);
  // Moves the compact entries to a block with capacity for at least n.
  void reserve(size_t n);
  // Moves the entries to a block of their own with room for capacity entries, from arena
  // when given (see tree/nodearena.h), with their slot bytes unless the table is becoming
  // indexed. Makes the side block first when there is none.
  void moveEntries(size_t capacity, bool withSlotBytes, NodeArena* arena = nullptr);
  // Makes the side block, the texts and entries where they are. Leaves the head's block
  // as it was: the caller then moves the entries out of it.
  Side* makeSide(NodeArena* arena);
  // Turns the compact table indexed: slot words from the entries' own slots, the entries
  // in a block with capacity for capacity without slot bytes.
  void makeIndexed(size_t capacity, NodeArena* arena = nullptr);
  // Makes the slot words for twice the slots by the growth rule.
  void growSlotWords();

  uint32_t refs_ = 0;
  StringTableMode mode_;
  uint8_t slotBits_ = kInitialSlotBits;
  bool indexed_ : 1 = false;
  bool side_ : 1 = false;            // a side block holds where the parts lie
  bool inArena_ : 1 = false;         // the head's block is memory of a NodeArena
  bool textsInline_ : 1 = true;      // the texts lie in the head's block, behind the entries
  bool entriesInArena_ : 1 = false;  // the entries' own block is memory of a NodeArena
  bool wordsInArena_ : 1 = false;    // the slot words' block is memory of a NodeArena
  bool sideInArena_ : 1 = false;     // the side block is memory of a NodeArena
  // Unused. Set with the others, so that the constructor writes the flags' byte whole: a
  // byte with a bit left as it was is read first, and the head's memory is fresh, so that
  // read waited for memory on every table the reader made.
  [[maybe_unused]] bool spare_ : 1 = false;
  // Which of the forms the bytes behind the first eight are: the head's (compact or
  // indexed), the one pair's, or the pointer of the one-pair table that now forwards.
  enum class Form : uint8_t { full = 0, onePair = 1, forwarding = 2 };
  Form form_ = Form::full;
  uint32_t count_ = 0;
  uint32_t capacity_;
  uint32_t textUsed_ = 0;  // bytes of the texts written, the unused ones of replaced values too
  uint32_t textCapacity_;
};

// Defined here, so that both the storing and the making of tables inline it. Walks the
// probe sequence from the key's home slot. Entries are sorted by slot, so pos,
// the first entry at or after the probed slot, moves on with it; where the sequence wraps
// from the last slot to slot 0 it continues at the first entry. No entry at pos, or one
// on a later slot, means the probed slot is unoccupied, and pos is where its entry goes.
// The parts come as arguments, so that a caller storing many pairs finds them once and
// keeps the count in a register: a store into the entries or slot bytes may alias the
// head's fields, and would make every step load them again.
template <class KeysEqual>
inline StringTableObj::Probe StringTableObj::probeParts(const Parts& parts, size_t count,
                                                        std::string_view key, uint64_t h,
                                                        KeysEqual keysEqual) noexcept {
  // The compact form keeps its first slots: only the indexed form grows.
  const uint64_t m = (uint64_t{1} << kInitialSlotBits) - 1;
  uint64_t slot = h & m;
  // The first entry whose slot is at least slot, in slot bytes sorted upward.
  auto pos =
      static_cast<size_t>(std::lower_bound(parts.slots, parts.slots + count, slot) - parts.slots);
  while (true) {
    if (pos == count || parts.slots[pos] != slot) return {false, slot, pos};
    if (keysEqual(keyOf(parts.texts, parts.entries[pos]), key)) return {true, slot, pos};
    slot = (slot + 1) & m;
    pos = slot == 0 ? 0 : pos + 1;
  }
}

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
  StringTableValue operator[](std::string_view key) const { return get()->get(key); }
};

StringTable newStringTable(StringTableMode mode = StringTableMode::caseSensitive);
// A new table with room for expectedKeys keys in its own block: a creator that knows how
// many keys it will store saves the growth steps. The capacity changes nothing else.
StringTable newStringTable(StringTableMode mode, size_t expectedKeys);
// The same with the table's own block taken from arena (see tree/nodearena.h).
StringTable newStringTableIn(NodeArena& arena, StringTableMode mode, size_t expectedKeys);
// A table of the pairs, stored with put in their order, in one block from arena that holds
// the head, the entries and the texts, as the reader makes the tables of its elements.
StringTable newStringTableIn(NodeArena& arena, StringTableMode mode, const StringTablePairs& pairs);
// A new table, then each pair stored with put, in list order.
StringTable newStringTable(
    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs,
    StringTableMode mode);

bool hasKey(const StringTable& t, std::string_view key);
// `[]`: the stored value by reference; KeyError "key not found: <key>".
StringTableValue get(const StringTable& t, std::string_view key, CallSite site = {});
// `[]=`.
void put(const StringTable& t, std::string_view key, std::string_view value, CallSite site = {});
// The number of keys stored (the table's counter).
int64_t len(const StringTable& t);

}  // namespace pagelinks
