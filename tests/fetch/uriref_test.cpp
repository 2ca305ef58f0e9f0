/*
 * Checks reference resolution from the outside in: whole references against a base, then the
 * parsing and the dot segment removal that it builds on. Each test walks a table and names the
 * failing input in its message, so one bad row does not hide the others. Plain results are
 * compared through recompose(), and those with credentials, ports or IPv6 hosts through a string
 * of joined fields.
 */
#include "fetch/uriref.h"

#include <gtest/gtest.h>

#include <string>

#include "rfc3986_examples.h"

namespace pagelinks {
namespace {

using testing::recompose;

TEST(ResolveReference, RfcExamples) {
  Uri base = parseUri(testing::kExampleBase);
  for (const testing::ResolutionExample& c : testing::kResolutionExamples) {
    Uri got = resolveReference(base, parseReference(c.reference));
    EXPECT_EQ(recompose(got), c.target) << "for \"" << c.reference << "\"";
  }
}

TEST(ResolveReference, KeepsWhatTheRecordHoldsBeyondTheExamples) {
  struct Case {
    const char* base;
    const char* reference;
    // An empty part leaves two bars side by side, so each value keeps its position. The fragment
    // is not included: "#top" shows only through the path and query kept from the base.
    const char* want;  // scheme|user|host|port|path|query|ipv6
  };
  // With "//[::1]/../c" the reference's authority replaces the base's whole, so port 81 goes, and
  // "/../c" shrinks to "/c".
  const Case cases[] = {
      // Authority parts go together: credentials stay with the authority they came with.
      {"http://u:pw@h.test:8080/a/b", "c", "http|u|h.test|8080|/a/c||0"},
      {"http://u:pw@h.test:8080/a/b", "//o.test/x", "http||o.test||/x||0"},
      {"http://[::1]:8080/a", "b?x", "http||::1|8080|/b|x|1"},
      {"http://h.test:81/a?q", "//[::1]/../c", "http||::1||/c||1"},
      // An authority without a path merges as the path "/".
      {"http://h.test", "next.html", "http||h.test||/next.html||0"},
      {"http://h.test?q=1", "#top", "http||h.test|||q=1|0"},
      // A '?' without a query still replaces the base's.
      {"http://h.test/a?q=1", "?", "http||h.test||/a||0"},
      {"http://h.test/a?q=1", "#s", "http||h.test||/a|q=1|0"},
  };
  for (const Case& c : cases) {
    Uri t = resolveReference(parseUri(c.base), parseReference(c.reference));
    std::string got = t.scheme + "|" + t.username + "|" + t.host + "|" + t.port + "|" + t.path +
                      "|" + t.query + "|" + (t.ipv6Host ? "1" : "0");
    EXPECT_EQ(got, c.want) << "for \"" << c.reference << "\" against " << c.base;
  }
}

// The marks hold what empty strings cannot: "g?" and "g" both have an empty query, but only the
// first replaces the base's.
TEST(ParseReference, MarksAuthorityAndQuery) {
  struct Case {
    const char* text;
    bool hasAuthority;
    bool hasQuery;
  };
  // In "///x" the authority is present though its host is empty; in "#a?b" the '?' already belongs
  // to the fragment.
  const Case cases[] = {
      {"//h/x", true, false},
      {"///x", true, false},
      {"http://h", true, false},
      {"http:g", false, false},
      {"/a//b", false, false},
      {"g?", false, true},
      {"?", false, true},
      {"#a?b", false, false},
      {"g?y#s?t", false, true},
      {"", false, false},
      // The lenient parser skips a ':' with no scheme before it, and so must the mark.
      {"://h/x", true, false},
      {":g", false, false},
  };
  for (const Case& c : cases) {
    UriReference r = parseReference(c.text);
    EXPECT_EQ(r.hasAuthority, c.hasAuthority) << "for \"" << c.text << "\"";
    EXPECT_EQ(r.hasQuery, c.hasQuery) << "for \"" << c.text << "\"";
    // The marks come on top of the ordinary parse and must not change its parts.
    EXPECT_EQ(r.parts, parseUri(c.text)) << "for \"" << c.text << "\"";
  }
}

TEST(RemoveDotSegments, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // In "/a/b/c/./../../g" the "." removes nothing and the two ".." take c and then b, leaving
  // "/a/g". An empty segment counts as one, so in "/a//../b" the ".." removes only that and a
  // stays.
  const Case cases[] = {
      // The two worked examples of RFC 3986 §5.2.4.
      {"/a/b/c/./../../g", "/a/g"},
      {"mid/content=5/../6", "mid/6"},
      {"/a/./b/../c", "/a/c"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/.", "/"},
      {"../x", "x"},
      {"./x/.", "x/"},
      {".", ""},
      {"..", ""},
      {"/a/..", "/"},
      {"/a//../b", "/a/b"},
      {"/a/.b/..c/", "/a/.b/..c/"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(removeDotSegments(c.in), c.want) << "for \"" << c.in << "\"";
  }
}

}  // namespace
}  // namespace pagelinks
