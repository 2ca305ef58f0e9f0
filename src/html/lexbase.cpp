#include "html/lexbase.h"

#include <algorithm>
#include <cstring>

#include "driver/report.h"

namespace pagelinks {

std::shared_ptr<StringStream> StringStream::overView(std::string_view text) {
  return std::shared_ptr<StringStream>(new StringStream(ViewTag{}, text));
}

int64_t StringStream::readDataStr(std::string& buffer, int64_t first, int64_t last) {
  if (first < 0 || last >= static_cast<int64_t>(buffer.size())) {
    indexOutOfRange(first < 0 ? first : last, 0, static_cast<int64_t>(buffer.size()) - 1);
  }
  if (last < first) return 0;
  size_t n = std::min(static_cast<size_t>(last - first + 1), data_.size() - pos_);
  std::memcpy(buffer.data() + first, data_.data() + pos_, n);
  pos_ += n;
  return static_cast<int64_t>(n);
}

void StringStream::close() {}

std::shared_ptr<InputStream> newStringStream(std::string text) {
  return std::make_shared<StringStream>(std::move(text));
}

void CharReader::open(std::shared_ptr<InputStream> input, int64_t bufLen,
                      const CharSet& refillChars) {
  PL_FUNC();
  PL_ASSERT(bufLen > 0);
  PL_ASSERT(input != nullptr);
  input_ = std::move(input);
  cursor = 0;
  refillChars_ = refillChars;
  windowLen_ = bufLen;
  buf_.assign(static_cast<size_t>(bufLen + kScanPadding), '\0');
  sentinel_ = bufLen - 1;
  lineBegin_ = 0;
  lineNo = 1;
  PL_AT();
  fillBuffer();
  windowBase_ = 0;  // the first fill moved nothing
  skipUtf8Bom();
}

void CharReader::close() {
  if (input_ != nullptr) input_->close();
}

// Moves the unread tail behind the sentinel to the front and reads behind it, so the
// window again ends at a refill character or at the end marker.
void CharReader::fillBuffer() {
  PL_FUNC();
  int64_t len = windowLen_;
  PL_ASSERT(sentinel_ + 1 <= len);
  int64_t toCopy = len - (sentinel_ + 1);
  PL_ASSERT(toCopy >= 0);
  if (toCopy > 0) {
    std::memmove(buf_.data(), buf_.data() + sentinel_ + 1, static_cast<size_t>(toCopy));
  }
  windowBase_ += sentinel_ + 1;
  int64_t n = input_->readDataStr(buf_, toCopy, toCopy + sentinel_);
  int64_t s = toCopy + n;
  if (n < sentinel_ + 1) {
    buf_[static_cast<size_t>(s)] = '\0';
    sentinel_ = s;
    return;
  }
  int64_t from = s - 1;
  int64_t downTo = 0;
  for (;;) {
    PL_ASSERT(from < windowLen_);
    for (int64_t i = from; i >= downTo; --i) {
      if (refillChars_[static_cast<uint8_t>(buf_[static_cast<size_t>(i)])]) {
        sentinel_ = i;
        return;
      }
    }
    // No refill character in the whole window: it cannot end safely, so it doubles.
    int64_t old = windowLen_;
    windowLen_ = 2 * old;
    buf_.resize(static_cast<size_t>(windowLen_ + kScanPadding));
    int64_t more = input_->readDataStr(buf_, old, 2 * old - 1);
    if (more < old) {
      buf_[static_cast<size_t>(old + more)] = '\0';
      sentinel_ = old + more;
      return;
    }
    from = 2 * old - 1;
    downTo = old;
  }
}

int64_t CharReader::refillAt(int64_t pos) {
  if (pos != sentinel_) {
    assertionFailed("pos <= sentinel",
                    "pos " + std::to_string(pos) + ", sentinel " + std::to_string(sentinel_));
  }
  fillBuffer();
  cursor = 0;
  return 0;
}

int64_t CharReader::handleCR(int64_t pos) {
  PL_ASSERT(buf_[static_cast<size_t>(pos)] == '\r');
  ++lineNo;
  int64_t r = fillBaseLexer(pos);
  if (buf_[static_cast<size_t>(r)] == '\n') r = fillBaseLexer(r);
  lineBegin_ = r;
  return r;
}

int64_t CharReader::handleLF(int64_t pos) {
  PL_ASSERT(buf_[static_cast<size_t>(pos)] == '\n');
  ++lineNo;
  int64_t r = fillBaseLexer(pos);
  lineBegin_ = r;
  return r;
}

void CharReader::failNotRefill(int64_t pos) const {
  assertionFailed("buf[pos] in refillChars", "pos " + std::to_string(pos));
}

void CharReader::skipUtf8Bom() {
  if (windowLen_ >= 3 && buf_[0] == '\xEF' && buf_[1] == '\xBB' && buf_[2] == '\xBF') {
    cursor += 3;
    lineBegin_ += 3;
  }
}

}  // namespace pagelinks
