// The header table. See httpcore.h.
#include "fetch/httpcore.h"

#include "base/ascii.h"
#include "base/error.h"
#include "base/trace.h"

namespace pagelinks {

namespace {

// Capacity for the names of a typical response without rehashing.
constexpr size_t kInitialNames = 32;

}  // namespace

HttpHeaders::HttpHeaders(bool titleCase) : titleCase_(titleCase) { table_.reserve(kInitialNames); }

// Every lookup and change passes through here, so names differing only in ASCII case share one
// entry: "content-LENGTH" is keyed as "Content-Length" with titleCase_, else as "content-length".
std::string HttpHeaders::normalize(std::string_view name) const {
  std::string out(name);
  if (!titleCase_) {
    for (char& c : out) c = lowerAscii(c);
    return out;
  }
  bool startOfWord = true;
  for (char& c : out) {
    c = startOfWord ? upperAscii(c) : lowerAscii(c);
    // Only a hyphen starts a new word: "x_foo-bar" becomes "X_foo-Bar".
    startOfWord = c == '-';
  }
  return out;
}

// Drops all earlier values of the name; add keeps them.
void HttpHeaders::put(std::string_view name, std::string value) {
  HeaderValues values;
  values.push_back(std::move(value));
  table_[normalize(name)] = std::move(values);
}

// An empty list still makes hasKey true, though firstValue then gives "".
void HttpHeaders::put(std::string_view name, HeaderValues values) {
  table_[normalize(name)] = std::move(values);
}

void HttpHeaders::add(std::string_view name, std::string value) {
  // A new name starts with an empty list here, so no put is needed first.
  table_[normalize(name)].push_back(std::move(value));
}

void HttpHeaders::del(std::string_view name) { table_.erase(normalize(name)); }

bool HttpHeaders::hasKey(std::string_view name) const {
  return table_.find(normalize(name)) != table_.end();
}

// The reference points into the table, so a later put or del of that name affects it; getOrDefault
// returns a copy instead.
const HeaderValues& HttpHeaders::operator[](std::string_view name) const {
  PL_OP("[]");
  std::string key = normalize(name);
  auto it = table_.find(key);
  if (it == table_.end()) raise(KeyError("key not found: " + key));
  return it->second;
}

HeaderValues HttpHeaders::getOrDefault(std::string_view name,
                                       const HeaderValues& defaultValues) const {
  auto it = table_.find(normalize(name));
  return it == table_.end() ? defaultValues : it->second;
}

HttpHeadersPtr newHttpHeaders(bool titleCase) { return std::make_shared<HttpHeaders>(titleCase); }

std::string toString(const HeaderValues& values) {
  return values.empty() ? std::string() : values.front();
}

// An absent name and an empty first value both give "", which getNewLocation rejects alike.
std::string firstValue(const HttpHeaders& headers, std::string_view name) {
  return toString(headers.getOrDefault(name));
}

}  // namespace pagelinks
