// A file descriptor with one owner.
#pragma once

namespace pagelinks {

// Move-only; -1 is empty. The destructor and reset() close quietly, because a failure
// there has no one to go to (and on the way out of a failure it must not hide the first
// one); only close() reports a failure, as an OSError.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ != -1; }

  // Gives the descriptor up without closing it.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the descriptor held, ignoring failure, and takes fd.
  void reset(int fd = -1) noexcept;

  // Closes the descriptor held; empty afterwards whether or not that failed.
  void close();

 private:
  int fd_ = -1;
};

}  // namespace pagelinks
