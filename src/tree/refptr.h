// RefPtr: the shared handle of the document tree's objects (nodes, attribute tables).
//
// The counts are plain integers inside the object: the tree is used by one thread only,
// and a page can have millions of nodes, so the handle is one pointer and the count costs
// four bytes of the object. The pointee type supplies two functions found by lookup in
// its namespace: refRetain(T*) and refRelease(T*), the latter freeing at zero.
#pragma once

#include <cstddef>
#include <utility>

namespace pagelinks {

template <class T>
class RefPtr {
 public:
  RefPtr() noexcept = default;
  RefPtr(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor): absent
  // Takes a further reference to p (p may be null).
  explicit RefPtr(T* p) noexcept : p_(p) {
    if (p_ != nullptr) refRetain(p_);
  }
  RefPtr(const RefPtr& other) noexcept : RefPtr(other.p_) {}
  RefPtr(RefPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  // Copy and swap: a self-assignment takes a further reference first, so it is safe.
  RefPtr& operator=(const RefPtr& other) noexcept {  // NOLINT(bugprone-unhandled-self-assignment)
    RefPtr(other).swap(*this);
    return *this;
  }
  RefPtr& operator=(RefPtr&& other) noexcept {
    RefPtr(std::move(other)).swap(*this);
    return *this;
  }
  ~RefPtr() {
    if (p_ != nullptr) refRelease(p_);
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  void swap(RefPtr& other) noexcept { std::swap(p_, other.p_); }

  // Gives up the reference without releasing it; the caller now owns it.
  T* detach() noexcept { return std::exchange(p_, nullptr); }

  friend bool operator==(const RefPtr& a, const RefPtr& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const RefPtr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace pagelinks
