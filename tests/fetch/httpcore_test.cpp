/*
 * Checks HttpHeaders, a table from names to ordered lists of values in which names match whatever
 * their case. Names are brought to one form when stored and again when looked up, lower case by
 * default or title case on request. The tests cover how add, put and del change a list, and what
 * lookups give for a missing name.
 */
#include "fetch/httpcore.h"

#include <gtest/gtest.h>

#include <map>

#include "fetch_test_util.h"

namespace pagelinks {
namespace {

using testing::raisesError;

TEST(HttpHeaders, AddKeepsEveryValueUnderOneLowerCaseName) {
  HttpHeaders h;
  h.add("Set-Cookie", "a");
  h.add("set-cookie", "b");
  EXPECT_EQ(h.len(), 1u);
  EXPECT_EQ(h["SET-COOKIE"], (HeaderValues{"a", "b"}));
  // As a string, a list of values reads as its first one.
  EXPECT_EQ(toString(h["set-cookie"]), "a");
  std::vector<std::pair<std::string, std::string>> pairs;
  // The pairs come one per value, in the order added, each under the stored form of the name.
  h.forEachPair([&](const std::string& n, const std::string& v) { pairs.emplace_back(n, v); });
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"set-cookie", "a"},
                                                                     {"set-cookie", "b"}}));
}

TEST(HttpHeaders, PutReplacesAllValues) {
  HttpHeaders h;
  h.put("User-Agent", "x");
  EXPECT_TRUE(h.hasKey("USER-AGENT"));
  EXPECT_EQ(h.begin()->first, "user-agent");
  h.add("Accept", "1");
  h.add("Accept", "2");
  h.put("accept", "3");
  EXPECT_EQ(h["Accept"], HeaderValues{"3"});
  h.put("Accept", HeaderValues{"4", "5"});
  EXPECT_EQ(h["Accept"], (HeaderValues{"4", "5"}));
  // The length counts names and not values: user-agent and accept.
  EXPECT_EQ(h.len(), 2u);
}

TEST(HttpHeaders, DelAndMissingNames) {
  HttpHeaders h;
  // Deleting a name that is not there changes nothing and raises nothing.
  h.del("absent");
  EXPECT_EQ(h.len(), 0u);
  h.add("X-A", "1");
  h.del("x-a");
  EXPECT_FALSE(h.hasKey("X-A"));
  EXPECT_EQ(toString(h.getOrDefault("Location")), "");
  EXPECT_EQ(h.getOrDefault("Location", HeaderValues{"d"}), HeaderValues{"d"});
  // Unlike getOrDefault, indexing raises on a missing name, and the message shows the normalised
  // form.
  EXPECT_TRUE(
      raisesError([&] { (void)h["Content-TYPE"]; }, "KeyError", "key not found: content-type"));
}

TEST(HttpHeaders, TitleCaseNormalisation) {
  struct Case {
    const char* given;
    const char* stored;
  };
  // The first letter and each letter after a hyphen become capitals and the others small, so
  // "ETAG" turns into "Etag". Empty parts, as in "a--b", are kept.
  const Case cases[] = {{"content-TYPE", "Content-Type"},
                        {"x-forwarded-for", "X-Forwarded-For"},
                        {"ETAG", "Etag"},
                        {"-x", "-X"},
                        {"a--b", "A--B"}};
  for (const Case& c : cases) {
    HttpHeaders h(true);
    h.put(c.given, "v");
    EXPECT_EQ(h.begin()->first, c.stored) << "for " << c.given;
    EXPECT_TRUE(h.hasKey(c.stored)) << "for " << c.given;
  }
}

TEST(HttpHeaders, FirstValueOfAName) {
  HttpHeaders h;
  h.add("Location", "/a");
  h.add("location", "/b");
  h.put("X-Empty", HeaderValues{});
  struct Row {
    const char* name;
    const char* expected;
  };
  // A name with an empty list and an absent name both give the empty string.
  const Row rows[] = {{"LOCATION", "/a"}, {"X-EMPTY", ""}, {"Absent", ""}};
  for (const Row& row : rows) EXPECT_EQ(firstValue(h, row.name), row.expected) << row.name;
}

TEST(HttpHeaders, ManyNames) {
  HttpHeaders h;
  for (int i = 0; i < 1000; ++i) h.add("X-" + std::to_string(i), std::to_string(i));
  EXPECT_EQ(h.len(), 1000u);
  std::map<std::string, std::string> seen;
  // Copying into a map shows losses and repeats: it reaches 1000 keys only if each name came out
  // of the iteration.
  for (const auto& [name, values] : h) seen[name] = values.front();
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(seen["x-999"], "999");
}

}  // namespace
}  // namespace pagelinks
