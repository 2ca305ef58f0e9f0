#include "driver/report.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

namespace pagelinks {

constinit thread_local ActiveOp* detail::innermostActive = nullptr;

namespace {

// A fixed buffer that texts are appended to without allocating, so the signal handler
// and the nesting-limit exit can compose their reports while the heap may be in use.
// What does not fit is cut off.
class FixedText {
 public:
  void append(std::string_view s) noexcept {
    size_t n = s.size() < kSize - used_ ? s.size() : kSize - used_;
    std::memcpy(data_.data() + used_, s.data(), n);
    used_ += n;
  }
  void appendChar(char c, size_t count = 1) noexcept {
    for (size_t i = 0; i < count && used_ < kSize; ++i) data_[used_++] = c;
  }
  void appendInt(int64_t v) noexcept {
    char digits[24];
    size_t n = 0;
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) appendChar('-');
    while (n > 0) appendChar(digits[--n]);
  }
  size_t size() const noexcept { return used_; }
  std::string_view view() const noexcept { return {data_.data(), used_}; }
  void clear() noexcept { used_ = 0; }

 private:
  static constexpr size_t kSize = 64 * 1024;
  std::array<char, kSize> data_{};
  size_t used_ = 0;
};

// Names line up in column 26 whenever the location is shorter than 25 characters.
constexpr size_t kNameColumn = 25;

// The growing counterpart of FixedText, for reports composed on the normal path.
class GrowingText {
 public:
  explicit GrowingText(std::string& out) : out_(out) {}
  void append(std::string_view s) { out_.append(s); }
  void appendChar(char c, size_t count = 1) { out_.append(count, c); }
  void appendInt(int64_t v) { out_.append(std::to_string(v)); }
  size_t size() const { return out_.size(); }

 private:
  std::string& out_;
};

// The trace-line rule: the file, "(line)" when the line is positive, padding to the name
// column (at least one space), the operation name.
template <class Out>
void appendTraceLine(Out& out, std::string_view file, int64_t line, std::string_view name) {
  size_t start = out.size();
  out.append(file);
  if (line > 0) {
    out.append("(");
    out.appendInt(line);
    out.append(")");
  }
  size_t written = out.size() - start;
  out.appendChar(' ', written < kNameColumn ? kNameColumn - written : 1);
  out.append(name);
  out.append("\n");
}

// At most this many operation lines: the outermost 31, an omission line, the innermost 96.
constexpr int kMaxTraceLines = 128;
constexpr int kOuterLines = 31;
constexpr int kInnerLines = 96;

void appendChainTraceback(FixedText& out) noexcept {
  ActiveOp* op = detail::innermostActive;
  if (op == nullptr) {
    out.append("No stack traceback available\n");
    return;
  }
  out.append("Traceback (most recent call last)\n");
  // The chain links innermost first; collect it outermost first without allocating.
  static ActiveOp* ordered[kMaxActiveOps + 1];
  int count = 0;
  for (ActiveOp* p = op; p != nullptr && count <= kMaxActiveOps; p = p->prev) ordered[count++] = p;
  int total = count;
  auto line = [&](int indexFromOutermost) {
    ActiveOp* p = ordered[count - 1 - indexFromOutermost];
    appendTraceLine(out, p->file, p->line, p->name);
  };
  if (total <= kMaxTraceLines) {
    for (int i = 0; i < total; ++i) line(i);
    return;
  }
  for (int i = 0; i < kOuterLines; ++i) line(i);
  out.append("(");
  out.appendInt(total - (kMaxTraceLines - 1));
  out.append(" calls omitted) ...\n");
  for (int i = total - kInnerLines; i < total; ++i) line(i);
}

// One buffer serves the signal handler and the nesting-limit exit; both end the process.
FixedText& fatalText() noexcept {
  static FixedText text;
  return text;
}

struct SignalLine {
  int signo;
  const char* text;
};

constexpr SignalLine kSignalLines[] = {
    {SIGINT, "SIGINT: Interrupted by Ctrl-C.\n"},
    {SIGSEGV, "SIGSEGV: Illegal storage access. (Attempt to read from nil?)\n"},
    {SIGABRT, "SIGABRT: Abnormal termination.\n"},
    {SIGFPE, "SIGFPE: Arithmetic error.\n"},
    {SIGILL, "SIGILL: Illegal operation.\n"},
};

extern "C" void signalHandler(int signo) {
  FixedText& out = fatalText();
  out.clear();
  appendChainTraceback(out);
  for (const SignalLine& s : kSignalLines) {
    if (s.signo == signo) out.append(s.text);
  }
  showErrorMessage(out.view());
  std::signal(signo, SIG_DFL);
  ::raise(signo);
}

void newHandlerOutOfMemory() { outOfMemory(); }

}  // namespace

// ---------------------------------------------------------------------------------------

ActiveOp* innermostOp() noexcept { return detail::innermostActive; }

// ---------------------------------------------------------------------------------------

Error::Error(std::string kind, std::string message)
    : kind_(std::move(kind)), message_(std::move(message)) {
  if (kind_.empty()) kind_ = "Error";
}

void Error::recordTrace() {
  if (detail::innermostActive == nullptr) return;
  std::vector<ActiveOp*> chain;
  for (ActiveOp* p = detail::innermostActive; p != nullptr; p = p->prev) chain.push_back(p);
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
  if (detail::innermostActive != nullptr && std::strcmp(detail::innermostActive->file, file) == 0) {
    detail::innermostActive->line = line;
  }
}

void reraise(Error& err, const char* file, int line) {
  detail::noteRaiseSite(file, line);
  err.recordTrace();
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
  raise(AssertionError(std::move(message)), file, line);
}

void indexOutOfRange(int64_t index, int64_t low, int64_t high, const char* file, int line) {
  std::string message = "index " + std::to_string(index) + " not in " + std::to_string(low) +
                        " .. " + std::to_string(high);
  raise(IndexError(std::move(message)), file, line);
}

// ---------------------------------------------------------------------------------------

std::string composeReport(const Error& err) {
  std::string out;
  if (err.trace().empty()) out = composeStackTrace();
  GrowingText text(out);
  for (const TraceEntry& e : err.trace()) {
    if (e.line == TraceEntry::kReraiseOpen) {
      out += "[[reraised from:\n";
    } else if (e.line == TraceEntry::kReraiseClose) {
      out += "]]\n";
    } else {
      appendTraceLine(text, e.file, e.line, e.name);
    }
  }
  out += "Error: unhandled exception: ";
  out += err.message();
  out += " [";
  out += err.kind();
  out += "]\n";
  return out;
}

void reportUnhandledError(const Error& err) { showErrorMessage(composeReport(err)); }

std::string composeStackTrace() {
  FixedText& out = fatalText();
  out.clear();
  appendChainTraceback(out);
  return std::string(out.view());
}

void writeStackTrace() noexcept {
  FixedText& out = fatalText();
  out.clear();
  appendChainTraceback(out);
  showErrorMessage(out.view());
}

void showErrorMessage(std::string_view text) noexcept {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void registerSignalHandler() noexcept {
  // Room for the handler when the stack itself has overflowed.
  static std::array<char, 64 * 1024> altStack;
  stack_t ss{};
  ss.ss_sp = altStack.data();
  ss.ss_size = altStack.size();
  sigaltstack(&ss, nullptr);
  for (const SignalLine& s : kSignalLines) {
    struct sigaction sa {};
    sa.sa_handler = signalHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK;
    sigaction(s.signo, &sa, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);
}

void installOutOfMemoryHandler() noexcept { std::set_new_handler(newHandlerOutOfMemory); }

void callDepthLimitReached() noexcept {
  FixedText& out = fatalText();
  out.clear();
  appendChainTraceback(out);
  out.append(
      "Error: call depth limit reached in a debug build (2000 function calls). "
      "The limit is fixed in this build (kMaxActiveOps in src/driver/report.h); "
      "pages nested this deeply are better read without recursion.\n");
  showErrorMessage(out.view());
  _exit(1);
}

void outOfMemory() noexcept {
  showErrorMessage("out of memory\n");
  _exit(1);
}

}  // namespace pagelinks
