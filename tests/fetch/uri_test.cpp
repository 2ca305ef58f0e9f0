/*
 * Checks how a URI text is split into its fields, by comparing whole Uri values against a table.
 * The parser is lenient: the cases include incomplete and odd texts, and each still gives a
 * result. Fields come back as written, with letter case and percent escapes untouched, and an
 * absent part is an empty string.
 */
#include "fetch/uri.h"

#include <gtest/gtest.h>

namespace pagelinks {
namespace {

struct UriCase {
  const char* text;
  Uri want;
};

// The arguments fill Uri by position, so their order must stay that of its fields; as eight of
// them are strings, a swap would still compile.
Uri make(std::string scheme, std::string username, std::string password, std::string host,
         std::string port, std::string path, std::string query, std::string fragment,
         bool ipv6 = false) {
  return Uri{std::move(scheme), std::move(username), std::move(password),
             std::move(host),   std::move(port),     std::move(path),
             std::move(query),  std::move(fragment), ipv6};
}

std::string show(const Uri& u) {
  return "scheme=" + u.scheme + " user=" + u.username + " pass=" + u.password + " host=" + u.host +
         " port=" + u.port + " path=" + u.path + " query=" + u.query + " fragment=" + u.fragment +
         " ipv6=" + (u.ipv6Host ? "1" : "0");
}

TEST(ParseUri, Table) {
  // Without "//" the text after the scheme is a path, so "localhost:8080" has scheme "localhost"
  // and path "8080"; mailto, in any letter case, is split into user and host all the same. A
  // second colon in the port is dropped and the digits run together, 80 and 90 giving "8090".
  // Ports are not checked for being numbers. The brackets of an IPv6 host are removed, and the
  // flag alone records them.
  const UriCase cases[] = {
      {"https://h.test", make("https", "", "", "h.test", "", "", "", "")},
      {"http://alice:s3cret@h:8080/a/b?x=1&y=2#top",
       make("http", "alice", "s3cret", "h", "8080", "/a/b", "x=1&y=2", "top")},
      {"http://[::1]:8080/", make("http", "", "", "::1", "8080", "/", "", "", true)},
      {"h.test/page", make("", "", "", "", "", "h.test/page", "", "")},
      {"localhost:8080", make("localhost", "", "", "", "", "8080", "", "")},
      {"//h.test/x.js", make("", "", "", "h.test", "", "/x.js", "", "")},
      {"/new/place?q=1", make("", "", "", "", "", "/new/place", "q=1", "")},
      {"/", make("", "", "", "", "", "/", "", "")},
      {"?page=2", make("", "", "", "", "", "", "page=2", "")},
      {"HTTP://H.Test/", make("HTTP", "", "", "H.Test", "", "/", "", "")},
      {"http://h:80:90/", make("http", "", "", "h", "8090", "/", "", "")},
      {"http://h#a?b", make("http", "", "", "h", "", "", "", "a?b")},
      {"http://h?", make("http", "", "", "h", "", "", "", "")},
      {"http://", make("http", "", "", "", "", "", "", "")},
      {"", make("", "", "", "", "", "", "", "")},
      {"http://a%20b/%7E", make("http", "", "", "a%20b", "", "/%7E", "", "")},
      {"next.html", make("", "", "", "", "", "next.html", "", "")},
      {"mailto:joe@example.test", make("mailto", "joe", "", "example.test", "", "", "", "")},
      {"MailTo:joe@example.test?subject=hi",
       make("MailTo", "joe", "", "example.test", "", "", "subject=hi", "")},
      // A later '@' takes what was gathered since as the user information.
      {"http://a:b@c:d@h/", make("http", "c", "d", "h", "", "/", "", "")},
      {"http://[fe80::1%25eth0]/", make("http", "", "", "fe80::1%25eth0", "", "/", "", "", true)},
      {"http://h:port/", make("http", "", "", "h", "port", "/", "", "")},
      {"ftp://h.test/f.txt", make("ftp", "", "", "h.test", "", "/f.txt", "", "")},
      {"urn:isbn:123", make("urn", "", "", "", "", "isbn:123", "", "")},
      {"http:/x", make("http", "", "", "", "", "/x", "", "")},
      {"//", make("", "", "", "", "", "", "", "")},
  };
  for (const UriCase& c : cases) {
    Uri got = parseUri(c.text);
    EXPECT_EQ(got, c.want) << "for \"" << c.text << "\": got " << show(got) << "\n want "
                           << show(c.want);
  }
}

TEST(ParseUri, RefillResetsEveryField) {
  Uri u = parseUri("http://u:p@[::1]:1/a?b#c");
  // The first text fills all the fields but the path, and this one has nothing but a path, so any
  // field the parser failed to clear, the IPv6 flag included, would show up here.
  parseUri("/x", u);
  EXPECT_EQ(u, make("", "", "", "", "", "/x", "", ""));
}

}  // namespace
}  // namespace pagelinks
