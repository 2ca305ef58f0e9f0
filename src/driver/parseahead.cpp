#include "driver/parseahead.h"

#include <pthread.h>

#include <csignal>
#include <system_error>

#include "base/trace.h"
#include "driver/report.h"
#include "html/arrivingstream.h"
#include "html/htmlparser.h"

namespace pagelinks {

namespace {

// The helper stops this many operations short of the depth at which the caller's own
// parse would meet the nesting limit: the operations an element's reading opens within
// itself (the next event, a refill) stay below it.
constexpr int kDepthMargin = 16;

// Ctrl-C is meant for the main thread, whose chain its report shows: the helper starts
// with it blocked.
std::thread startBlockingInterrupts(ParseAhead* self, void (ParseAhead::*run)() noexcept) {
  sigset_t interrupt;
  sigset_t old;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, &old);
  std::thread started;
  try {
    started = std::thread(run, self);
  } catch (const std::system_error&) {
    // No helper: the caller parses.
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

}  // namespace

void ParseAhead::watch(const std::shared_ptr<Arrival>& arrival) noexcept {
  stop();
  // With a single core the helper would only take turns with the fetch.
  if (arrival == nullptr || arrival->expected() < from_ ||
      std::thread::hardware_concurrency() < 2) {
    return;
  }
  arrival_ = arrival;
  done_ = false;
  helper_ = startBlockingInterrupts(this, &ParseAhead::read);
}

void ParseAhead::read() noexcept {
  const ThrowingOnOutOfMemory gaveUpWhenShort;
  try {
    const int limit = kMaxActiveOps - parseDepth_ - kDepthMargin;
    const ParseHtmlOptions reading{
        .links = &read_.links, .inputSize = arrival_->expected(), .depthLimit = limit};
    read_.tree = parseHtml(std::make_shared<ArrivingStream>(arrival_), std::string(kHtmlSourceName),
                           nullptr, reading);
    done_ = true;
  } catch (...) {
    // The caller parses again and meets whatever stopped this parse in its own place.
    read_ = Read();
  }
}

void ParseAhead::stop() noexcept {
  if (arrival_ != nullptr) arrival_->cancel();
  if (helper_.joinable()) helper_.join();
  read_ = Read();
  arrival_.reset();
}

std::optional<ParseAhead::Read> ParseAhead::take(const std::string& page) {
  if (arrival_ == nullptr || !helper_.joinable()) return std::nullopt;
  const bool same = arrival_->data() == page.data() && arrival_->expected() == page.size() &&
                    arrival_->cameWhole();
  if (!same) {
    stop();
    return std::nullopt;
  }
  helper_.join();
  std::optional<Read> read;
  if (done_) read = std::move(read_);
  stop();
  return read;
}

}  // namespace pagelinks
