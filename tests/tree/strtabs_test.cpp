#include "tree/strtabs.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"
#include "tree/hashes.h"
#include "tree/nodearena.h"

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

std::vector<StringTableEntry> entriesInOrder(const StringTable& t) {
  return std::vector<StringTableEntry>(t->begin(), t->end());
}

std::vector<std::string> keysInOrder(const StringTable& t) {
  std::vector<std::string> keys;
  for (const StringTableEntry& e : *t) keys.emplace_back(e.key);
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
  const std::vector<StringTableEntry> entries = entriesInOrder(t);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].slot, 46u);
  EXPECT_EQ(entries[1].slot, 47u);
}

TEST(StringTableTest, ProbingWrapsFromLastSlotToFirst) {
  std::vector<std::string> last = keysWithHomeSlot(63, 3);
  std::vector<std::string> first = keysWithHomeSlot(0, 1);
  StringTable t = newStringTable(StringTableMode::caseSensitive);
  for (const std::string& k : last) put(t, k, k);
  put(t, first[0], "zero");
  const std::vector<StringTableEntry> entries = entriesInOrder(t);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].slot, 0u);
  EXPECT_EQ(entries[0].key, last[1]);
  EXPECT_EQ(entries[1].key, last[2]);
  EXPECT_EQ(entries[2].slot, 2u);
  EXPECT_EQ(entries[2].key, first[0]);
  EXPECT_EQ(entries[3].slot, 63u);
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
  EXPECT_EQ(entriesInOrder(t).at(0).slot, 33u);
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

// Values replaced by shorter, longer, empty and long ones, and texts taken from the table
// itself: every other pair keeps its text whether the texts stay or move to a new block.
TEST(StringTableTest, ReplacedValuesLeaveTheOtherPairsAlone) {
  const std::string longText(300, 'L');
  struct Step {
    const char* key;
    std::string value;  // "=<key>" copies the value stored for key, "~<key>" its tail
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"shorter then longer", {{"a", "hello"}, {"b", "x"}, {"a", "hi"}, {"a", "hello world"}}},
      {"emptied and refilled", {{"a", "v"}, {"b", "w"}, {"a", ""}, {"b", ""}, {"a", "again"}}},
      {"long values move the texts",
       {{"a", "1"}, {"b", longText}, {"c", "3"}, {"b", "short"}, {"a", longText + "!"}}},
      {"a value copied from another key",
       {{"a", "first"}, {"b", longText}, {"a", "=b"}, {"c", "=a"}}},
      {"a value copied from its own tail", {{"a", longText + "tail"}, {"a", "~a"}, {"b", "~a"}}},
  };
  for (const Case& c : cases) {
    StringTable t = newStringTable(StringTableMode::caseSensitive);
    std::vector<std::pair<std::string, std::string>> expected;
    for (const Step& step : c.steps) {
      std::string value = step.value;
      if (!value.empty() && (value[0] == '=' || value[0] == '~')) {
        const std::string_view from = t[value.substr(1)].view();
        const std::string_view view = value[0] == '=' ? from : from.substr(from.size() / 2);
        value = std::string(view);
        put(t, step.key, view);  // the view points into the table's own texts
      } else {
        put(t, step.key, value);
      }
      bool replaced = false;
      for (auto& [k, v] : expected) {
        if (k == step.key) v = value, replaced = true;
      }
      if (!replaced) expected.emplace_back(step.key, value);
      for (const auto& [k, v] : expected) {
        ASSERT_EQ(t[k], v) << c.name << ": key " << k << " after storing " << step.key;
      }
    }
    EXPECT_EQ(len(t), static_cast<int64_t>(expected.size())) << c.name;
  }
}

// A new key taken from the table's own texts, stored by the put that both moves the texts
// to a larger block and doubles the slots: the slot for it is looked for after the old
// texts are gone, among keys of its own length, so it must be read from its new place.
TEST(StringTableTest, NewKeyFromOwnTextsWhileTextsMoveAndSlotsGrow) {
  const std::string longValue(4096, 'v');
  int crowded = 0;
  for (int candidate = 0; candidate < 100; ++candidate) {
    // Every key three bytes long, so that any occupied slot on the probe compares texts.
    std::vector<std::string> keys;
    for (int i = 0; i < 43; ++i) keys.push_back(numbered(i < 10 ? "k0" : "k", i));
    const std::string alias = numbered(candidate < 10 ? "z0" : "z", candidate);
    const uint64_t home = static_cast<uint64_t>(hash(alias)) & 127;
    for (const std::string& k : keys) {
      if ((static_cast<uint64_t>(hash(k)) & 127) == home) {
        ++crowded;
        break;
      }
    }
    StringTable t = newStringTable(StringTableMode::caseSensitive);
    put(t, keys[0], alias);
    for (size_t i = 1; i < keys.size(); ++i) put(t, keys[i], "x");
    ASSERT_EQ(t->slotCount(), 64);
    put(t, t[keys[0]].view(), longValue);  // the key is a view into the table's texts
    ASSERT_EQ(t->slotCount(), 128) << alias;
    ASSERT_EQ(len(t), 44) << alias;
    EXPECT_EQ(t[alias], longValue) << alias;
    EXPECT_EQ(t[keys[0]], alias) << alias;
    for (size_t i = 1; i < keys.size(); ++i) ASSERT_EQ(t[keys[i]], "x") << alias << " " << keys[i];
  }
  // Some candidates share a home slot with a stored key, so their probe compares texts.
  EXPECT_GT(crowded, 0);
}

// A table sized exactly for its pairs has no room left, so the next longer text moves the
// texts, and the entries leave the head's block with them. The text stored may be a view
// into the texts that stay behind. Afterwards the table holds and orders what a table
// grown from the smallest capacity holds for the same steps.
TEST(StringTableTest, ExactlySizedTableMovesItsPartsOut) {
  struct Step {
    const char* key;
    const char* from;  // the key whose value is stored, or null for text
    const char* text;
  };
  struct Case {
    const char* name;
    bool gathered;  // made as the reader makes it, else from a list
    std::vector<Step> steps;
  } cases[] = {
      {"new key, value of a stored one", false, {{"c", "b", nullptr}}},
      {"longer value of a stored key", false, {{"a", "b", nullptr}, {"b", nullptr, "x"}}},
      {"new key on a gathered table", true, {{"c", "b", nullptr}, {"d", "c", nullptr}}},
      {"longer value on a gathered table", true, {{"b", nullptr, "a longer value than before"}}},
      {"many keys on a gathered table",
       true,
       {{"k1", "b", nullptr},
        {"k2", "b", nullptr},
        {"k3", "a", nullptr},
        {"k4", "b", nullptr},
        {"k5", "b", nullptr},
        {"k6", "a", nullptr}}},
  };
  for (const Case& c : cases) {
    NodeArena arena;
    StringTablePairs pairs;
    pairs.add("a", "x");
    pairs.add("b", "keep this value");
    StringTable t = c.gathered ? newStringTableIn(arena, StringTableMode::caseSensitive, pairs)
                               : newStringTable({{"a", "x"}, {"b", "keep this value"}},
                                                StringTableMode::caseSensitive);
    StringTable plain = newStringTable(StringTableMode::caseSensitive);
    put(plain, "a", "x");
    put(plain, "b", "keep this value");
    for (const Step& step : c.steps) {
      const std::string value = step.from != nullptr ? std::string(t[step.from].view()) : step.text;
      if (step.from != nullptr) {
        put(t, step.key, t[step.from].view());
      } else {
        put(t, step.key, step.text);
      }
      put(plain, step.key, value);
    }
    const std::vector<StringTableEntry> got = entriesInOrder(t);
    const std::vector<StringTableEntry> want = entriesInOrder(plain);
    ASSERT_EQ(got.size(), want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].key, want[i].key) << c.name << ": entry " << i;
      EXPECT_EQ(got[i].value, want[i].value) << c.name << ": entry " << i;
      EXPECT_EQ(got[i].slot, want[i].slot) << c.name << ": entry " << i;
    }
  }
}

TEST(StringTableTest, ValueByReferenceAssignsAndAppends) {
  StringTable t = newStringTable({{"a", "x"}, {"b", "keep"}}, StringTableMode::caseSensitive);
  StringTableValue a = get(t, "a");
  a = "a value longer than the room the table was made with";
  a += "!";
  EXPECT_EQ(t["a"], "a value longer than the room the table was made with!");
  a = "y";
  EXPECT_EQ(t["a"], "y");
  EXPECT_EQ(t["b"], "keep");
  std::ostringstream printed;
  printed << t["b"];
  EXPECT_EQ(printed.str(), "keep");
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
  int64_t counter() const { return counter_; }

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
      if (mode_ != StringTableMode::caseSensitive) c = lowerAscii(c);
      out += c;
    }
    return out;
  }

  StringTableMode mode_;
  std::vector<Slot> slots_;
  int64_t counter_ = 0;
};

// Walks both tables side by side without copying them: the property test runs this after
// nearly every step, also on tables of thousands of keys.
std::string describeMismatch(const StringTable& compact, const LiteralTable& literal) {
  std::ostringstream out;
  if (compact->slotCount() != static_cast<int64_t>(literal.slots().size())) {
    out << "slot count " << compact->slotCount() << " vs " << literal.slots().size();
    return out.str();
  }
  if (len(compact) != literal.counter()) return "counter differs";
  StringTableObj::const_iterator got = compact->begin();
  size_t i = 0;
  for (uint64_t slot = 0; slot < literal.slots().size(); ++slot) {
    const LiteralTable::Slot& s = literal.slots()[slot];
    if (!s.occupied) continue;
    if (got == compact->end()) return "fewer entries";
    if (got->slot != slot || got->key != s.key || got->value != s.value) {
      out << "entry " << i << ": slot " << got->slot << " key \"" << got->key << "\" vs slot "
          << slot << " key \"" << s.key << "\"";
      return out.str();
    }
    ++got;
    ++i;
  }
  if (got != compact->end()) return "more entries";
  return {};
}

// How a table under test is made: as newStringTable(mode) does, or with capacity for a number
// of keys as the HTML reader makes it, exactly right, too little or too much.
enum class Capacity { none, exact, half, compactMost, pastCompact, doubled };

// The capacity asked for at creation; 0 for newStringTable(mode).
size_t capacityFor(Capacity capacity, size_t keys) {
  switch (capacity) {
    case Capacity::none:
      return 0;
    case Capacity::exact:
      return keys;
    case Capacity::half:
      return keys / 2;
    case Capacity::compactMost:
      return StringTableObj::kCompactKeys;
    case Capacity::pastCompact:
      return StringTableObj::kCompactKeys + 1;
    case Capacity::doubled:
      return 2 * keys;
  }
  return 0;
}

StringTable newTableWithCapacity(StringTableMode mode, Capacity capacity, size_t keys) {
  if (capacity == Capacity::none) return newStringTable(mode);
  return newStringTable(mode, capacityFor(capacity, keys));
}

// One table: its mode, how many distinct keys it ends with, and the capacity it is made with.
using TableShape = std::tuple<StringTableMode, size_t, Capacity>;

class CompactTableProperty : public testing::TestWithParam<TableShape> {};

std::string shapeName(const testing::TestParamInfo<TableShape>& info) {
  const auto [mode, distinct, capacity] = info.param;
  const char* const modeNames[] = {"caseSensitive", "caseInsensitive", "styleInsensitive"};
  const char* const capacityNames[] = {"noCapacity",          "exactCapacity",
                                       "halfCapacity",        "compactMostCapacity",
                                       "pastCompactCapacity", "doubledCapacity"};
  std::string name(modeNames[static_cast<size_t>(mode)]);
  name += "_";
  name += std::to_string(distinct);
  name += "keys_";
  name += capacityNames[static_cast<size_t>(capacity)];
  return name;
}

TEST_P(CompactTableProperty, MatchesLiteralSlots) {
  const auto [mode, distinct, capacity] = GetParam();
  // Each table draws its own keys, so that any one of them can be run and rerun alone.
  std::seed_seq seed{size_t{20261222}, static_cast<size_t>(mode), distinct,
                     static_cast<size_t>(capacity)};
  std::mt19937 rng(seed);
  // A small alphabet with case and underscores makes equal-under-mode keys and shared
  // home slots common; the short lengths make repeated keys common.
  const std::string alphabet = "abAB_x";
  // Enough letters that a table of thousands of keys can be filled in every mode.
  const size_t maxLength = distinct > 200 ? 14 : 8;
  StringTable compact = newTableWithCapacity(mode, capacity, distinct);
  LiteralTable literal(mode);
  std::vector<std::string> stored;
  int64_t slots = compact->slotCount();
  const int limit = static_cast<int>(distinct) * 3 + 5000;
  for (int op = 0; len(compact) < static_cast<int64_t>(distinct) && op < limit; ++op) {
    std::string key;
    if (!stored.empty() && rng() % 5 == 0) {
      key = stored[rng() % stored.size()];
    } else {
      const size_t length = rng() % maxLength;
      for (size_t i = 0; i < length; ++i) key += alphabet[rng() % alphabet.size()];
    }
    const std::string value = std::to_string(op);
    put(compact, key, value);
    literal.put(key, value);
    stored.push_back(key);
    ASSERT_EQ(compact[key], value) << "op " << op << " key " << key;
    // The whole table after every step of a small table and after every growth step of a
    // large one; in between, now and then.
    const bool grew = compact->slotCount() != slots;
    slots = compact->slotCount();
    if (len(compact) <= 200 || grew || op % 499 == 0) {
      const std::string mismatch = describeMismatch(compact, literal);
      ASSERT_EQ(mismatch, "") << "op " << op << " key \"" << key << "\"";
    }
  }
  ASSERT_EQ(len(compact), static_cast<int64_t>(distinct));
  ASSERT_EQ(describeMismatch(compact, literal), "");
  // A table made for more than the compact form holds is indexed from the start.
  const size_t most = StringTableObj::kCompactKeys;
  EXPECT_EQ(compact->indexed(), distinct > most || capacityFor(capacity, distinct) > most);
  // Lookups agree for stored keys and for fresh ones.
  for (int probe = 0; probe < 200; ++probe) {
    std::string key;
    const size_t length = rng() % 9;
    for (size_t i = 0; i < length; ++i) key += alphabet[rng() % alphabet.size()];
    const LiteralTable::Slot* s = literal.find(key);
    ASSERT_EQ(hasKey(compact, key), s != nullptr) << "key " << key;
    if (s != nullptr) {
      EXPECT_EQ(compact[key], s->value);
    }
    // find, whose short path is in the header, gives the same value as get.
    const std::optional<std::string_view> found = compact->find(key);
    ASSERT_EQ(found.has_value(), s != nullptr) << "key " << key;
    if (found) {
      EXPECT_EQ(*found, s->value) << "key " << key;
    }
  }
}

// Around the change of form (16, 17), the growth steps (44, 87, 171) and tables of
// thousands of keys, through several growth steps each.
INSTANTIATE_TEST_SUITE_P(
    StringTablePropertyTest, CompactTableProperty,
    testing::Combine(testing::Values(StringTableMode::caseSensitive,
                                     StringTableMode::caseInsensitive,
                                     StringTableMode::styleInsensitive),
                     testing::Values(size_t{5}, size_t{16}, size_t{17}, size_t{43}, size_t{44},
                                     size_t{60}, size_t{86}, size_t{87}, size_t{120}, size_t{171},
                                     size_t{200}, size_t{1000}, size_t{3000}, size_t{6000}),
                     testing::Values(Capacity::none, Capacity::exact, Capacity::half,
                                     Capacity::compactMost, Capacity::pastCompact,
                                     Capacity::doubled)),
    shapeName);

// The change to the indexed form keeps every pair on its slot, also pairs that probing
// carried from the last slot round to the first ones; re-placing them by their home slot
// would put them back at the end.
TEST(StringTablePropertyTest, ChangeOfFormKeepsWrappedPairs) {
  struct Case {
    const char* name;
    Capacity capacity;
  } cases[] = {
      {"grown from one", Capacity::none},
      {"made for sixteen", Capacity::compactMost},
  };
  for (const Case& c : cases) {
    StringTable t = newTableWithCapacity(StringTableMode::caseSensitive, c.capacity, 0);
    LiteralTable literal(StringTableMode::caseSensitive);
    std::vector<std::string> keys = keysWithHomeSlot(63, 3);
    for (const std::string& k : keysWithHomeSlot(0, 2)) keys.push_back(k);
    for (int i = 0; keys.size() < StringTableObj::kCompactKeys + 2; ++i) {
      keys.push_back(numbered("other", i));
    }
    for (const std::string& k : keys) {
      put(t, k, valueFor(k));
      literal.put(k, valueFor(k));
      ASSERT_EQ(describeMismatch(t, literal), "") << c.name << ": after " << k;
    }
    EXPECT_TRUE(t->indexed()) << c.name;
    const std::vector<StringTableEntry> entries = entriesInOrder(t);
    EXPECT_EQ(entries.at(0).key, keys[1]) << c.name;
    EXPECT_EQ(entries.at(1).key, keys[2]) << c.name;
    for (const std::string& k : keys) EXPECT_EQ(t[k], valueFor(k)) << c.name << ": " << k;
  }
}

// The reader's tables are made from gathered pairs in one arena block; they must hold and
// order exactly what storing the same pairs one by one into a plain table gives, also for
// repeated names, empty texts, long values and tags of many attributes.
TEST(StringTablePropertyTest, TableFromGatheredPairsMatchesPairByPair) {
  std::mt19937 rng(20261223);
  const StringTableMode modes[] = {StringTableMode::caseSensitive, StringTableMode::caseInsensitive,
                                   StringTableMode::styleInsensitive};
  const size_t counts[] = {0, 1, 2, 4, 16, 17, 30, 43, 44, 100};
  const std::string alphabet = "abAB_x";
  NodeArena arena;
  StringTablePairs pairs;
  for (int round = 0; round < 600; ++round) {
    const StringTableMode mode = modes[static_cast<size_t>(round) % std::size(modes)];
    const size_t count = counts[rng() % std::size(counts)];
    pairs.clear();
    LiteralTable literal(mode);
    StringTable plain = newStringTable(mode);
    for (size_t i = 0; i < count; ++i) {
      std::string key;
      const size_t keyLength = rng() % 5;
      for (size_t j = 0; j < keyLength; ++j) key += alphabet[rng() % alphabet.size()];
      const size_t valueLength = rng() % 8 == 0 ? 200 + rng() % 300 : rng() % 12;
      const std::string value(valueLength, static_cast<char>('0' + rng() % 10));
      pairs.add(key, value);
      literal.put(key, value);
      put(plain, key, value);
    }
    StringTable gathered = newStringTableIn(arena, mode, pairs);
    ASSERT_EQ(describeMismatch(gathered, literal), "") << "round " << round;
    ASSERT_EQ(describeMismatch(plain, literal), "") << "round " << round;
    // Stored into afterwards, its arena blocks are given up for larger ones of the heap.
    if (round % 4 == 0) {
      for (int i = 0; i < 60; ++i) {
        const std::string key = numbered("later", i);
        put(gathered, key, valueFor(key));
        literal.put(key, valueFor(key));
      }
      ASSERT_EQ(describeMismatch(gathered, literal), "") << "round " << round << ", grown";
    }
  }
}

// Gathered pairs that collide, wrap from the last slot to the first and repeat a key
// whose entry sits behind others must end where storing them one by one puts them.
TEST(StringTablePropertyTest, GatheredPairsThatCollideAndWrap) {
  const std::vector<std::string> last = keysWithHomeSlot(63, 3);
  const std::vector<std::string> first = keysWithHomeSlot(0, 2);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> pairs;
  } cases[] = {
      {"wrapping", {{last[0], "1"}, {last[1], "2"}, {last[2], "3"}, {first[0], "4"}}},
      {"first slot taken before the wrap",
       {{first[0], "1"}, {last[0], "2"}, {last[1], "3"}, {first[1], "4"}}},
      {"repeated behind wrapped",
       {{last[0], "1"}, {last[1], "2"}, {first[0], "3"}, {last[1], "a longer value"}}},
      {"repeated shorter", {{last[0], "long value"}, {last[0], ""}, {first[1], "x"}}},
      {"empty key repeated", {{"", "v"}, {last[2], "w"}, {"", ""}, {"", "again"}}},
  };
  NodeArena arena;
  StringTablePairs pairs;
  for (const Case& c : cases) {
    pairs.clear();
    LiteralTable literal(StringTableMode::caseSensitive);
    for (const auto& [key, value] : c.pairs) {
      pairs.add(key, value);
      literal.put(key, value);
    }
    StringTable gathered = newStringTableIn(arena, StringTableMode::caseSensitive, pairs);
    EXPECT_EQ(describeMismatch(gathered, literal), "") << c.name;
    // Storing into the table afterwards works on the texts it was made with.
    put(gathered, c.pairs[0].first, "replaced");
    literal.put(c.pairs[0].first, "replaced");
    put(gathered, "later", "added");
    literal.put("later", "added");
    EXPECT_EQ(describeMismatch(gathered, literal), "") << c.name << ", stored into";
  }
}

// A tag of more attributes than the compact form holds gets its indexed table in one go up
// to the last key before the slots grow; from there on the pairs are stored one by one.
// Either way the table is the one storing them gives, repeated names included.
TEST(StringTablePropertyTest, GatheredPairsOfManyDistinctKeys) {
  NodeArena arena;
  StringTablePairs pairs;
  for (const size_t count : {size_t{17}, size_t{42}, size_t{43}, size_t{44}, size_t{45}}) {
    for (const bool repeated : {false, true}) {
      pairs.clear();
      LiteralTable literal(StringTableMode::caseSensitive);
      for (size_t i = 0; i < count; ++i) {
        const std::string key = numbered("data-k", static_cast<int64_t>(i));
        pairs.add(key, valueFor(key));
        literal.put(key, valueFor(key));
      }
      if (repeated) {
        pairs.add("data-k3", "again, longer than before");
        literal.put("data-k3", "again, longer than before");
      }
      StringTable gathered = newStringTableIn(arena, StringTableMode::caseSensitive, pairs);
      EXPECT_EQ(describeMismatch(gathered, literal), "") << count << " keys";
      EXPECT_TRUE(gathered->indexed()) << count << " keys";
      put(gathered, "later", "added");
      literal.put("later", "added");
      EXPECT_EQ(describeMismatch(gathered, literal), "") << count << " keys, stored into";
    }
  }
}

// The reader's tables of a single pair are held in the one-pair form: read in place, and
// changed through a compact table they forward to from the first get or put on. Every
// step must leave the table as storing into a plain table leaves it, also when the text
// stored is a view of the pair that forwarding writes over, and the table must stay
// readable after its arena has gone.
TEST(StringTablePropertyTest, OnePairTableReadsAndChangesAsAPlainOne) {
  const std::string longestKey(255, 'k');
  const std::string longestValue(65535, 'v');
  struct Pair {
    std::string key;
    std::string value;
    bool onePair;  // the form the reader gives it
  };
  const Pair pairs[] = {
      {"href", "/docs/section0/page0.html", true},
      {"a", "", true},  // texts shorter than the forwarding pointer
      {"", "x", true},
      {longestKey, longestValue, true},
      {longestKey + "k", "x", false},
      {"class", longestValue + "v", false},
  };
  enum class Op {
    readOnly,
    sameKeyShorter,
    sameKeyLonger,
    valueOfItself,
    keyOfItself,
    byReference,
    appended,
    grownIndexed
  };
  const Op ops[] = {Op::readOnly,    Op::sameKeyShorter, Op::sameKeyLonger, Op::valueOfItself,
                    Op::keyOfItself, Op::byReference,    Op::appended,      Op::grownIndexed};
  for (const Pair& pair : pairs) {
    for (const Op op : ops) {
      const std::string name =
          pair.key.substr(0, 8) + " / op " + std::to_string(static_cast<int>(op));
      auto arena = std::make_unique<NodeArena>();
      StringTablePairs gathered;
      gathered.add(pair.key, pair.value);
      StringTable t = newStringTableIn(*arena, StringTableMode::caseSensitive, gathered);
      LiteralTable literal(StringTableMode::caseSensitive);
      literal.put(pair.key, pair.value);
      ASSERT_EQ(t->onePair(), pair.onePair) << name;
      ASSERT_EQ(describeMismatch(t, literal), "") << name;
      EXPECT_EQ(t->find(pair.key), std::optional<std::string_view>(pair.value)) << name;
      EXPECT_FALSE(t->find(pair.key + "x").has_value()) << name;
      EXPECT_FALSE(t->indexed()) << name;
      switch (op) {
        case Op::readOnly:
          break;
        case Op::sameKeyShorter:
          put(t, pair.key, "s");
          literal.put(pair.key, "s");
          break;
        case Op::sameKeyLonger:
          put(t, pair.key, pair.value + " and more");
          literal.put(pair.key, pair.value + " and more");
          break;
        case Op::valueOfItself: {
          const std::string_view own = t->begin()->value;
          literal.put("copy", std::string(own));
          put(t, "copy", own);
          break;
        }
        case Op::keyOfItself: {
          const StringTableEntry own = *t->begin();
          literal.put(std::string(own.key), std::string(own.key));
          put(t, own.key, own.key);
          break;
        }
        case Op::byReference:
          get(t, t->begin()->key) = "assigned";
          literal.put(pair.key, "assigned");
          break;
        case Op::appended:
          get(t, pair.key) += "+";
          literal.put(pair.key, pair.value + "+");
          break;
        case Op::grownIndexed:
          for (int i = 0; i < 60; ++i) {
            const std::string key = numbered("later", i);
            put(t, key, valueFor(key));
            literal.put(key, valueFor(key));
          }
          EXPECT_TRUE(t->indexed()) << name;
          break;
      }
      EXPECT_EQ(t->onePair(), pair.onePair && op == Op::readOnly) << name;
      EXPECT_EQ(describeMismatch(t, literal), "") << name;
      // The table holds its chunk; the arena itself may go first.
      arena.reset();
      EXPECT_EQ(describeMismatch(t, literal), "") << name << ", arena gone";
      EXPECT_THROW(get(t, "missing"), KeyError) << name;
    }
  }
}

}  // namespace
}  // namespace pagelinks
