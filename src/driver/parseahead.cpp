#include "driver/parseahead.h"

#include "base/trace.h"
#include "html/arrivingstream.h"
#include "html/htmlparser.h"

namespace pagelinks {

void ParseAhead::watch(const std::shared_ptr<Arrival>& arrival) noexcept {
  stop();
  if (arrival == nullptr) return;
  arrival_ = arrival;
  // Not started: the caller parses.
  if (!helper_.start(1, [this](unsigned) { read(); })) stop();
}

// Giving up (no memory, the depth budget met, an error of the page) leaves the parse to
// the caller, which meets whatever stopped this one in its own place.
void ParseAhead::read() {
  const ParseHtmlOptions reading{.links = &read_.links,
                                 .inputSize = arrival_->expected(),
                                 .depthLimit = helperDepthBudget(parseDepth_)};
  read_.tree = parseHtml(std::make_shared<ArrivingStream>(arrival_), std::string(kHtmlSourceName),
                         nullptr, reading);
}

void ParseAhead::cancel() noexcept {
  if (arrival_ != nullptr) arrival_->cancel();
}

void ParseAhead::stop() noexcept {
  if (helper_.running()) {
    cancel();
    (void)helper_.wait();
  }
  read_ = Read();
  arrival_.reset();
}

std::optional<ParseAhead::Read> ParseAhead::take() {
  if (arrival_ == nullptr || !helper_.running()) return std::nullopt;
  if (!arrival_->cameWhole()) {
    stop();
    return std::nullopt;
  }
  std::optional<Read> read;
  if (helper_.wait()) read = std::move(read_);
  stop();
  return read;
}

}  // namespace pagelinks
