#include "driver/report.h"

#include <unistd.h>

#include <array>
#include <csignal>
#include <new>

#include "base/helpers.h"
#include "base/trace.h"

namespace pagelinks {

namespace {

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
  // The signal stays blocked while its handler runs, so the raise below takes effect on return:
  // the process then dies of the signal itself, and its parent sees that status.
  std::signal(signo, SIG_DFL);
  ::raise(signo);
}

// A helper's allocations, and those of a speed-up's memory, may fail: the helper gives up and
// the run goes the plain way (see base/helpers.h). Everywhere else a failed allocation
// ends the run, once, from the thread that made it.
void newHandlerOutOfMemory() {
  if (allocationMayFailHere()) throw std::bad_alloc();
  outOfMemory();
}

}  // namespace

std::string composeReport(const Error& err) {
  std::string out;
  // An error that carries no trace gets the current stack instead.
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

void registerSignalHandler() noexcept {
  // Memory for the handler when the stack itself has overflowed.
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
  // A write to a closed pipe or socket then fails with EPIPE instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
}

void installOutOfMemoryHandler() noexcept { std::set_new_handler(newHandlerOutOfMemory); }

void outOfMemory() noexcept {
  showErrorMessage("out of memory\n");
  _exit(1);
}

}  // namespace pagelinks
