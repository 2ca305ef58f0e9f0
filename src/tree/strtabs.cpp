#include "tree/strtabs.h"

#include <algorithm>

#include "driver/report.h"
#include "tree/hashes.h"

namespace pagelinks {
namespace {

char lowerAscii(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool equalIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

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
size_t firstAtOrAfter(const std::vector<StringTableEntry>& entries, uint64_t slot) noexcept {
  auto it = std::lower_bound(entries.begin(), entries.end(), slot,
                             [](const StringTableEntry& e, uint64_t s) { return e.slot < s; });
  return static_cast<size_t>(it - entries.begin());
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
      return equalIgnoreCase(a, b);
    case StringTableMode::styleInsensitive:
      return equalIgnoreStyle(a, b);
    case StringTableMode::caseSensitive:
      break;
  }
  return a == b;
}

// Walks the probe sequence from the key's home slot. Entries are sorted by slot, so pos,
// the first entry at or after the probed slot, moves on with it; where the sequence wraps
// from the last slot to slot 0 it continues at the first entry. No entry at pos, or one
// on a later slot, means the probed slot is unoccupied.
int64_t StringTableObj::locate(std::string_view key) const noexcept {
  if (entries_.empty()) return -1;
  const uint64_t m = mask();
  uint64_t slot = hashKey(key) & m;
  size_t pos = firstAtOrAfter(entries_, slot);
  while (true) {
    if (pos == entries_.size()) return -1;
    const StringTableEntry& e = entries_[pos];
    if (e.slot != slot) return -1;
    if (keysEqual(e.key, key)) return static_cast<int64_t>(pos);
    slot = (slot + 1) & m;
    pos = slot == 0 ? 0 : pos + 1;
  }
}

const std::string* StringTableObj::find(std::string_view key) const noexcept {
  int64_t pos = locate(key);
  return pos < 0 ? nullptr : &entries_[static_cast<size_t>(pos)].value;
}

std::string* StringTableObj::find(std::string_view key) noexcept {
  int64_t pos = locate(key);
  return pos < 0 ? nullptr : &entries_[static_cast<size_t>(pos)].value;
}

std::string& StringTableObj::get(std::string_view key) {
  std::string* value = find(key);
  if (value == nullptr) {
    PL_FUNC();
    raise(KeyError("key not found: " + std::string(key)));
  }
  return *value;
}

void StringTableObj::place(std::string&& key, std::string&& value) {
  const uint64_t m = mask();
  uint64_t slot = hashKey(key) & m;
  size_t pos = firstAtOrAfter(entries_, slot);
  while (true) {
    if (pos == entries_.size() || entries_[pos].slot != slot) break;
    slot = (slot + 1) & m;
    pos = slot == 0 ? 0 : pos + 1;
  }
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(pos),
                  StringTableEntry{std::move(key), std::move(value), slot});
}

void StringTableObj::grow() {
  std::vector<StringTableEntry> old = std::move(entries_);
  entries_.clear();
  entries_.reserve(old.size() + 1);
  ++slotBits_;
  // Re-placing in old slot order decides which of two colliding keys comes first.
  for (StringTableEntry& e : old) place(std::move(e.key), std::move(e.value));
}

void StringTableObj::put(std::string key, std::string value) {
  if (std::string* stored = find(key)) {
    *stored = std::move(value);
    return;
  }
  const int64_t length = slotCount();
  const int64_t count = counter();
  if (!(length > count)) {
    PL_FUNC();
    assertionFailed("length > counter", "");
  }
  if (2 * length < 3 * count || length - count < 4) grow();
  place(std::move(key), std::move(value));
}

StringTable newStringTable(StringTableMode mode) { return StringTable(new StringTableObj(mode)); }

StringTable newStringTable(
    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs,
    StringTableMode mode) {
  StringTable t = newStringTable(mode);
  for (const auto& [key, value] : pairs) t->put(std::string(key), std::string(value));
  return t;
}

bool hasKey(const StringTable& t, std::string_view key) { return t->hasKey(key); }

std::string& get(const StringTable& t, std::string_view key) { return t->get(key); }

void put(const StringTable& t, std::string key, std::string value) {
  t->put(std::move(key), std::move(value));
}

int64_t len(const StringTable& t) { return t->counter(); }

}  // namespace pagelinks
