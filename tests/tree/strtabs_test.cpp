#include "tree/strtabs.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/report.h"
#include "tree/hashes.h"

namespace pagelinks {
namespace {

// prefix followed by n. (Built by appending: GCC 12 at -O3 misreports "literal" + string.)
std::string numbered(std::string_view prefix, int64_t n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

std::string valueFor(const std::string& key) {
  std::string s("v-");
  s += key;
  return s;
}

std::vector<std::string> keysInOrder(const StringTable& t) {
  std::vector<std::string> keys;
  for (const StringTableEntry& e : *t) keys.push_back(e.key);
  return keys;
}

// Keys "k0", "k1", ... whose home slot in a table of 2^bits slots is slot.
std::vector<std::string> keysWithHomeSlot(uint64_t slot, size_t count, int bits = 6) {
  std::vector<std::string> keys;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  for (int i = 0; keys.size() < count; ++i) {
    std::string k = numbered("k", i);
    if ((static_cast<uint64_t>(hash(k)) & mask) == slot) keys.push_back(k);
  }
  return keys;
}

TEST(StringTableTest, NewTableIsEmpty) {
  StringTable t = newStringTable(StringTableMode::caseSensitive);
  EXPECT_EQ(len(t), 0);
  EXPECT_EQ(t->slotCount(), 64);
  EXPECT_TRUE(keysInOrder(t).empty());
  EXPECT_FALSE(hasKey(t, ""));
  EXPECT_FALSE(hasKey(t, "href"));
}

TEST(StringTableTest, IterationFollowsSlotsNotInsertion) {
  struct Case {
    const char* name;
    std::vector<std::string> stored;
    std::vector<std::string> iterated;
  } cases[] = {
      {"href class id", {"href", "class", "id"}, {"class", "id", "href"}},
      {"value after href", {"href", "value"}, {"href", "value"}},
      {"value before href", {"value", "href"}, {"value", "href"}},
      {"src alt", {"alt", "src"}, {"src", "alt"}},
      {"empty key probes from 0", {"x", "", "src"}, {"", "src", "x"}},
  };
  for (const Case& c : cases) {
    StringTable t = newStringTable(StringTableMode::caseSensitive);
    for (const std::string& k : c.stored) put(t, k, valueFor(k));
    EXPECT_EQ(keysInOrder(t), c.iterated) << c.name;
    for (const std::string& k : c.stored) EXPECT_EQ(t[k], valueFor(k)) << c.name << ": " << k;
  }
}

TEST(StringTableTest, CollidingKeysTakeTheNextSlot) {
  StringTable t = newStringTable(StringTableMode::caseSensitive);
  put(t, "href", "/a");
  put(t, "value", "v");
  ASSERT_EQ(t->entries().size(), 2u);
  EXPECT_EQ(t->entries()[0].slot, 46u);
  EXPECT_EQ(t->entries()[1].slot, 47u);
}

TEST(StringTableTest, ProbingWrapsFromLastSlotToFirst) {
  std::vector<std::string> last = keysWithHomeSlot(63, 3);
  std::vector<std::string> first = keysWithHomeSlot(0, 1);
  StringTable t = newStringTable(StringTableMode::caseSensitive);
  for (const std::string& k : last) put(t, k, k);
  put(t, first[0], "zero");
  ASSERT_EQ(t->entries().size(), 4u);
  EXPECT_EQ(t->entries()[0].slot, 0u);
  EXPECT_EQ(t->entries()[0].key, last[1]);
  EXPECT_EQ(t->entries()[1].key, last[2]);
  EXPECT_EQ(t->entries()[2].slot, 2u);
  EXPECT_EQ(t->entries()[2].key, first[0]);
  EXPECT_EQ(t->entries()[3].slot, 63u);
  for (const std::string& k : last) EXPECT_EQ(t[k], k);
  EXPECT_EQ(t[first[0]], "zero");
  // A missing key whose home is 63 walks 63, 0, 1, 2 and stops at the free slot 3.
  EXPECT_FALSE(hasKey(t, keysWithHomeSlot(63, 4)[3]));
}

TEST(StringTableTest, StoringAgainReplacesTheValue) {
  StringTable t = newStringTable(StringTableMode::caseSensitive);
  put(t, "id", "1");
  put(t, "id", "2");
  EXPECT_EQ(len(t), 1);
  EXPECT_EQ(t->entries()[0].slot, 33u);
  EXPECT_EQ(t["id"], "2");
}

TEST(StringTableTest, ModesCompareAndKeepTheFirstSpelling) {
  StringTable sensitive = newStringTable(StringTableMode::caseSensitive);
  put(sensitive, "HREF", "1");
  put(sensitive, "href", "2");
  EXPECT_EQ(len(sensitive), 2);

  StringTable insensitive = newStringTable(StringTableMode::caseInsensitive);
  put(insensitive, "Href", "1");
  put(insensitive, "href", "2");
  EXPECT_EQ(len(insensitive), 1);
  EXPECT_EQ(keysInOrder(insensitive), std::vector<std::string>{"Href"});
  EXPECT_EQ(insensitive["HREF"], "2");
  EXPECT_FALSE(hasKey(insensitive, "h_ref"));

  StringTable style = newStringTable(StringTableMode::styleInsensitive);
  put(style, "Content_Type", "1");
  put(style, "contenttype", "2");
  put(style, "__CONTENT_TYPE__", "3");
  EXPECT_EQ(len(style), 1);
  EXPECT_EQ(keysInOrder(style), std::vector<std::string>{"Content_Type"});
  EXPECT_EQ(style["content_type"], "3");
  EXPECT_FALSE(hasKey(style, "content-type"));
}

TEST(StringTableTest, ValueByReferenceCanBeChanged) {
  StringTable t = newStringTable({{"a", "x"}}, StringTableMode::caseSensitive);
  get(t, "a") += "y";
  EXPECT_EQ(t["a"], "xy");
}

TEST(StringTableTest, MissingKeyRaisesKeyError) {
  StringTable t = newStringTable(StringTableMode::caseSensitive);
  try {
    (void)t["x"];
    FAIL() << "no error";
  } catch (const Error& err) {
    EXPECT_EQ(err.kind(), "KeyError");
    EXPECT_EQ(err.message(), "key not found: x");
  }
}

TEST(StringTableTest, GrowsAtTheFortyFourthKey) {
  StringTable t = newStringTable(StringTableMode::caseSensitive);
  std::vector<std::string> keys;
  for (int i = 0; i < 44; ++i) keys.push_back(numbered("key", i));
  for (int i = 0; i < 43; ++i) put(t, keys[static_cast<size_t>(i)], std::to_string(i));
  EXPECT_EQ(t->slotCount(), 64);
  put(t, keys[43], "43");
  EXPECT_EQ(t->slotCount(), 128);
  EXPECT_EQ(len(t), 44);
  for (int i = 0; i < 44; ++i) EXPECT_EQ(t[keys[static_cast<size_t>(i)]], std::to_string(i));
  for (int i = 44; i < 87; ++i) put(t, numbered("key", i), "");
  EXPECT_EQ(t->slotCount(), 256);
}

// ---------------------------------------------------------------------------------------
// The compact table against a literal table of slots, operation by operation.

class LiteralTable {
 public:
  struct Slot {
    std::string key, value;
    bool occupied = false;
  };

  explicit LiteralTable(StringTableMode mode) : mode_(mode), slots_(64) {}

  void put(const std::string& key, const std::string& value) {
    if (Slot* s = find(key)) {
      s->value = value;
      return;
    }
    const auto length = static_cast<int64_t>(slots_.size());
    if (2 * length < 3 * counter_ || length - counter_ < 4) {
      std::vector<Slot> old = std::move(slots_);
      slots_.assign(old.size() * 2, Slot{});
      for (const Slot& s : old) {
        if (s.occupied) place(s.key, s.value);
      }
    }
    place(key, value);
    ++counter_;
  }

  Slot* find(std::string_view key) {
    const uint64_t mask = slots_.size() - 1;
    uint64_t i = home(key) & mask;
    while (slots_[i].occupied) {
      if (equal(slots_[i].key, key)) return &slots_[i];
      i = (i + 1) & mask;
    }
    return nullptr;
  }

  const std::vector<Slot>& slots() const { return slots_; }

 private:
  void place(const std::string& key, const std::string& value) {
    const uint64_t mask = slots_.size() - 1;
    uint64_t i = home(key) & mask;
    while (slots_[i].occupied) i = (i + 1) & mask;
    slots_[i] = Slot{key, value, true};
  }

  uint64_t home(std::string_view key) const {
    switch (mode_) {
      case StringTableMode::caseSensitive:
        return static_cast<uint64_t>(hash(key));
      case StringTableMode::caseInsensitive:
        return static_cast<uint64_t>(hashIgnoreCase(key));
      case StringTableMode::styleInsensitive:
        return static_cast<uint64_t>(hashIgnoreStyle(key));
    }
    return 0;
  }

  bool equal(std::string_view a, std::string_view b) const { return canonical(a) == canonical(b); }

  std::string canonical(std::string_view s) const {
    std::string out;
    for (char c : s) {
      if (mode_ == StringTableMode::styleInsensitive && c == '_') continue;
      if (mode_ != StringTableMode::caseSensitive && c >= 'A' && c <= 'Z') c += 'a' - 'A';
      out += c;
    }
    return out;
  }

  StringTableMode mode_;
  std::vector<Slot> slots_;
  int64_t counter_ = 0;
};

std::string describeMismatch(const StringTable& compact, const LiteralTable& literal) {
  std::vector<StringTableEntry> expected;
  for (size_t i = 0; i < literal.slots().size(); ++i) {
    const LiteralTable::Slot& s = literal.slots()[i];
    if (s.occupied) expected.push_back(StringTableEntry{s.key, s.value, i});
  }
  std::ostringstream out;
  if (compact->slotCount() != static_cast<int64_t>(literal.slots().size())) {
    out << "slot count " << compact->slotCount() << " vs " << literal.slots().size();
    return out.str();
  }
  std::span<const StringTableEntry> got = compact->entries();
  if (got.size() != expected.size()) return "size differs";
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].slot != expected[i].slot || got[i].key != expected[i].key ||
        got[i].value != expected[i].value) {
      out << "entry " << i << ": slot " << got[i].slot << " key \"" << got[i].key << "\" vs slot "
          << expected[i].slot << " key \"" << expected[i].key << "\"";
      return out.str();
    }
  }
  return {};
}

TEST(StringTablePropertyTest, CompactTableMatchesLiteralSlots) {
  std::mt19937 rng(20261222);
  const StringTableMode modes[] = {StringTableMode::caseSensitive, StringTableMode::caseInsensitive,
                                   StringTableMode::styleInsensitive};
  const size_t sizes[] = {5, 43, 44, 60, 86, 87, 120, 200};
  // A small alphabet with case and underscores makes equal-under-mode keys and shared
  // home slots common; the short lengths make repeated keys common.
  const std::string alphabet = "abAB_x";
  for (int round = 0; round < 60; ++round) {
    const StringTableMode mode = modes[round % 3];
    const size_t distinct = sizes[static_cast<size_t>(round / 3) % std::size(sizes)];
    StringTable compact = newStringTable(mode);
    LiteralTable literal(mode);
    std::vector<std::string> stored;
    for (int op = 0; len(compact) < static_cast<int64_t>(distinct) && op < 5000; ++op) {
      std::string key;
      if (!stored.empty() && rng() % 5 == 0) {
        key = stored[rng() % stored.size()];
      } else {
        const size_t length = rng() % 8;
        for (size_t i = 0; i < length; ++i) key += alphabet[rng() % alphabet.size()];
      }
      const std::string value = std::to_string(op);
      put(compact, key, value);
      literal.put(key, value);
      stored.push_back(key);
      const std::string mismatch = describeMismatch(compact, literal);
      ASSERT_EQ(mismatch, "") << "round " << round << " op " << op << " key \"" << key << "\"";
    }
    // Lookups agree for stored keys and for fresh ones.
    for (int probe = 0; probe < 200; ++probe) {
      std::string key;
      const size_t length = rng() % 9;
      for (size_t i = 0; i < length; ++i) key += alphabet[rng() % alphabet.size()];
      const LiteralTable::Slot* s = literal.find(key);
      ASSERT_EQ(hasKey(compact, key), s != nullptr) << "round " << round << " key " << key;
      if (s != nullptr) {
        EXPECT_EQ(compact[key], s->value);
      }
    }
  }
}

}  // namespace
}  // namespace pagelinks
