// The driver's guarded section: what it opened is released on the way out, whether the
// section ends normally or by a failure.
#pragma once

namespace pagelinks {

// Runs body, then release. When body fails, release still runs and body's failure travels
// on; should release fail as well, its failure is dropped, because the report must show
// what went wrong first, not the clean-up that came after. When body succeeds, a failure
// of release travels on as any other.
template <class Body, class Release>
void runGuarded(Body&& body, Release&& release) {
  try {
    body();
  } catch (...) {
    try {
      release();
    } catch (...) {
    }
    throw;
  }
  release();
}

}  // namespace pagelinks
