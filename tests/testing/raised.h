// The error a piece of test code raises, for tests that look at more than its kind and
// message (its trace, its errno, the class it was raised as).
#pragma once

#include <gtest/gtest.h>

#include "base/error.h"

namespace pagelinks::testing {

// The error that body raises; raising nothing fails the test and gives an empty error.
template <class Body>
Error raisedBy(Body body) {
  try {
    body();
  } catch (const Error& err) {
    return err;
  }
  ADD_FAILURE() << "nothing was raised";
  return Error("", "");
}

}  // namespace pagelinks::testing
