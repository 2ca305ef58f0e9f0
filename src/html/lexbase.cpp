#include "html/lexbase.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/error.h"
#include "base/pagememory.h"
#include "base/scan.h"
#include "base/trace.h"

namespace pagelinks {

std::shared_ptr<StringStream> StringStream::overView(std::string_view text) {
  return std::shared_ptr<StringStream>(new StringStream(ViewTag{}, text));
}

// Whole huge pages at a time: the page's room is advised to be huge pages, and a range
// that ends inside one splits it, to be given back small page by small page. Over the
// page's last whole huge page and the part after it, the pages go back in small steps all
// the same: the tree's memory is brought in ahead of its use, so while the page's last
// bytes are read the tree holds about all it will, and what is held of the page then is
// held at the run's peak. Steps keep the calls few; the reader's window takes far less at
// a time. The room stays its owner's, a heap that may hand it out again for small blocks
// once the page is freed, so what went back whole is no longer advised to be huge pages.
void StringStream::discardHandedOut() noexcept {
  constexpr uintptr_t kHuge = kHugePageSize;
  constexpr uintptr_t kSmallStep = kHuge / 32;
  const auto start = reinterpret_cast<uintptr_t>(data_.data());
  const uintptr_t reader = start + pos_;
  const uintptr_t lastHuge = (start + data_.size()) & ~(kHuge - 1);
  const uintptr_t smallFrom = lastHuge >= start + kHuge ? lastHuge - kHuge : start;
  uintptr_t upTo = reader & ~(reader < smallFrom ? kHuge - 1 : kSmallStep - 1);
  if (pos_ == data_.size()) upTo = reader;
  if (upTo <= start + discarded_) return;
  char* from = const_cast<char*>(data_.data()) + discarded_;
  discardPages(from, upTo - start - discarded_);
  adviseSmallPages(from, upTo - start - discarded_);
  discarded_ = upTo - start;
}

int64_t StringStream::readDataStr(char* buffer, int64_t bufferLen, int64_t first, int64_t last) {
  if (first < 0 || last >= bufferLen) {
    indexOutOfRange(first < 0 ? first : last, 0, bufferLen - 1);
  }
  if (last < first) return 0;
  size_t n = std::min(static_cast<size_t>(last - first + 1), data_.size() - pos_);
  if (n > 0) std::memcpy(buffer + first, data_.data() + pos_, n);
  pos_ += n;
  if (discarding_ && n > 0) discardHandedOut();
  if (pos_ == data_.size() && !owned_.empty()) {
    std::string().swap(owned_);
    data_ = std::string_view();
    pos_ = 0;
  }
  return static_cast<int64_t>(n);
}

void StringStream::close() {}

std::shared_ptr<InputStream> newStringStream(std::string text) {
  return std::make_shared<StringStream>(std::move(text));
}

CharReader::~CharReader() { std::free(buf_); }

void CharReader::resizeWindow(int64_t len) {
  void* p = std::realloc(buf_, static_cast<size_t>(len + kScanPadding));
  if (p == nullptr) throw std::bad_alloc();
  buf_ = static_cast<char*>(p);
  windowLen_ = len;
  // The padding is only ever loaded, never taken as input; zeros keep those loads
  // deterministic.
  std::memset(buf_ + len, 0, kScanPadding);
}

void CharReader::open(std::shared_ptr<InputStream> input, int64_t bufLen,
                      const CharSet& refillChars, CallSite site) {
  PL_FUNC_AT(site);
  PL_ASSERT(bufLen > 0);
  PL_ASSERT(input != nullptr);
  input_ = std::move(input);
  cursor = 0;
  pinKeep_ = nullptr;
  refillChars_ = refillChars;
  refillCount_ = 0;
  if (refillChars.count() <= std::size(refillList_)) {
    for (int c = 0; c < 256; ++c) {
      if (refillChars[static_cast<size_t>(c)]) refillList_[refillCount_++] = static_cast<char>(c);
    }
  } else {
    refillCount_ = -1;
  }
  std::free(buf_);
  buf_ = nullptr;
  resizeWindow(bufLen);
  // Only the first window is cleared in advance: it is small, and what lies behind the
  // input in it is then the same on every run.
  std::memset(buf_, 0, static_cast<size_t>(bufLen));
  sentinel_ = bufLen - 1;
  lineBegin_ = 0;
  lineNo = 1;
  fillBuffer();
  windowBase_ = 0;  // the first fill moved nothing
  skipUtf8Bom();
}

void CharReader::close() {
  if (input_ != nullptr) input_->close();
}

// Moves the unread tail behind the sentinel to the front and reads behind it, so the
// window again ends at a refill character or at the end marker.
void CharReader::fillBuffer(CallSite site) {
  PL_FUNC_AT(site);
  if (pinKeep_ != nullptr) [[unlikely]] {
    pinKeep_->assign(buf_ + pinFrom_, static_cast<size_t>(pinTo_ - pinFrom_));
    pinKeep_ = nullptr;
  }
  int64_t len = windowLen_;
  PL_ASSERT(sentinel_ + 1 <= len);
  int64_t toCopy = len - (sentinel_ + 1);
  PL_ASSERT(toCopy >= 0);
  if (toCopy > 0) {
    std::memmove(buf_, buf_ + sentinel_ + 1, static_cast<size_t>(toCopy));
  }
  windowBase_ += sentinel_ + 1;
  int64_t n = input_->readDataStr(buf_, windowLen_, toCopy, toCopy + sentinel_);
  int64_t s = toCopy + n;
  if (n < sentinel_ + 1) {
    buf_[s] = '\0';
    sentinel_ = s;
    return;
  }
  int64_t from = s - 1;
  int64_t downTo = 0;
  for (;;) {
    PL_ASSERT(from < windowLen_);
    int64_t found = lastRefillChar(from, downTo);
    if (found >= 0) {
      sentinel_ = found;
      return;
    }
    // No refill character in the whole window: it cannot end safely, so it doubles.
    int64_t old = windowLen_;
    resizeWindow(2 * old);
    int64_t more = input_->readDataStr(buf_, windowLen_, old, 2 * old - 1);
    if (more < old) {
      buf_[old + more] = '\0';
      sentinel_ = old + more;
      return;
    }
    from = 2 * old - 1;
    downTo = old;
  }
}

int64_t CharReader::lastRefillChar(int64_t from, int64_t downTo) const {
  if (from < downTo) return -1;
  if (refillCount_ >= 0) {
    // A window that holds no refill character (one long text run) is scanned whole
    // before it doubles, so this goes a block at a time.
    const char* found =
        scan::lastOf(std::string_view(refillList_, static_cast<size_t>(refillCount_)),
                     buf_ + downTo, static_cast<size_t>(from - downTo + 1));
    return found == nullptr ? -1 : found - buf_;
  }
  for (int64_t i = from; i >= downTo; --i) {
    if (refillChars_[static_cast<uint8_t>(buf_[i])]) return i;
  }
  return -1;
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
  PL_ASSERT(buf_[pos] == '\r');
  ++lineNo;
  int64_t r = fillBaseLexer(pos);
  if (buf_[r] == '\n') r = fillBaseLexer(r);
  lineBegin_ = r;
  return r;
}

int64_t CharReader::handleLF(int64_t pos) {
  PL_ASSERT(buf_[pos] == '\n');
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
