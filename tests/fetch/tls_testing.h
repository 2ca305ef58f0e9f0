// Shared by the TLS unit tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "fetch/ssllib.h"

namespace pagelinks::testing_support {

// Runs fn and returns "message [Kind]" of the error it raised, or "" when it raised none.
template <class Fn>
std::string errorOf(Fn fn) {
  try {
    fn();
  } catch (const Error& err) {
    return err.message() + " [" + err.kind() + "]";
  }
  return "";
}

// Tests that call into the TLS library open it once for the suite, as start-up does.
class TlsLibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { startTlsLibrary(); }
};

}  // namespace pagelinks::testing_support
