// The header table: HTTP header fields, matched without regard to ASCII letter case,
// each name with one or more values.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pagelinks {

using HeaderValues = std::vector<std::string>;

class HttpHeaders {
 public:
  // titleCase: names are stored as "Content-Type"; otherwise in lower case. The stored
  // form is what goes out on the wire.
  explicit HttpHeaders(bool titleCase = false);

  // []=: the name's values become exactly these.
  void put(std::string_view name, std::string value);
  void put(std::string_view name, HeaderValues values);
  // Appends a value; creates the name when absent.
  void add(std::string_view name, std::string value);
  // Removes the name and its values; nothing happens when it is absent.
  void del(std::string_view name);
  bool hasKey(std::string_view name) const;
  // []: the name's values; KeyError "key not found: " + normalised name when absent.
  const HeaderValues& operator[](std::string_view name) const;
  HeaderValues getOrDefault(std::string_view name,
                            const HeaderValues& defaultValues = HeaderValues{""}) const;
  // The number of distinct names.
  size_t len() const { return table_.size(); }
  bool titleCase() const { return titleCase_; }

  // The stored form of a name.
  std::string normalize(std::string_view name) const;

  // One (name, value) pair per value: names in the table's internal order, each name's
  // values in the order added.
  template <class Fn>
  void forEachPair(Fn&& fn) const {
    for (const auto& [name, values] : table_) {
      for (const std::string& value : values) fn(name, value);
    }
  }

  // Names with their values, in the table's internal order.
  auto begin() const { return table_.begin(); }
  auto end() const { return table_.end(); }

 private:
  std::unordered_map<std::string, HeaderValues> table_;
  bool titleCase_;
};

using HttpHeadersPtr = std::shared_ptr<HttpHeaders>;

HttpHeadersPtr newHttpHeaders(bool titleCase = false);

// The first value, wherever one text is needed from a header ("" for an empty list).
std::string toString(const HeaderValues& values);

// The name's first value; "" when the name is absent or has no values.
std::string firstValue(const HttpHeaders& headers, std::string_view name);

}  // namespace pagelinks
