// Buffered socket I/O. See socketio.h.
#include "fetch/socketio.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/error.h"
#include "base/trace.h"
#include "fetch/sslcontext.h"

namespace pagelinks {

namespace {

NetCalls gNetCalls{&::send, &::recv, &::poll, &::getaddrinfo, &::freeaddrinfo};

// ---------------------------------------------------------------------------------------
// TLS: the only places where a TLS read or write differs from a plain one.

int clampToInt(int64_t count) { return static_cast<int>(std::min<int64_t>(count, INT_MAX)); }

void tlsSocketError(Socket& socket, int64_t result, int32_t err, SocketFlags flags,
                    CallSite site = {});

int64_t tlsWrite(Socket& socket, const char* data, int64_t count) {
  sslLib().ERR_clear_error();
  return sslLib().SSL_write(tlsOf(socket), data, clampToInt(count));
}

// After a read that returned 0 without close_notify: whether the transport simply ended.
// The library says so with its unexpected-eof reason since 3.0, and before that as a
// failed system call with neither a queued error nor a system error number.
bool isEndWithoutAlert(Socket& socket) {
  constexpr unsigned long kLibSsl = 20;
  constexpr unsigned long kReasonUnexpectedEof = 294;
  unsigned long code = sslLib().ERR_peek_last_error();
  switch (sslLib().SSL_get_error(tlsOf(socket), 0)) {
    case kSslErrorSsl:
      return ((code >> 23) & 0xFF) == kLibSsl && (code & 0x7FFFFF) == kReasonUnexpectedEof;
    case kSslErrorSyscall:
      return code == 0 && errno == 0;
    default:
      return false;
  }
}

int64_t tlsRead(Socket& socket, char* dest, int64_t count, CallSite site) {
  sslLib().ERR_clear_error();
  int result = sslLib().SSL_read(tlsOf(socket), dest, clampToInt(count));
  // Only the peer's close_notify ends a TLS stream (RFC 8446 section 6.1). A 0 for
  // anything else is an end that an attacker on the path could have made, and it
  // fails with the library's verdict; the reader must not take it for the end.
  if (result == 0 && sslLib().SSL_get_error(tlsOf(socket), 0) != kSslErrorZeroReturn) {
    socket.tlsEndedWithoutAlert = isEndWithoutAlert(socket);
    tlsSocketError(socket, 0, -1, SocketFlags{}, site);
  }
  return result;
}

int64_t tlsPending(Socket& socket) { return sslLib().SSL_pending(tlsOf(socket)); }

// The library's text for an error code.
std::string sslErrorText(unsigned long code) { return sslLib().ERR_error_string(code, nullptr); }

// socketError for a TLS socket and a result of 0 or less: the library's verdict decides.
// err is the system error number of the failed call, -1 for "the current one".
void tlsSocketError(Socket& socket, int64_t result, int32_t err, SocketFlags flags, CallSite site) {
  int32_t number = err == -1 ? errno : err;
  switch (sslLib().SSL_get_error(tlsOf(socket), static_cast<int>(result))) {
    case kSslErrorZeroReturn:
      raise(SslError("TLS/SSL connection failed to initiate, socket closed prematurely."),
            site.file, site.line);
    case kSslErrorWantConnect:
    case kSslErrorWantAccept:
    case kSslErrorWantRead:
    case kSslErrorWantWrite:
      raise(SslError("Not enough data on socket."), site.file, site.line);
    case kSslErrorWantX509Lookup:
      raise(SslError("Function for x509 lookup has been called."), site.file, site.line);
    case kSslErrorSyscall: {
      socket.tlsNoShutdown = true;
      if (isDisconnectionError(flags, number)) return;
      unsigned long code = sslLib().ERR_peek_last_error();
      if (code != 0)
        raise(SslError("IO error has occurred : " + sslErrorText(code)), site.file, site.line);
      if (result == 0) {
        raise(OSError(number,
                      "IO error has occurred because an EOF was observed that violates the "
                      "protocol"),
              site.file, site.line);
      }
      if (result == -1)
        raise(OSError(number, "IO error has occurred in the BIO layer"), site.file, site.line);
      raise(SslError("IO error has occurred : " + sslErrorText(0)), site.file, site.line);
    }
    case kSslErrorSsl:
      socket.tlsNoShutdown = true;
      raiseSSLError({}, site);
    default:
      raise(SslError("Unknown Error"), site.file, site.line);
  }
}

int64_t millisecondsOf(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

[[noreturn]] void raiseTimeout(const char* opName, CallSite site) {
  raise(TimeoutError(std::string("Call to '") + opName + "' timed out."), site.file, site.line);
}

// The system error number of a failed read, for socketError. On a TLS socket the
// library's verdict comes first and many verdicts have no number: there a missing number
// is 0, where getSocketError would raise before the library could name the failure.
int32_t failedReadErrno(Socket& socket, CallSite site = {}) {
  if (!socket.isSsl) return getSocketError(socket, site);
  return errno != 0 ? errno : socket.lastError;
}

// The failure path of a line read: a quiet disconnection empties the line.
void lineReadFailed(Socket& socket, std::string& line, int64_t result, SocketFlags flags,
                    CallSite site = {}) {
  int32_t err = failedReadErrno(socket, site);
  if (isDisconnectionError(flags, err)) line.clear();
  socketError(socket, result, err, flags, site);
}

}  // namespace

NetCalls& netCalls() { return gNetCalls; }

// ---------------------------------------------------------------------------------------
// The socket

// The TLS handle goes before the descriptor it was set on.
Socket::~Socket() { tlsHandle.reset(); }

SocketPtr newSocket(int32_t fd, int domain, int sockType, int protocol, bool buffered,
                    CallSite site) {
  PL_FUNC_AT(site);
  PL_ASSERT(fd >= 0);
  auto socket = std::make_unique<Socket>();
  socket->fd.reset(fd);
  socket->domain = domain;
  socket->sockType = sockType;
  socket->protocol = protocol;
  socket->buffered = buffered;
  return socket;
}

bool isDisconnectionError(SocketFlags flags, int32_t err) {
  return flags.has(SocketFlag::safeDisconnect) &&
         (err == ECONNRESET || err == EPIPE || err == ENETRESET);
}

void socketError(Socket& socket, int64_t result, int32_t err, SocketFlags flags, CallSite site) {
  PL_FUNC_AT(site);
  if (socket.isSsl) {
    if (result > 0) return;
    tlsSocketError(socket, result, err, flags);
    return;
  }
  if (result != -1) return;
  int32_t number = err == -1 ? getSocketError(socket) : err;
  if (isDisconnectionError(flags, number)) return;
  raise(OSError(number));
}

int32_t getSocketError(Socket& socket, CallSite site) {
  PL_FUNC_AT(site);
  if (errno != 0) return errno;
  if (socket.lastError != 0) return socket.lastError;
  raise(OSError(0, "No valid socket error code available"));
}

// ---------------------------------------------------------------------------------------
// Buffered I/O

bool isClosed(const Socket& socket) { return !socket.fd.valid(); }

bool hasDataBuffered(const Socket& socket) {
  if (socket.buffered && socket.bufLen > 0 && socket.bufPos != socket.bufLen) return true;
  return socket.isSsl && socket.tlsHasPeekChar;
}

int64_t send(Socket& socket, const char* data, int64_t count) {
  PL_ASSERT(!isClosed(socket));
  if (socket.isSsl) return tlsWrite(socket, data, count);
  return gNetCalls.send(socket.fd.get(), data, static_cast<size_t>(count), MSG_NOSIGNAL);
}

void send(Socket& socket, std::string_view data, SocketFlags flags, int retries, CallSite site) {
  PL_FUNC_AT(site);
  int64_t total = static_cast<int64_t>(data.size());
  int64_t written = 0;
  int retried = 0;
  while (written < total) {
    errno = 0;
    int64_t n = send(socket, data.data() + written, total - written);
    if (n > 0) {
      written += n;
      continue;
    }
    int32_t err = errno;
    // An attempt that writes nothing would be retried without end. For TLS a 0 is a
    // failure whose reason the library's verdict gives first.
    if (n == 0) {
      if (socket.isSsl) socketError(socket, 0, err, flags);
      raise(OSError(err, "Could not send all data."));
    }
    if (err == EINTR || err == EAGAIN) {
      if (++retried > retries) raise(OSError(err, "Could not send all data."));
      continue;
    }
    socketError(socket, -1, err, flags);
    // A quiet disconnection: the rest can never be written.
    raise(OSError(err, "Could not send all data."));
  }
}

int timeoutRead(Socket& socket, int64_t milliseconds) {
  pollfd p{};
  p.fd = socket.fd.get();
  p.events = POLLIN | POLLPRI;
  int ms = static_cast<int>(std::min<int64_t>(milliseconds, INT32_MAX));
  return gNetCalls.poll(&p, 1, ms);
}

int64_t waitFor(Socket& socket, Duration& waited, int64_t timeout, int64_t wanted,
                const char* opName, CallSite site) {
  PL_ASSERT(wanted >= 1);
  if (timeout == -1) return wanted;
  // A failure waits to be reported: the next read returns it without the system.
  if (socket.readFailurePending) return 1;
  if (socket.buffered && socket.bufLen > 0 && socket.bufPos < socket.bufLen) {
    return std::min(socket.bufLen - socket.bufPos, wanted);
  }
  int64_t remaining = timeout - millisecondsOf(waited);
  if (remaining < 1) raiseTimeout(opName, site);
  if (socket.isSsl) {
    if (hasDataBuffered(socket)) return 1;
    int64_t pending = tlsPending(socket);
    if (pending != 0) return std::min(pending, wanted);
  }
  auto start = std::chrono::steady_clock::now();
  if (!hasDataBuffered(socket)) {
    int rc = timeoutRead(socket, remaining);
    if (rc < 0) raise(OSError(errno), site.file, site.line);
    if (rc != 1) raiseTimeout(opName, site);
  }
  waited += std::chrono::steady_clock::now() - start;
  return 1;
}

int64_t uniRecv(Socket& socket, char* dest, int64_t count, int sysFlags, CallSite site) {
  PL_ASSERT(!isClosed(socket));
  if (socket.isSsl) return tlsRead(socket, dest, count, site);
  return gNetCalls.recv(socket.fd.get(), dest, static_cast<size_t>(count), sysFlags);
}

int64_t readIntoBuf(Socket& socket, int sysFlags, CallSite site) {
  if (socket.readFailurePending) {
    socket.readFailurePending = false;
    socket.bufPos = 0;
    socket.bufLen = 0;
    errno = socket.lastError;
    return -1;
  }
  // A read that ends the stream must not leave a stale number for getSocketError.
  errno = 0;
  int64_t n = uniRecv(socket, socket.buffer.data(), kReadBufferSize, sysFlags, site);
  if (n <= 0) {
    if (n < 0) socket.lastError = errno;
    socket.bufPos = 0;
    socket.bufLen = 0;
  } else {
    socket.bufLen = n;
    socket.bufPos = 0;
  }
  return n;
}

namespace {

// The buffered read of recv, with the bytes handed to `put` piece by piece as they leave
// the buffer: a caller that appends them to a text then copies each byte once, with no
// capacity to make and fill first.
template <typename Put>
int64_t recvBuffered(Socket& socket, int64_t count, Put put, CallSite site = {}) {
  if (socket.bufLen == 0) {
    int64_t r = readIntoBuf(socket, 0, site);
    if (r <= 0) return r;
  }
  int64_t read = 0;
  while (read < count) {
    if (socket.bufPos >= socket.bufLen) {
      int64_t r = readIntoBuf(socket, 0, site);
      if (r <= 0 && read > 0) {
        // The bytes go to the caller now; the failure must not get lost with this
        // return, or a reset would read as the end of the stream.
        socket.readFailurePending = r < 0;
        return read;
      }
      if (r <= 0) return r;
    }
    int64_t chunk = std::min(socket.bufLen - socket.bufPos, count - read);
    put(socket.buffer.data() + socket.bufPos, chunk);
    socket.bufPos += chunk;
    read += chunk;
  }
  return read;
}

}  // namespace

int64_t recv(Socket& socket, char* dest, int64_t count, CallSite site) {
  if (count == 0) return 0;
  if (socket.buffered) {
    return recvBuffered(
        socket, count,
        [dest](const char* from, int64_t n) mutable {
          std::memcpy(dest, from, static_cast<size_t>(n));
          dest += n;
        },
        site);
  }
  int64_t r = 0;
  if (socket.isSsl) {
    if (socket.tlsHasPeekChar) {
      dest[0] = socket.tlsPeekChar;
      socket.tlsHasPeekChar = false;
      if (count == 1) return 1;
      errno = 0;
      r = uniRecv(socket, dest + 1, count - 1, 0, site);
      if (r < 0) socket.lastError = errno;
      return r > 0 ? r + 1 : 1;
    }
    errno = 0;
    r = uniRecv(socket, dest, count, 0, site);
  } else {
    PL_ASSERT(!isClosed(socket));
    errno = 0;
    r = gNetCalls.recv(socket.fd.get(), dest, static_cast<size_t>(count), 0);
  }
  if (r < 0) socket.lastError = errno;
  return r;
}

int64_t recv(Socket& socket, char* dest, int64_t count, int64_t timeout, CallSite site) {
  Duration waited{};
  int64_t read = 0;
  while (read < count) {
    int64_t n = waitFor(socket, waited, timeout, count - read, "recv", site);
    int64_t r = recv(socket, dest + read, n, site);
    if (r == 0) break;
    if (r < 0) return r;
    read += r;
  }
  return read;
}

int64_t recv(Socket& socket, std::string& text, int64_t count, int64_t timeout, SocketFlags flags,
             CallSite site) {
  PL_FUNC_AT(site);
  text.resize(static_cast<size_t>(count));
  int64_t r =
      timeout == -1 ? recv(socket, text.data(), count) : recv(socket, text.data(), count, timeout);
  if (r < 0) {
    text.clear();
    int32_t err = failedReadErrno(socket);
    socketError(socket, r, err, flags);
    return r;
  }
  text.resize(static_cast<size_t>(r));
  return r;
}

int64_t recv(Socket& socket, std::string& text, AppendRead, int64_t count, int64_t timeout,
             SocketFlags flags, CallSite site) {
  PL_FUNC_AT(site);
  size_t start = text.size();
  int64_t r = 0;
  if (socket.buffered && timeout == -1 && count > 0) {
    r = recvBuffered(socket, count, [&text](const char* from, int64_t n) {
      text.append(from, static_cast<size_t>(n));
    });
  } else {
    text.resize(start + static_cast<size_t>(count));
    r = timeout == -1 ? recv(socket, text.data() + start, count)
                      : recv(socket, text.data() + start, count, timeout);
  }
  if (r < 0) {
    text.resize(start);
    // In the recv itself, so that a traceback names this line.
    int32_t err = failedReadErrno(socket);
    socketError(socket, r, err, flags);
    return r;
  }
  text.resize(start + static_cast<size_t>(r));
  return r;
}

std::string recv(Socket& socket, int64_t count, int64_t timeout, SocketFlags flags, CallSite site) {
  std::string text;
  recv(socket, text, count, timeout, flags, site);
  return text;
}

int64_t peekChar(Socket& socket, char& c, CallSite site) {
  if (socket.buffered) {
    if (socket.bufLen == 0 || socket.bufPos >= socket.bufLen) {
      int64_t r = readIntoBuf(socket, 0, site);
      if (r <= 0) return r;
    }
    c = socket.buffer[static_cast<size_t>(socket.bufPos)];
    return 1;
  }
  if (socket.isSsl) {
    if (!socket.tlsHasPeekChar) {
      errno = 0;
      int64_t r = uniRecv(socket, &socket.tlsPeekChar, 1, 0, site);
      if (r <= 0) {
        if (r < 0) socket.lastError = errno;
        return r;
      }
      socket.tlsHasPeekChar = true;
    }
    c = socket.tlsPeekChar;
    return 1;
  }
  PL_ASSERT(!isClosed(socket));
  errno = 0;
  int64_t r = gNetCalls.recv(socket.fd.get(), &c, 1, MSG_PEEK);
  if (r < 0) socket.lastError = errno;
  return r;
}

void readLine(Socket& socket, std::string& line, int64_t timeout, SocketFlags flags,
              int64_t maxLength, CallSite site) {
  PL_FUNC_AT(site);
  line.clear();
  Duration waited{};
  while (true) {
    waitFor(socket, waited, timeout, 1, "readLine");
    char c = 0;
    int64_t r = recv(socket, &c, 1);
    if (r < 0) {
      lineReadFailed(socket, line, r, flags);
      return;
    }
    if (r == 0) {
      line.clear();
      return;
    }
    if (c == '\r') {
      waitFor(socket, waited, timeout, 1, "readLine");
      char next = 0;
      r = peekChar(socket, next);
      if (r <= 0) {
        lineReadFailed(socket, line, r, flags);
        return;
      }
      if (next == '\n') recv(socket, &next, 1);
      if (line.empty()) line = "\r\n";
      return;
    }
    if (c == '\n') {
      if (line.empty()) line = "\r\n";
      return;
    }
    line += c;
    if (static_cast<int64_t>(line.size()) > maxLength) return;
  }
}

std::string recvLine(Socket& socket, int64_t timeout, SocketFlags flags, int64_t maxLength,
                     CallSite site) {
  PL_FUNC_AT(site);
  std::string line;
  readLine(socket, line, timeout, flags, maxLength);
  return line;
}

}  // namespace pagelinks
