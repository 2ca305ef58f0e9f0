/*
 * Checks the client's work around a request on values in memory, with no server: the request text
 * built from an address and a header table, the merging of per-request headers over the defaults,
 * the address a redirect leads to, and the body or error a response yields. The last test gives a
 * new client addresses it must refuse. Most tests are tables whose failures name the input, so one
 * bad row does not hide the others.
 */
#include "fetch/httpclient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "fetch_test_util.h"
#include "rfc3986_examples.h"

namespace pagelinks {
namespace {

using testing::raisesError;

TEST(GenerateHeaders, Table) {
  struct Case {
    const char* url;
    RequestMethod method;
    const char* want;
  };
  // The fragment and the credentials are never sent, an empty path becomes "/", and a "?" with
  // nothing after it is dropped. A port that is given stays in Host, even 80, and an IPv6 address
  // keeps its brackets. The path is not escaped again: "%7E x" goes out as it stands.
  // "localhost:8080" reads as a scheme and a path, which leaves Host empty and gives "/8080".
  const Case cases[] = {
      {"http://h.test/a/b?c=d#e", RequestMethod::httpGet,
       "GET /a/b?c=d HTTP/1.1\r\nHost: h.test\r\nConnection: Keep-Alive\r\n\r\n"},
      {"http://h.test", RequestMethod::httpGet,
       "GET / HTTP/1.1\r\nHost: h.test\r\nConnection: Keep-Alive\r\n\r\n"},
      {"http://h.test?x=1", RequestMethod::httpGet,
       "GET /?x=1 HTTP/1.1\r\nHost: h.test\r\nConnection: Keep-Alive\r\n\r\n"},
      {"http://h.test?", RequestMethod::httpHead,
       "HEAD / HTTP/1.1\r\nHost: h.test\r\nConnection: Keep-Alive\r\n\r\n"},
      {"http://u:p@h.test:80/a#frag", RequestMethod::httpGet,
       "GET /a HTTP/1.1\r\nHost: h.test:80\r\nConnection: Keep-Alive\r\n\r\n"},
      {"http://[::1]:8080/", RequestMethod::httpGet,
       "GET / HTTP/1.1\r\nHost: [::1]:8080\r\nConnection: Keep-Alive\r\n\r\n"},
      {"localhost:8080", RequestMethod::httpPost,
       "POST /8080 HTTP/1.1\r\nHost: \r\nConnection: Keep-Alive\r\n\r\n"},
      {"http://h/%7E x", RequestMethod::httpDelete,
       "DELETE /%7E x HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive\r\n\r\n"},
  };
  // With nothing in the table, the Host and Connection lines are the ones generateHeaders supplies
  // itself.
  HttpHeaders empty;
  for (const Case& c : cases) {
    EXPECT_EQ(generateHeaders(parseUri(c.url), c.method, empty), c.want) << "for " << c.url;
  }
}

TEST(GenerateHeaders, TableHeadersReplaceHostAndConnection) {
  HttpHeaders table;
  table.put("Host", "other");
  table.put("Connection", "close");
  table.put("User-Agent", "ua");
  std::string got = generateHeaders(parseUri("http://h.test/"), RequestMethod::httpGet, table);
  EXPECT_EQ(got.find("GET / HTTP/1.1\r\n"), 0u);
  EXPECT_EQ(got.find("Host: h.test"), std::string::npos);
  EXPECT_EQ(got.find("Keep-Alive"), std::string::npos);
  // Names come out of the table in lower case. The line breaks on both sides make each search
  // match a whole header line, wherever in the block it stands.
  EXPECT_NE(got.find("\r\nhost: other\r\n"), std::string::npos);
  EXPECT_NE(got.find("\r\nconnection: close\r\n"), std::string::npos);
  EXPECT_NE(got.find("\r\nuser-agent: ua\r\n"), std::string::npos);
  EXPECT_TRUE(got.ends_with("\r\n\r\n"));
}

// The name matches in any letter case, and its values are replaced, not joined: "a", "b"
// overridden by "c" leaves just "c". The defaults must come through unchanged, since they serve
// later requests too.
TEST(Override, PerRequestNamesReplaceWholeLists) {
  HttpHeaders defaults;
  defaults.add("Accept", "a");
  defaults.add("Accept", "b");
  defaults.add("X-Keep", "k");
  HttpHeaders perRequest;
  perRequest.add("accept", "c");
  HttpHeadersPtr table = override(defaults, &perRequest);
  EXPECT_EQ((*table)["Accept"], HeaderValues{"c"});
  EXPECT_EQ((*table)["X-Keep"], HeaderValues{"k"});
  EXPECT_EQ(defaults["Accept"], (HeaderValues{"a", "b"}));
  // The length counts names, not values: Accept with its two values and X-Keep make 2.
  EXPECT_EQ(override(defaults, nullptr)->len(), 2u);
}

TEST(GetNewLocation, Table) {
  struct Case {
    const char* location;
    const char* want;  // scheme|user|host|port|path|query|fragment
  };
  // A relative path replaces what follows the last slash of the base path, so "next.html" on
  // /old/dir gives /old/next.html. Surplus ".." steps stop at the root: "../../../x" gives /x. A
  // lone query keeps the base path, and a lone fragment keeps path and query.
  const Case cases[] = {
      {"/next?p=2", "http|u|h.test|8080|/next|p=2|"},
      {"next.html", "http|u|h.test|8080|/old/next.html||"},
      {"deep/", "http|u|h.test|8080|/old/deep/||"},
      {"../../../x", "http|u|h.test|8080|/x||"},
      {"/a/./b/../c", "http|u|h.test|8080|/a/c||"},
      {"?page=2", "http|u|h.test|8080|/old/dir|page=2|"},
      {"#s", "http|u|h.test|8080|/old/dir|q=1|s"},
      {"/p#f", "http|u|h.test|8080|/p||f"},
      // Another authority brings its own credentials, here none.
      {"//other.test/x", "http||other.test||/x||"},
      {"//other.test/a/../x", "http||other.test||/x||"},
      // A scheme and an authority: the address as given, dot segments and all.
      {"http://other.test/x", "http||other.test||/x||"},
      {"https://h.test/", "https||h.test||/||"},
      {"http://h/a/../b", "http||h||/a/../b||"},
      // The base's scheme without an authority reads as relative, in any letter case.
      {"http:g", "http|u|h.test|8080|/old/g||"},
      {"HTTP:?y", "http|u|h.test|8080|/old/dir|y|"},
      // Another scheme without an authority is the new address as it stands.
      {"https:g", "https||||g||"},
      {"ftp:a/../b", "ftp||||a/../b||"},
  };
  // The base has every part filled in, so a part wrongly kept or lost shows in the result. Its own
  // fragment must not appear in any target.
  Uri last = parseUri("http://u:pw@h.test:8080/old/dir?q=1#frag");
  for (const Case& c : cases) {
    HttpHeaders h;
    h.add("Location", c.location);
    Uri t = getNewLocation(last, h);
    std::string got = t.scheme + "|" + t.username + "|" + t.host + "|" + t.port + "|" + t.path +
                      "|" + t.query + "|" + t.fragment;
    EXPECT_EQ(got, c.want) << "for " << c.location;
  }
  // A missing header and an empty one are refused with the same error.
  EXPECT_TRUE(raisesError([&] { getNewLocation(last, HttpHeaders{}); }, "ProtocolError",
                          "location header expected"));
  HttpHeaders emptyLocation;
  emptyLocation.add("Location", "");
  EXPECT_TRUE(raisesError([&] { getNewLocation(last, emptyLocation); }, "ProtocolError",
                          "location header expected"));
}

// The worked examples of RFC 3986 as Locations: the strict targets, but for "http:g",
// which a redirect reads as relative.
TEST(GetNewLocation, RfcExamples) {
  Uri base = parseUri(testing::kExampleBase);
  for (const testing::ResolutionExample& c : testing::kResolutionExamples) {
    std::string_view reference = c.reference;
    if (reference.empty()) continue;  // refused, above
    // The strict reading would keep "http:g" as an address of its own; here it resolves against
    // the base like "g".
    std::string want = reference == "http:g" ? "http://a/b/c/g" : c.target;
    HttpHeaders h;
    h.add("Location", c.reference);
    Uri t = getNewLocation(base, h);
    EXPECT_EQ(testing::recompose(t), want) << "for \"" << c.reference << "\"";
  }
}

// The same body is there throughout, so the status alone decides. The error's message is the
// status as received, with or without a reason phrase, and 399 is still returned as content.
TEST(ResponseContent, ErrorStatusesFail) {
  Response r;
  r.body = std::make_shared<std::string>("page");
  r.status = "404 Not Found";
  EXPECT_TRUE(raisesError([&] { responseContent(r); }, "HttpRequestError", "404 Not Found"));
  r.status = "599";
  EXPECT_TRUE(raisesError([&] { responseContent(r); }, "HttpRequestError", "599"));
  r.status = "302 Found";
  EXPECT_EQ(responseContent(r), "page");
  r.status = "399 odd";
  EXPECT_EQ(responseContent(r), "page");
}

TEST(NewHttpClient, Settings) {
  // Zero is the lowest redirect limit accepted; -1 is refused at the end of this test.
  HttpClientPtr c = newHttpClient("ua", 0, nullptr, nullptr, -1, newHttpHeaders(false));
  EXPECT_FALSE(c->connected);
  EXPECT_EQ(c->maxRedirects, 0);
  EXPECT_EQ(c->currentUrl, Uri{});
  close(*c);  // nothing open: nothing happens
  // The scheme is recognised in upper case, and the error must be about the missing TLS context,
  // not about the port.
  EXPECT_TRUE(raisesError([&] { getContent(*c, "HTTPS://127.0.0.1:1/"); }, "SslError",
                          "TLS is not available: the client has no TLS context"));
  EXPECT_TRUE(
      raisesError([&] { getContent(*c, "h.test/page"); }, "ValueError", "No uri scheme supplied."));
  // The path goes into the request line unescaped, so a line break in it would end that line
  // early. A carriage return alone is refused as well.
  for (const char* url : {"http://h.test/\nx", "http://h.test/\r"}) {
    try {
      getContent(*c, url);
      ADD_FAILURE() << "no failure for a line break";
    } catch (const Error& err) {
      EXPECT_EQ(err.kind(), "AssertionError");
      // The message carries a source line number that moves with edits, so only its start and end
      // are compared.
      EXPECT_TRUE(err.message().starts_with("src/fetch/httpclient.cpp(")) << err.message();
      EXPECT_TRUE(err.message().ends_with("url shouldn't contain any newline characters"))
          << err.message();
    }
  }
  EXPECT_TRUE(
      raisesError([&] { newHttpClient("ua", -1, nullptr, nullptr, -1, newHttpHeaders(false)); },
                  "RangeError", "value out of range: -1 notin 0 .. 9223372036854775807"));
}

}  // namespace
}  // namespace pagelinks
