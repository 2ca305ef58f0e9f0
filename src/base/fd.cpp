#include "base/fd.h"

#include <unistd.h>

#include <cerrno>

#include "base/error.h"

namespace pagelinks {

void Fd::reset(int fd) noexcept {
  if (fd_ != -1 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

void Fd::close() {
  int fd = release();
  if (fd == -1) return;
  // On Linux the descriptor is gone even when close is interrupted; closing it again
  // could close one that another open has been given since.
  if (::close(fd) != 0 && errno != EINTR) raise(OSError(errno));
}

}  // namespace pagelinks
