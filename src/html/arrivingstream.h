// A stream over a block that is still arriving, for a reader that starts before its input
// is whole.
#pragma once

#include <cstdint>
#include <memory>

#include "base/arrival.h"
#include "html/lexbase.h"

namespace pagelinks {

// Hands out the arrival's bytes in order, waiting for those that have not come yet. It
// runs out where the arrival ended, or at once when its reader cancelled.
class ArrivingStream final : public InputStream {
 public:
  explicit ArrivingStream(std::shared_ptr<Arrival> arrival) : arrival_(std::move(arrival)) {}

  int64_t readDataStr(char* buffer, int64_t bufferLen, int64_t first, int64_t last) override;
  void close() override {}

 private:
  std::shared_ptr<Arrival> arrival_;
  size_t pos_ = 0;
};

}  // namespace pagelinks
