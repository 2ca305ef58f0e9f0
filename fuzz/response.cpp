// Fuzzes response reading through the real client.
//
// The first input byte picks the scene:
//  * one response, read with parseResponse from one end of a socket pair while a writer
//    thread sends the rest of the input into the other end in pieces of fuzzer-chosen
//    sizes (so bodies of any size arrive split at any point);
//  * a script of responses, served by a loopback TCP server in this process to the real
//    getContent: redirects, kept-alive and closed connections, reconnects.
// The rest of the input is what the server sends, with two shorthands so that small
// inputs can make large bodies and name the server: 0xFE c h l stands for h * 256 + l
// copies of c, and 0xFC (in a script) for the server's port number. In a script, 0xFD
// separates the responses; the first byte of each says whether the server closes the
// connection after it. Every wait is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "fetch/connect.h"
#include "fetch/httpclient.h"
#include "fetch/socketio.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxExpanded = 1 << 20;
constexpr uint8_t kRepeat = 0xFE;
constexpr uint8_t kPort = 0xFC;
constexpr uint8_t kNextResponse = 0xFD;
// No single input may take long: after this the server closes whatever it is given.
constexpr auto kServerDeadline = std::chrono::milliseconds(500);

// Small deterministic generator for the piece sizes.
struct Pieces {
  uint32_t state;
  size_t largest;
  size_t next() {
    state = state * 1103515245u + 12345u;
    return 1 + (state >> 8) % largest;
  }
};

Pieces piecesFor(uint8_t control, uint8_t seed) {
  // Sizes around the socket's 4000-byte read buffer and the 64 KiB of a socket's queue.
  static constexpr size_t kLargest[8] = {1, 7, 100, 3999, 4000, 4001, 65536, 300000};
  return Pieces{seed * 2654435761u + 1, kLargest[(control >> 2) & 7]};
}

// Expands the shorthands; false when the result would be too large.
bool expand(std::string_view in, std::string_view port, std::string& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(in[i]);
    if (c == kRepeat && i + 3 < in.size()) {
      size_t copies = static_cast<uint8_t>(in[i + 2]) * 256u + static_cast<uint8_t>(in[i + 3]);
      if (out.size() + copies > kMaxExpanded) return false;
      out.append(copies, in[i + 1]);
      i += 3;
    } else if (c == kPort && !port.empty()) {
      out.append(port);
    } else {
      out.push_back(in[i]);
    }
    if (out.size() > kMaxExpanded) return false;
  }
  return true;
}

// Sends all of text in pieces; false when the peer went away or the deadline passed.
bool sendInPieces(int fd, std::string_view text, Pieces& pieces, Clock::time_point deadline) {
  size_t done = 0;
  while (done < text.size()) {
    // At most about a thousand pieces, so that a large body in tiny pieces stays quick.
    size_t n = std::min(std::max(pieces.next(), text.size() / 1024), text.size() - done);
    size_t sent = 0;
    while (sent < n) {
      pollfd p{fd, POLLOUT, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t r = ::send(fd, text.data() + done + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r <= 0) return false;
      sent += static_cast<size_t>(r);
    }
    done += n;
    std::this_thread::yield();  // give the reader a chance to see the piece alone
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// One response over a socket pair.

void readOneResponse(const uint8_t* data, size_t size) {
  using namespace pagelinks;
  bool getBody = (data[0] & 1) == 0;
  Pieces pieces = piecesFor(data[0], data[1]);
  std::string bytes;
  if (!expand(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2), {}, bytes)) {
    return;
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::thread writer([&] {
    (void)sendInPieces(fds[1], bytes, pieces, Clock::now() + kServerDeadline);
    ::shutdown(fds[1], SHUT_WR);
  });
  SocketPtr socket = newSocket(fds[0], AF_UNIX, SOCK_STREAM, 0, true);
  try {
    ResponsePtr response = parseResponse(*socket, -1, getBody);
    (void)code(*response);
    (void)responseContent(*response);
  } catch (const Error&) {
    // Malformed responses are refused with an error; that is the expected outcome.
  }
  try {
    if (!isClosed(*socket)) close(*socket, kSafeDisconnect);
  } catch (const Error&) {
  }
  // The writer sees the closed end (or has finished) and stops.
  writer.join();
  ::close(fds[1]);
}

// ---------------------------------------------------------------------------------------
// A script of responses from a loopback server.

// Whether the client is blocked waiting for data, and how often it has blocked: the
// server must not wait for a request while the client waits for more of a response.
std::atomic<bool> gClientWaiting{false};
std::atomic<uint64_t> gClientWaits{0};
std::atomic<int> gClientFd{-1};
std::atomic<bool> gClientDone{false};
uint16_t gPort = 0;

ssize_t watchedRecv(int fd, void* dest, size_t count, int flags) {
  ssize_t r = ::recv(fd, dest, count, flags | MSG_DONTWAIT);
  if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || (flags & MSG_DONTWAIT) != 0) {
    return r;
  }
  ++gClientWaits;
  gClientFd = fd;
  gClientWaiting = true;
  r = ::recv(fd, dest, count, flags);
  gClientWaiting = false;
  return r;
}

int watchedPoll(pollfd* fds, nfds_t count, int timeout) {
  int r = ::poll(fds, count, 0);
  if (r != 0 || timeout == 0) return r;
  ++gClientWaits;
  gClientFd = count > 0 ? fds[0].fd : -1;
  gClientWaiting = true;
  r = ::poll(fds, count, timeout);
  gClientWaiting = false;
  return r;
}

// Every name is this process's server: nothing is looked up, nothing leaves the machine.
int loopbackOnly(const char*, const char*, const addrinfo* hints, addrinfo** result) {
  addrinfo only = *hints;
  only.ai_family = AF_INET;
  only.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  return ::getaddrinfo("127.0.0.1", std::to_string(gPort).c_str(), &only, result);
}

int listener() {
  static int fd = [] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s, 64) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    gPort = ntohs(addr.sin_port);
    return s;
  }();
  return fd;
}

enum class Wait { request, closed, stop };

// The server looks at its sockets in slices this short, and takes the client for stuck
// after this many quiet slices in a row (2 ms).
constexpr long kSliceNs = 100000;
constexpr int kQuietSlices = 20;

// One slice of waiting for fd: true when it is ready.
bool readyWithinSlice(int fd, short events) {
  pollfd p{fd, events, 0};
  timespec slice{0, kSliceNs};
  return ::ppoll(&p, 1, &slice, nullptr) > 0;
}

// Waits for the end of a request head on fd. The client sends no request bodies.
Wait awaitRequest(int fd, Clock::time_point deadline) {
  std::string head;
  uint64_t seenWaits = 0;
  int quietSlices = 0;
  for (;;) {
    if (Clock::now() > deadline || gClientDone) return Wait::stop;
    if (readyWithinSlice(fd, POLLIN)) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Wait::closed;
      if (n > 0) head.append(buf, static_cast<size_t>(n));
      if (head.find("\r\n\r\n") != std::string::npos) return Wait::request;
      quietSlices = 0;
      continue;
    }
    // The client has been blocked on one read through a few slices with nothing to read:
    // it waits for more of a response that has no more, so only a close moves it on.
    // (Bytes it has not yet woken up for are still counted as unread.)
    uint64_t waits = gClientWaits;
    int unread = 0;
    if (gClientWaiting && waits == seenWaits && ::ioctl(gClientFd, FIONREAD, &unread) == 0 &&
        unread == 0) {
      if (++quietSlices >= kQuietSlices) return Wait::closed;
    } else {
      quietSlices = 0;
    }
    seenWaits = waits;
  }
}

// Serves the script until the client is done. Once the script is used up or the deadline
// has passed, every connection is closed as soon as it comes, so the client, which waits
// without a time-out as the program does, always gets an answer or an end.
void serveScript(const std::vector<std::string>& script, Pieces pieces) {
  auto deadline = Clock::now() + kServerDeadline;
  size_t next = 0;
  while (!gClientDone) {
    if (!readyWithinSlice(listener(), POLLIN)) continue;
    int conn = ::accept4(listener(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) continue;
    while (next < script.size()) {
      Wait w = awaitRequest(conn, deadline);
      if (w != Wait::request) break;
      const std::string& response = script[next++];
      bool closeAfter = !response.empty() && (response[0] & 1) != 0;
      std::string_view bytes = std::string_view(response).substr(response.empty() ? 0 : 1);
      if (!sendInPieces(conn, bytes, pieces, deadline) || closeAfter) break;
    }
    ::close(conn);
  }
}

void runScript(const uint8_t* data, size_t size) {
  using namespace pagelinks;
  int listen = listener();
  std::string port = std::to_string(gPort);
  std::vector<std::string> script(1);
  for (size_t i = 2; i < size; ++i) {
    if (data[i] == kNextResponse) {
      script.emplace_back();
      continue;
    }
    size_t end = i;
    while (end < size && data[end] != kNextResponse) ++end;
    std::string_view piece(reinterpret_cast<const char*>(data + i), end - i);
    if (!expand(piece, port, script.back())) return;
    i = end - 1;
  }

  NetCalls saved = netCalls();
  netCalls().recv = watchedRecv;
  netCalls().poll = watchedPoll;
  netCalls().getaddrinfo = loopbackOnly;
  gClientDone = false;
  gClientWaiting = false;
  std::thread server(serveScript, std::cref(script), piecesFor(data[0], data[1]));
  HttpClientPtr client = newHttpClient("fuzz", 5, nullptr, nullptr, -1, newHttpHeaders(false));
  try {
    (void)getContent(*client, "http://127.0.0.1:" + port + "/");
  } catch (const Error&) {
    // Refused responses, too many redirects, a closed connection: answers, not faults.
  }
  try {
    close(*client);
  } catch (const Error&) {
  }
  gClientDone = true;
  server.join();
  netCalls() = saved;
  // Connections the server never took are dropped so the next input starts clean.
  for (int conn; (conn = ::accept4(listen, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(conn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // SIGPIPE is ignored by the program too: a write to a closed peer fails with EPIPE.
  static const bool ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)ignored;
  if (size < 2) return 0;
  if ((data[0] & 2) == 0) {
    readOneResponse(data, size);
  } else {
    runScript(data, size);
  }
  return 0;
}
