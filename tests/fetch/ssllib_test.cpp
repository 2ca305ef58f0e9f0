/*
 * Checks how a library name pattern with bracketed alternatives unfolds into an ordered list of
 * file names, and how functions looked up in the loaded TLS library behave when present or absent.
 * The pattern tests are plain text work; only the last test needs the library opened.
 */
#include "fetch/ssllib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "fetch/tls_testing.h"

namespace pagelinks {
namespace {

TEST(LibraryPatternTest, Expansions) {
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"plain.so", {"plain.so"}},
      {"x(.1|.2)", {"x.1", "x.2"}},
      {"x(.1|)", {"x.1", "x"}},
      {"x(|.1)y", {"xy", "x.1y"}},
      // Each alternative in turn, then every expansion of the rest behind it.
      {"a(b|c)d(e|f)", {"abde", "abdf", "acde", "acdf"}},
      {"a()b", {"ab"}},
  };
  // An empty alternative counts: "x(.1|)" also yields "x", and "a()b" yields one name, not none.
  for (const Case& c : cases) {
    EXPECT_EQ(expandLibraryPattern(c.pattern), c.names) << c.pattern;
  }
}

TEST(LibraryPatternTest, TheLibraryNamesInOrder) {
  // The empty ending stands last, so the name without a version comes after all those with one.
  const std::vector<std::string> endings = {
      ".3",  ".1.1", ".1.0.2", ".1.0.1", ".1.0.0", ".0.9.9", ".0.9.8", ".48", ".47",
      ".46", ".45",  ".44",    ".43",    ".41",    ".39",    ".38",    ".10", ""};
  std::vector<std::string> crypto, ssl;
  for (const std::string& e : endings) {
    crypto.push_back("libcrypto.so" + e);
    ssl.push_back("libssl.so" + e);
  }
  EXPECT_EQ(expandLibraryPattern(kLibcryptoPattern), crypto);
  EXPECT_EQ(expandLibraryPattern(kLibsslPattern), ssl);
}

using SslLibraryTest = testing_support::TlsLibraryTest;
using testing_support::errorOf;

TEST_F(SslLibraryTest, VersionAndOptionalFunctions) {
  EXPECT_GT(sslVersionNumber(), 0x10100000u);
  EXPECT_NE(sslOptional().TLS_method.find(), nullptr);
  // A missing function is no error until it is required: find() returns null, and require() raises
  // an error naming the symbol.
  OptionalSslFunction<void (*)()> missing{SslLibrary::ssl, "SSL_no_such_function"};
  EXPECT_EQ(missing.find(), nullptr);
  EXPECT_EQ(errorOf([&] { missing.require(); }),
            "could not find symbol: SSL_no_such_function [LibraryError]");
}

}  // namespace
}  // namespace pagelinks
