/*
 * Composes error messages and fills in the trace an error carries. A raise first moves the
 * innermost operation's line to the raise site, then copies the calling thread's chain of active
 * operations into the error, and throws last, because unwinding unlinks those records. The
 * internal checks build their text here and leave through the same raise.
 */
#include "base/error.h"

#include <cstring>

#include "base/trace.h"

namespace pagelinks {

Error::Error(std::string kind, std::string message)
    : kind_(std::move(kind)), message_(std::move(message)) {
  if (kind_.empty()) kind_ = "Error";
}

void Error::recordTrace() {
  ActiveOp* innermost = innermostOp();
  if (innermost == nullptr) return;
  std::vector<ActiveOp*> chain;
  for (ActiveOp* p = innermost; p != nullptr; p = p->prev) chain.push_back(p);
  // An empty trace counts as a first raise, even if an earlier recording found no active
  // operation. With three operations active, the first raise stores 3 entries and a second adds 3
  // plus 2 markers, 8 in all.
  bool again = !trace_.empty();
  trace_.reserve(trace_.size() + chain.size() + (again ? 2 : 0));
  if (again) trace_.push_back({"", "", TraceEntry::kReraiseOpen});
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    trace_.push_back({(*it)->name, (*it)->file, (*it)->line});
  }
  if (again) trace_.push_back({"", "", TraceEntry::kReraiseClose});
}

std::string OSError::composeMessage(int32_t errorCode, std::string_view additional) {
  std::string message;
  if (errorCode != 0) message = std::strerror(errorCode);
  if (!additional.empty()) {
    if (!message.empty() && message.back() != '\n') message += '\n';
    message += "Additional info: ";
    message += additional;
  }
  if (message.empty()) message = "unknown OS error";
  return message;
}

OSError::OSError(int32_t errorCode, std::string_view additional)
    : Error("OSError", composeMessage(errorCode, additional)), errorCode_(errorCode) {}

void detail::noteRaiseSite(const char* file, int line) noexcept {
  // The paths are compared as text because equal literals from different translation units may
  // have different addresses.
  ActiveOp* innermost = innermostOp();
  if (innermost != nullptr && std::strcmp(innermost->file, file) == 0) innermost->line = line;
}

void reraise(Error& err, const char* file, int line) {
  detail::noteRaiseSite(file, line);
  err.recordTrace();
  // The bare throw sends on the object in flight, so err must refer to that object; entries added
  // to a copy would be lost. With no exception being handled it would call std::terminate.
  throw;
}

namespace {
std::string sourcePosition(const char* file, int line) {
  return std::string(file) + "(" + std::to_string(line) + ")";
}
}  // namespace

void assertionFailed(std::string_view condition, std::string_view detail, const char* file,
                     int line) {
  std::string message = sourcePosition(file, line) + " `" + std::string(condition) + "`";
  if (!detail.empty()) message += " " + std::string(detail);
  // Passing file and line on keeps the raise site at the failed check instead of this helper.
  raise(AssertionError(std::move(message)), file, line);
}

void indexOutOfRange(int64_t index, int64_t low, int64_t high, const char* file, int line) {
  std::string message = "index " + std::to_string(index) + " not in " + std::to_string(low) +
                        " .. " + std::to_string(high);
  raise(IndexError(std::move(message)), file, line);
}

}  // namespace pagelinks
