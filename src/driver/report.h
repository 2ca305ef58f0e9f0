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

// Makes a failed allocation end the run through outOfMemory, except where it may fail
// (on a helper thread, for a speed-up's memory: see AllocationMayFail in base/helpers.h),
// where it throws std::bad_alloc.
void installOutOfMemoryHandler() noexcept;

// Ends the run with "out of memory", without a traceback.
[[noreturn]] void outOfMemory() noexcept;

}  // namespace pagelinks
