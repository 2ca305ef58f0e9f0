// The room a counted page is read into: the driver's, lent to the fetch while the
// page arrives, and made from the policy in driver/pagesizes.h.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/arrival.h"
#include "base/prefault.h"
#include "fetch/response.h"

namespace pagelinks {

// The whole announced length is reserved when the room is made, and the fetch appends no
// more than that, so the bytes never move while they arrive: a reader may read them where
// they lie through the arrival, which holds the room. The room itself is neither copied
// nor moved; the page leaves it only by take(), once nothing reads it there. Only what
// has arrived, and kBodyResidentAhead past it, is ever made resident: helpers bring those
// pages in ahead of the reads, advised to be huge pages.
class PageRoom final : public BodyRoom {
 public:
  // The room of a body of length bytes, with an arrival for a reader when readAhead; null
  // where the system has no room for it, and the fetch then reads the body the plain way.
  static std::shared_ptr<PageRoom> make(size_t length, bool readAhead);
  ~PageRoom() override;

  std::string& bytes() noexcept override { return bytes_; }
  void arrived(size_t count) noexcept override;
  void ended(bool whole) noexcept override;

  // The reader's side of the bytes, until they have ended; null when not read ahead.
  const std::shared_ptr<Arrival>& arrival() const noexcept { return arriving_; }
  // Whether the fetch has ended the body with all of its bytes.
  bool cameWhole() const noexcept { return whole_; }
  // The page, for the driver to keep once no reader is left on it; the room is empty after.
  std::string take() noexcept { return std::move(bytes_); }

 private:
  PageRoom() noexcept = default;
  void allowAhead(size_t count) noexcept;

  std::string bytes_;
  size_t room_ = 0;
  std::optional<Prefault> ahead_;
  size_t allowed_ = 0;  // how far into the room the helpers may go
  // Until the end: it holds the room, and the room lets it go when the bytes end.
  std::shared_ptr<Arrival> arriving_;
  bool whole_ = false;
};

}  // namespace pagelinks
