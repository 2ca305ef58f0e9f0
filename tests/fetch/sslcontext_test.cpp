/*
 * Checks which CA files and directories are offered for loading, and in what order, and which
 * messages come from failed TLS contexts. The search tests build a scratch directory tree and
 * record each candidate through a callback whose answer decides whether the search goes on, so
 * they load no certificate. The context tests call the real TLS library, whose queue of errors
 * lasts from one call to the next and therefore has to be cleared between checks.
 */
#include "fetch/sslcontext.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "fetch/tls_testing.h"

namespace pagelinks {
namespace {

// A scratch directory, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pagelinks-ca-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~ScratchDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  // The name may lead into a subdirectory, as in "certs/zz.pem", but dir() must have made that
  // first: ofstream creates no directories and would fail silently here.
  std::string file(const std::string& name, const std::string& body = "x") const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << body;
    return p;
  }
  std::string dir(const std::string& name) const {
    std::string p = path_ + "/" + name;
    ::mkdir(p.c_str(), 0700);
    return p;
  }

 private:
  std::string path_;
};

std::vector<std::string> candidatesOf(SslCVerifyMode mode, const std::vector<std::string>& locs,
                                      size_t acceptAt = 0) {
  std::vector<std::string_view> views(locs.begin(), locs.end());
  std::vector<std::string> offered;
  searchCaCertificates(mode, views, [&](const std::string& candidate) {
    offered.push_back(candidate);
    // acceptAt counts from 1. The list already holds the current candidate, so its size is never 0
    // here, and the default of 0 refuses every candidate and shows the whole search.
    return offered.size() == acceptAt;
  });
  return offered;
}

TEST(CaSearchTest, HashedDirectoryWholeFirstThenSortedFiles) {
  ScratchDir t;
  std::string bundle = t.file("bundle.crt");
  std::string certs = t.dir("certs");
  t.file("certs/zz.pem");
  t.file("certs/ab12cd34.0");
  t.file("certs/Ab.crt");
  t.dir("certs/sub");  // not a regular file: never offered
  ::symlink((t.path() + "/certs/zz.pem").c_str(), (certs + "/link.pem").c_str());
  std::string plainDir = t.dir("plain");
  t.file("plain/b");
  t.file("plain/a");
  std::string dirNamedPem = t.dir("dir.pem");
  t.file("dir.pem/inside");

  std::vector<std::string> locations = {t.path() + "/missing.crt", bundle,  dirNamedPem, certs,
                                        t.path() + "/missing-dir", plainDir};
  // Missing locations are passed over, and so is dir.pem, a directory under a certificate's name,
  // along with the file in it. The directory with ab12cd34.0 is offered whole, with a slash at the
  // end, before its files; plain has no such name and gives only files. Sorting goes by byte
  // value, which puts "Ab.crt" before "ab12cd34.0". A link to a regular file counts as a file.
  std::vector<std::string> expected = {
      bundle,
      certs + "/",
      certs + "/Ab.crt",
      certs + "/ab12cd34.0",
      certs + "/link.pem",
      certs + "/zz.pem",
      plainDir + "/a",
      plainDir + "/b",
  };
  EXPECT_EQ(candidatesOf(SslCVerifyMode::verifyPeer, locations), expected);
}

TEST(CaSearchTest, TheFirstAcceptedCandidateEndsTheSearch) {
  ScratchDir t;
  std::string certs = t.dir("certs");
  t.file("certs/a.0");
  t.file("certs/b.pem");
  std::string later = t.file("later.pem");
  std::vector<std::string> locations = {certs, later};
  // Accepting the second candidate must hide both b.pem in the same directory and later.pem, the
  // next location.
  EXPECT_EQ(candidatesOf(SslCVerifyMode::verifyPeer, locations, 2),
            (std::vector<std::string>{certs + "/", certs + "/a.0"}));
  EXPECT_EQ(candidatesOf(SslCVerifyMode::verifyPeer, locations, 1),
            (std::vector<std::string>{certs + "/"}));
}

// Unsets variables for the life of a test and restores them afterwards.
class EnvironmentSaver {
 public:
  explicit EnvironmentSaver(std::vector<std::string> names) : names_(std::move(names)) {
    for (const std::string& name : names_) {
      const char* value = std::getenv(name.c_str());
      values_.emplace_back(value != nullptr, value != nullptr ? value : "");
      ::unsetenv(name.c_str());
    }
  }
  ~EnvironmentSaver() {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (values_[i].first) {
        ::setenv(names_[i].c_str(), values_[i].second.c_str(), 1);
      } else {
        ::unsetenv(names_[i].c_str());
      }
    }
  }

 private:
  std::vector<std::string> names_;
  // Matches names_ index by index. The flag tells a variable that was unset from one that was set
  // but empty, which the text alone could not.
  std::vector<std::pair<bool, std::string>> values_;
};

TEST(CaSearchTest, EnvironmentCountsOnlyForVerifyPeerEnv) {
  ScratchDir t;
  std::string fixed = t.file("fixed.pem");
  std::string envDir = t.dir("env");
  t.file("env/2.pem");
  t.file("env/1.pem");
  std::vector<std::string> locations = {fixed};

  // The machine's own settings must not leak in (or out).
  EnvironmentSaver saved({"SSL_CERT_FILE", "SSL_CERT_DIR"});
  ::setenv("SSL_CERT_DIR", envDir.c_str(), 1);
  EXPECT_EQ(candidatesOf(SslCVerifyMode::verifyPeer, locations), (std::vector<std::string>{fixed}));
  EXPECT_EQ(candidatesOf(SslCVerifyMode::verifyPeerEnv, locations),
            (std::vector<std::string>{envDir + "/1.pem", envDir + "/2.pem"}));
  ::setenv("SSL_CERT_FILE", "/nonexistent/file.pem", 1);
  // SSL_CERT_DIR is still set, so the file variable wins over it. Its path is offered though no
  // such file exists, while a missing path in the list of locations is passed over.
  EXPECT_EQ(candidatesOf(SslCVerifyMode::verifyPeerEnv, locations),
            (std::vector<std::string>{"/nonexistent/file.pem"}));
  EXPECT_EQ(candidatesOf(SslCVerifyMode::verifyPeer, locations), (std::vector<std::string>{fixed}));
}

using SslContextTest = testing_support::TlsLibraryTest;
using testing_support::errorOf;

TEST_F(SslContextTest, RaiseSslError) {
  // An error left by an earlier call would take the place of the "No error reported." text
  // expected next.
  sslLib().ERR_clear_error();
  EXPECT_EQ(errorOf([] { raiseSSLError(); }), "No error reported. [SslError]");
  EXPECT_EQ(errorOf([] { raiseSSLError("given text"); }), "given text [SslError]");
  // A refused cipher list leaves the library's reason queued.
  SslContextPtr ctx = newContext(SslProtVersion::protSSLv23, SslCVerifyMode::verifyNone);
  sslLib().ERR_clear_error();
  EXPECT_NE(sslLib().SSL_CTX_set_cipher_list(ctx->context, "NO-SUCH-CIPHER"), 1);
  std::string text = errorOf([] { raiseSSLError(); });
  EXPECT_NE(text.find("no cipher match"), std::string::npos) << text;
  sslLib().ERR_clear_error();
}

TEST_F(SslContextTest, ContextFailures) {
  struct Case {
    const char* what;
    std::string (*run)();
    std::string error;
  };
  const Case cases[] = {
      {"a missing certificate file",
       [] {
         return errorOf([] {
           newContext(SslProtVersion::protSSLv23, SslCVerifyMode::verifyNone, "/nonexistent.crt");
         });
       },
       "Certificate file could not be found: /nonexistent.crt [IOError]"},
      {"a missing key file",
       [] {
         return errorOf([] {
           newContext(SslProtVersion::protSSLv23, SslCVerifyMode::verifyNone, "", "/none.key");
         });
       },
       "Key file could not be found: /none.key [IOError]"},
      {"a CA file that does not load",
       [] {
         return errorOf([] {
           newContext(SslProtVersion::protSSLv23, SslCVerifyMode::verifyPeer, "", "",
                      kDefaultCipherList, "", "/nonexistent-ca.pem");
         });
       },
       "Failed to load SSL/TLS CA certificate(s). [IOError]"},
  };
  for (const Case& c : cases) {
    // errorOf gives an empty string when nothing is raised, so a context that is created against
    // expectation fails this comparison too.
    EXPECT_EQ(c.run(), c.error) << c.what;
    sslLib().ERR_clear_error();
  }
}

}  // namespace
}  // namespace pagelinks
