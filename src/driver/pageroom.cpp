// The room of a counted page. See pageroom.h.
#include "driver/pageroom.h"

#include <new>

#include "base/helpers.h"
#include "base/pagememory.h"
#include "driver/pagesizes.h"

namespace pagelinks {

namespace {

// The room is only a speed-up's: without it the fetch reads the body the plain way.
bool reserveRoom(std::string& bytes, size_t size) {
  try {
    const AllocationMayFail mayFail;
    bytes.reserve(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<PageRoom> PageRoom::make(size_t length, bool readAhead) {
  std::shared_ptr<PageRoom> room(new PageRoom());
  std::string& bytes = room->bytes_;
  if (!reserveRoom(bytes, length)) return nullptr;
  room->room_ = bytes.capacity();
  // The reads write the room from its front: a large body faults in a huge page at a time.
  adviseHugePages(bytes.data(), room->room_);
  room->ahead_.emplace(bytes.data(), room->room_, Prefault::How::populate);
  room->allowAhead(0);
  if (readAhead) {
    room->arriving_ =
        std::make_shared<Arrival>(std::shared_ptr<const char>(room, bytes.data()), length);
  }
  return room;
}

PageRoom::~PageRoom() {
  if (arriving_ != nullptr) arriving_->end(false);
}

void PageRoom::arrived(size_t count) noexcept {
  allowAhead(count);
  if (arriving_ != nullptr) arriving_->arrived(count);
}

void PageRoom::ended(bool whole) noexcept {
  whole_ = whole;
  if (arriving_ != nullptr) {
    arriving_->end(whole);
    arriving_.reset();
  }
  // The helpers stop after the steps under way.
  ahead_.reset();
}

// In whole steps, so that the helpers are woken once a step rather than once a read.
void PageRoom::allowAhead(size_t count) noexcept {
  const size_t upTo = count + kBodyResidentAhead;
  if (!ahead_ || upTo <= allowed_) return;
  allowed_ = (upTo + Prefault::kStep - 1) / Prefault::kStep * Prefault::kStep;
  ahead_->allow(allowed_);
}

}  // namespace pagelinks
