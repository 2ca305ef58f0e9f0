// Helpers shared by the fetch tests: errors by kind and message, and sockets over a
// socket pair whose other end a thread feeds with scripted bytes.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "fetch/socketio.h"

namespace pagelinks::testing {

// Runs fn and reports whether it raised an Error of that kind and message.
inline ::testing::AssertionResult raisesError(const std::function<void()>& fn,
                                              const std::string& kind, const std::string& message) {
  try {
    fn();
  } catch (const Error& err) {
    if (err.kind() == kind && err.message() == message) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "raised " << err.kind() << " \"" << err.message()
                                         << "\", wanted " << kind << " \"" << message << "\"";
  }
  return ::testing::AssertionFailure() << "raised nothing, wanted " << kind;
}

// One end of a stream socket pair as a buffered Socket; a thread writes `bytes` into the
// other end and then closes it (so the reader sees the end of the stream).
class FedSocket {
 public:
  explicit FedSocket(std::string bytes, bool closeAfter = true) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    socket_ = newSocket(fds[0], AF_UNIX, SOCK_STREAM, 0, true);
    peer_.reset(fds[1]);
    writer_ = std::thread([this, data = std::move(bytes), closeAfter] {
      size_t done = 0;
      while (done < data.size()) {
        ssize_t n = ::send(peer_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      if (closeAfter) ::shutdown(peer_.get(), SHUT_WR);
    });
  }
  // The writer is done with the peer before the peer closes.
  ~FedSocket() { writer_.join(); }
  FedSocket(const FedSocket&) = delete;
  FedSocket& operator=(const FedSocket&) = delete;

  Socket& socket() { return *socket_; }
  SocketPtr& socketPtr() { return socket_; }
  int peer() const { return peer_.get(); }

 private:
  SocketPtr socket_;
  Fd peer_;
  std::thread writer_;
};

}  // namespace pagelinks::testing
