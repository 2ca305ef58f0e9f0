// Standard descriptors that the caller left closed. See descriptors.h.
#include "driver/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pagelinks {

// A standard descriptor that the caller left closed is the lowest free number, so the
// first socket would take it: with standard output closed the printed page would go
// into the connection (beside the TLS stream, in clear text), with standard error closed
// a traceback would. Each closed one is held by /dev/null instead, opened for writing
// only, so that reading a closed standard input still fails with EBADF as it would have.
void occupyClosedStandardDescriptors() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower numbers are taken by now, so the open lands on this one.
    int held = open("/dev/null", O_WRONLY);
    if (held == -1) {
      // Without /dev/null, the write end of a pipe whose read end is closed: writes
      // fail with EPIPE (SIGPIPE is ignored before anything writes), reads with EBADF.
      int ends[2];
      if (pipe(ends) != 0) continue;
      held = ends[1];
      if (ends[0] == fd) {
        held = dup2(ends[1], fd);
        ::close(ends[1]);
      } else {
        ::close(ends[0]);
      }
    }
    if (held != fd && held != -1) {
      dup2(held, fd);
      ::close(held);
    }
  }
}

}  // namespace pagelinks
