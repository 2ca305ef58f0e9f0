/*
 * Copies the next bytes of a shared arrival into the reader's buffer, waiting until enough have
 * come, with pos_ keeping the place between calls.
 */
#include "html/arrivingstream.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"

namespace pagelinks {

int64_t ArrivingStream::readDataStr(char* buffer, int64_t bufferLen, int64_t first, int64_t last) {
  if (first < 0 || last >= bufferLen) {
    indexOutOfRange(first < 0 ? first : last, 0, bufferLen - 1);
  }
  if (last < first) return 0;
  const size_t wanted =
      std::min(static_cast<size_t>(last - first + 1), arrival_->expected() - pos_);
  const size_t have = arrival_->awaitAtLeast(pos_ + wanted);
  // An arrival that ends early may leave have at or below pos_, where the subtraction would wrap.
  const size_t n = have > pos_ ? std::min(wanted, have - pos_) : 0;
  if (n > 0) std::memcpy(buffer + first, arrival_->data() + pos_, n);
  pos_ += n;
  return static_cast<int64_t>(n);
}

}  // namespace pagelinks
