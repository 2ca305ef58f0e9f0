// Fuzzes response reading: the input is what the server sends, read through the real
// buffered socket (one end of a socket pair whose other end has sent the bytes and closed).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "driver/report.h"
#include "fetch/httpclient.h"

namespace {

// Inputs must fit in the socket pair's buffer so no writer thread is needed.
constexpr size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pagelinks;
  if (size < 1 || size > kMaxInput) return 0;
  // The first byte chooses the request kind: a HEAD reads no body.
  bool getBody = (data[0] & 1) == 0;
  ++data;
  --size;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  int sndbuf = 4 * static_cast<int>(kMaxInput);
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(fds[1], data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;  // a full buffer only shortens the input
    done += static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  HttpClientPtr client = newHttpClient("fuzz", 5, nullptr, nullptr, -1, newHttpHeaders(false));
  client->socket = newSocket(fds[0], AF_UNIX, SOCK_STREAM, 0, true);
  client->connected = true;
  try {
    ResponsePtr response = parseResponse(*client, getBody);
    (void)code(*response);
    (void)responseContent(*response);
  } catch (const Error&) {
    // Malformed responses are refused with an error; that is the expected outcome.
  }
  close(*client);
  ::close(fds[1]);
  return 0;
}
