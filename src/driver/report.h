// The failure report, and the other ways a run ends abnormally: a fatal signal and
// exhausted memory.
#pragma once

#include <string>

#include "base/error.h"

namespace pagelinks {

// The whole report for an error that reached the top: its trace (or the chain
// traceback when it has none) and "Error: unhandled exception: <message> [<kind>]".
std::string composeReport(const Error& err);

// Writes the report with one call of showErrorMessage.
void reportUnhandledError(const Error& err);

// Installs the fatal-signal handlers and ignores SIGPIPE. Called once, first thing.
void registerSignalHandler() noexcept;

// Makes a failed allocation end the run through outOfMemory.
void installOutOfMemoryHandler() noexcept;

// While one lives, a failed allocation on its thread throws std::bad_alloc instead: for a
// helper whose work the main thread does again if it fails, and which must not end the run
// from where it stands.
class ThrowingOnOutOfMemory {
 public:
  ThrowingOnOutOfMemory() noexcept;
  ~ThrowingOnOutOfMemory();
  ThrowingOnOutOfMemory(const ThrowingOnOutOfMemory&) = delete;
  ThrowingOnOutOfMemory& operator=(const ThrowingOnOutOfMemory&) = delete;

 private:
  bool was_;
};

// Ends the run with "out of memory", without a traceback.
[[noreturn]] void outOfMemory() noexcept;

}  // namespace pagelinks
