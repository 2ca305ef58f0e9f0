// Connections and buffered socket I/O. See net.h.
#include "fetch/net.h"

#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "driver/report.h"
#include "fetch/sslcontext.h"

namespace pagelinks {

namespace {

NetCalls gNetCalls{&::send, &::recv, &::poll, &::getaddrinfo, &::freeaddrinfo};

// ---------------------------------------------------------------------------------------
// TLS: the only places where a TLS connection differs from a plain one.

SSL* tlsOf(Socket& socket) { return socket.tlsHandle.get(); }

int clampToInt(int64_t count) { return static_cast<int>(std::min<int64_t>(count, INT_MAX)); }

void tlsSocketError(Socket& socket, int64_t result, int32_t err, SocketFlags flags);

int64_t tlsWrite(Socket& socket, const char* data, int64_t count) {
  sslLib().ERR_clear_error();
  return sslLib().SSL_write(tlsOf(socket), data, clampToInt(count));
}

int64_t tlsRead(Socket& socket, char* dest, int64_t count) {
  sslLib().ERR_clear_error();
  int result = sslLib().SSL_read(tlsOf(socket), dest, clampToInt(count));
  // Only the peer's close_notify ends a TLS stream (RFC 8446 section 6.1). A 0 for
  // anything else is an end that an attacker on the path could have made, and it
  // fails with the library's verdict; the reader must not take it for the end.
  if (result == 0 && sslLib().SSL_get_error(tlsOf(socket), 0) != kSslErrorZeroReturn) {
    tlsSocketError(socket, 0, -1, SocketFlags{});
  }
  return result;
}

int64_t tlsPending(Socket& socket) { return sslLib().SSL_pending(tlsOf(socket)); }

// The library's text for an error code.
std::string sslErrorText(unsigned long code) { return sslLib().ERR_error_string(code, nullptr); }

// socketError for a TLS socket and a result of 0 or less: the library's verdict decides.
// err is the system error number of the failed call, -1 for "the current one".
void tlsSocketError(Socket& socket, int64_t result, int32_t err, SocketFlags flags) {
  int32_t number = err == -1 ? errno : err;
  switch (sslLib().SSL_get_error(tlsOf(socket), static_cast<int>(result))) {
    case kSslErrorZeroReturn:
      raise(SslError("TLS/SSL connection failed to initiate, socket closed prematurely."));
    case kSslErrorWantConnect:
    case kSslErrorWantAccept:
    case kSslErrorWantRead:
    case kSslErrorWantWrite:
      raise(SslError("Not enough data on socket."));
    case kSslErrorWantX509Lookup:
      raise(SslError("Function for x509 lookup has been called."));
    case kSslErrorSyscall: {
      socket.tlsNoShutdown = true;
      if (isDisconnectionError(flags, number)) return;
      unsigned long code = sslLib().ERR_peek_last_error();
      if (code != 0) raise(SslError("IO error has occurred : " + sslErrorText(code)));
      if (result == 0) {
        raise(OSError(number,
                      "IO error has occurred because an EOF was observed that violates the "
                      "protocol"));
      }
      if (result == -1) raise(OSError(number, "IO error has occurred in the BIO layer"));
      raise(SslError("IO error has occurred : " + sslErrorText(0)));
    }
    case kSslErrorSsl:
      socket.tlsNoShutdown = true;
      raiseSSLError();
    default:
      raise(SslError("Unknown Error"));
  }
}

// Blocks SIGPIPE for the calling thread while a TLS shutdown writes to a peer that may
// have gone. A failed write then leaves a SIGPIPE pending instead of delivering it;
// finish() takes that one off before the old mask comes back, so it never reaches the
// process later.
class SigPipeGuard {
 public:
  SigPipeGuard() {
    if (sigemptyset(&old_) != 0 || sigemptyset(&pipeOnly_) != 0) raise(OSError(errno));
    if (sigaddset(&pipeOnly_, SIGPIPE) != 0) {
      raise(OSError(errno, "Couldn't add SIGPIPE to Sigset"));
    }
    int rc = pthread_sigmask(SIG_BLOCK, &pipeOnly_, &old_);
    if (rc != 0) raise(OSError(rc, "Couldn't block SIGPIPE"));
    wasBlocked_ = sigismember(&old_, SIGPIPE) == 1;
  }
  ~SigPipeGuard() {
    // Only reached without finish() when the body raised: restore quietly.
    if (!finished_ && !wasBlocked_) pthread_sigmask(SIG_UNBLOCK, &pipeOnly_, nullptr);
  }
  SigPipeGuard(const SigPipeGuard&) = delete;
  SigPipeGuard& operator=(const SigPipeGuard&) = delete;

  void finish(bool writeHitEpipe) {
    finished_ = true;
    if (wasBlocked_) return;
    sigset_t pending;
    if (writeHitEpipe && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      int sig = 0;
      int rc = sigwait(&pipeOnly_, &sig);
      if (rc != 0) {
        pthread_sigmask(SIG_UNBLOCK, &pipeOnly_, nullptr);
        raise(OSError(rc, "Couldn't select SIGPIPE"));
      }
    }
    int rc = pthread_sigmask(SIG_UNBLOCK, &pipeOnly_, nullptr);
    if (rc != 0) raise(OSError(rc, "Couldn't unblock SIGPIPE"));
  }

 private:
  sigset_t old_{};
  sigset_t pipeOnly_{};
  bool wasBlocked_ = false;
  bool finished_ = false;
};

// While the handshake runs, a peer that goes has sent nothing that could be cut, and
// its end reads as the premature close it is. Once data flows, an end without
// close_notify may be a truncation and must fail: the tolerance is for the handshake only.
void tolerateEofDuringHandshake(Socket& socket, bool on) {
  // LibreSSL's fixed version number is below it too.
  if (sslVersionNumber() < kSslVersion3) return;
  SslOptionalFunctions& opt = sslOptional();
  auto change = on ? opt.SSL_set_options.find() : opt.SSL_clear_options.find();
  if (change != nullptr) change(tlsOf(socket), kSslOpIgnoreUnexpectedEof);
}

bool handshakeFinished(Socket& socket) {
  const SslFunctions& lib = sslLib();
  if (lib.SSL_in_init != nullptr) return lib.SSL_in_init(tlsOf(socket)) == 0;
  if (lib.SSL_state != nullptr) return (lib.SSL_state(tlsOf(socket)) & kSslStateInInitMask) == 0;
  raise(LibraryError("could not find symbol: SSL_in_init"));
}

// The TLS shutdown of close(), run only for a wrapped socket whose TLS layer is healthy.
// One way only (RFC 8446 section 6.1 lets the closing side go without the peer's
// close_notify): the program never reads from the connection again.
void tlsShutdown(Socket& socket, SocketFlags flags) {
  PL_FUNC();
  if (!handshakeFinished(socket)) return;
  SigPipeGuard guard;
  sslLib().ERR_clear_error();
  errno = 0;
  int result = sslLib().SSL_shutdown(tlsOf(socket));
  if (result == 0 || result == 1) {
    guard.finish(false);
    return;
  }
  int32_t number = errno;
  int verdict = sslLib().SSL_get_error(tlsOf(socket), result);
  bool closedPeer = verdict == kSslErrorSyscall || verdict == kSslErrorZeroReturn;
  PL_AT();
  guard.finish(closedPeer && number == EPIPE);
  if (closedPeer && isDisconnectionError(flags, number)) return;
  PL_AT();
  socketError(socket, result, number, flags);
}

// ---------------------------------------------------------------------------------------

int toSysProtocol(Protocol protocol) {
  switch (protocol) {
    case Protocol::tcp:
      return IPPROTO_TCP;
    case Protocol::udp:
      return IPPROTO_UDP;
    case Protocol::ip:
      return IPPROTO_IP;
    case Protocol::ipv6:
      return IPPROTO_IPV6;
    case Protocol::raw:
      return IPPROTO_RAW;
    case Protocol::icmp:
      return IPPROTO_ICMP;
    case Protocol::icmpv6:
      return IPPROTO_ICMPV6;
  }
  return IPPROTO_TCP;
}

int sockTypeFor(Protocol protocol) {
  switch (protocol) {
    case Protocol::tcp:
      return SOCK_STREAM;
    case Protocol::udp:
      return SOCK_DGRAM;
    default:
      return SOCK_RAW;
  }
}

// The families dial makes sockets for, one slot each.
int familySlot(int family) {
  switch (family) {
    case AF_UNSPEC:
      return 0;
    case AF_UNIX:
      return 1;
    case AF_INET:
      return 2;
    case AF_INET6:
      return 3;
    default:
      return -1;
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void rejectIp(std::string_view text, const char* why) {
  raise(ValueError("invalid IP address '" + std::string(text) + "': " + why));
}

// Four decimal groups separated by single dots; no group above 255, no leading zero.
void parseIpv4Into(std::string_view whole, std::string_view text, uint8_t* out) {
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < text.size() && isDigit(text[i])) {
      value = value * 10 + (text[i] - '0');
      if (value > 255) rejectIp(whole, "IPv4 group above 255");
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0) rejectIp(whole, "empty IPv4 group");
    if (digits > 1 && text[start] == '0') rejectIp(whole, "IPv4 group with a leading zero");
    if (groups == 4) rejectIp(whole, "more than four IPv4 groups");
    out[groups++] = static_cast<uint8_t>(value);
    if (i == text.size()) break;
    if (text[i] != '.') rejectIp(whole, "unexpected character");
    ++i;
  }
  if (groups != 4) rejectIp(whole, "fewer than four IPv4 groups");
}

// The groups of one side of "::" (or of the whole address). The IPv4 tail is allowed only
// when lastSide is set. Returns the number of 16-bit groups written.
int parseIpv6Side(std::string_view whole, std::string_view side, bool lastSide,
                  std::array<uint16_t, 8>& out) {
  int count = 0;
  if (side.empty()) return 0;
  size_t pos = 0;
  while (true) {
    size_t colon = side.find(':', pos);
    std::string_view piece =
        side.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (piece.empty()) rejectIp(whole, "empty IPv6 group");
    bool last = colon == std::string_view::npos;
    if (piece.find('.') != std::string_view::npos) {
      if (!last || !lastSide) rejectIp(whole, "IPv4 part before the end");
      if (count > 6) rejectIp(whole, "too many IPv6 groups");
      uint8_t v4[4];
      parseIpv4Into(whole, piece, v4);
      out[static_cast<size_t>(count++)] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      out[static_cast<size_t>(count++)] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
    } else {
      uint32_t value = 0;
      for (char c : piece) {
        int h = hexValue(c);
        if (h < 0) rejectIp(whole, "not a hexadecimal digit");
        value = value * 16 + static_cast<uint32_t>(h);
        if (value > 0xFFFF) rejectIp(whole, "IPv6 group above FFFF");
      }
      if (count >= 8) rejectIp(whole, "too many IPv6 groups");
      out[static_cast<size_t>(count++)] = static_cast<uint16_t>(value);
    }
    if (last) break;
    pos = colon + 1;
  }
  return count;
}

void parseIpv6Into(std::string_view text, IpAddress& address) {
  std::array<uint16_t, 8> head{};
  std::array<uint16_t, 8> tail{};
  size_t gap = text.find("::");
  int headCount = 0;
  int tailCount = 0;
  if (gap == std::string_view::npos) {
    headCount = parseIpv6Side(text, text, true, head);
    if (headCount != 8) rejectIp(text, "fewer than eight IPv6 groups");
  } else {
    if (text.find("::", gap + 1) != std::string_view::npos) rejectIp(text, "more than one '::'");
    headCount = parseIpv6Side(text, text.substr(0, gap), false, head);
    tailCount = parseIpv6Side(text, text.substr(gap + 2), true, tail);
    // "::" stands for at least one zero group.
    if (headCount + tailCount > 7) rejectIp(text, "too many IPv6 groups");
  }
  std::array<uint16_t, 8> groups{};
  std::copy_n(head.begin(), headCount, groups.begin());
  std::copy_n(tail.begin(), tailCount, groups.begin() + (8 - tailCount));
  for (size_t i = 0; i < 8; ++i) {
    address.bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    address.bytes[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
  }
}

int64_t millisecondsOf(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

[[noreturn]] void raiseTimeout(const char* opName) {
  raise(TimeoutError(std::string("Call to '") + opName + "' timed out."));
}

// The system error number of a failed read, for socketError. On a TLS socket the
// library's verdict comes first and many verdicts have no number: there a missing number
// is 0, where getSocketError would raise before the library could name the failure.
int32_t failedReadErrno(Socket& socket) {
  if (!socket.isSsl) return getSocketError(socket);
  return errno != 0 ? errno : socket.lastError;
}

// The failure path of a line read: a quiet disconnection empties the line.
void lineReadFailed(Socket& socket, std::string& line, int64_t result, SocketFlags flags) {
  int32_t err = failedReadErrno(socket);
  if (isDisconnectionError(flags, err)) line.clear();
  socketError(socket, result, err, flags);
}

}  // namespace

NetCalls& netCalls() { return gNetCalls; }

void AddrInfoDeleter::operator()(addrinfo* list) const noexcept { gNetCalls.freeaddrinfo(list); }

// ---------------------------------------------------------------------------------------
// The socket

Socket::~Socket() {
  tlsHandle.reset();
  if (fd != -1) ::close(fd);
}

SocketPtr newSocket(int32_t fd, int domain, int sockType, int protocol, bool buffered) {
  PL_FUNC();
  PL_ASSERT(fd >= 0);
  auto socket = std::make_unique<Socket>();
  socket->fd = fd;
  socket->domain = domain;
  socket->sockType = sockType;
  socket->protocol = protocol;
  socket->buffered = buffered;
  return socket;
}

// ---------------------------------------------------------------------------------------
// Connections

AddrInfoList getAddrInfo(std::string_view host, uint16_t port, int family, int sockType,
                         Protocol protocol) {
  PL_FUNC();
  // The resolver takes a C string: a NUL would end the name there and send the
  // connection to whatever the part before it names.
  if (host.find('\0') != std::string_view::npos) raise(ValueError("host contains a NUL byte"));
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = sockType;
  hints.ai_protocol = toSysProtocol(protocol);
  if (family == AF_INET6) hints.ai_flags = AI_V4MAPPED;
  std::string service = sockType == SOCK_RAW ? std::string() : std::to_string(port);
  std::string hostText(host);
  addrinfo* list = nullptr;
  int rc = gNetCalls.getaddrinfo(hostText.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) raise(OSError(errno, gai_strerror(rc)));
  return AddrInfoList(list);
}

SocketPtr dial(std::string_view host, uint16_t port, Protocol protocol, bool buffered) {
  PL_FUNC();
  int sockType = sockTypeFor(protocol);
  int sysProtocol = toSysProtocol(protocol);
  PL_AT();
  AddrInfoList list = getAddrInfo(host, port, AF_UNSPEC, sockType, protocol);

  // At most one socket per family; every one but the connected one is closed on the way out.
  struct FamilySockets {
    std::array<int, 4> fds{-1, -1, -1, -1};
    ~FamilySockets() {
      for (int fd : fds) {
        if (fd != -1) ::close(fd);
      }
    }
  } sockets;

  int connectedFd = -1;
  int connectedFamily = AF_UNSPEC;
  int lastError = 0;
  bool tried = false;
  for (addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    int slot = familySlot(entry->ai_family);
    if (slot < 0) continue;
    int& fd = sockets.fds[static_cast<size_t>(slot)];
    if (fd == -1) {
      fd = ::socket(entry->ai_family, sockType | SOCK_CLOEXEC, sysProtocol);
      if (fd == -1) {
        int err = errno;
        list.reset();
        raise(OSError(err));
      }
    }
    tried = true;
    if (::connect(fd, entry->ai_addr, entry->ai_addrlen) == 0) {
      connectedFd = fd;
      connectedFamily = entry->ai_family;
      fd = -1;  // no longer the table's to close
      break;
    }
    lastError = errno;
  }
  list.reset();

  if (connectedFd != -1) {
    return newSocket(connectedFd, connectedFamily, sockType, sysProtocol, buffered);
  }
  if (tried) raise(OSError(lastError));
  raise(IOError("Couldn't resolve address: " + std::string(host)));
}

void wrapSocket(const SslContextPtr& context, Socket& socket) {
  PL_FUNC();
  PL_ASSERT(!socket.isSsl);
  socket.isSsl = true;
  socket.tlsContext = context;
  socket.tlsHandle.reset(sslLib().SSL_new(context->context));
  socket.tlsNoHandshake = false;
  socket.tlsHasPeekChar = false;
  socket.tlsNoShutdown = false;
  if (!socket.tlsHandle) raiseSSLError();
  if (sslLib().SSL_set_fd(tlsOf(socket), socket.fd) != 1) raiseSSLError();
}

void wrapConnectedSocket(const SslContextPtr& context, Socket& socket, SslHandshakeType handshake,
                         std::string_view hostname) {
  PL_FUNC();
  PL_AT();
  wrapSocket(context, socket);
  const SslFunctions& lib = sslLib();
  tolerateEofDuringHandshake(socket, true);
  if (handshake == SslHandshakeType::asServer) {
    lib.ERR_clear_error();
    errno = 0;
    int result = lib.SSL_accept(tlsOf(socket));
    PL_AT();
    socketError(socket, result);
    tolerateEofDuringHandshake(socket, false);
    return;
  }
  std::string host(hostname);
  // RFC 6066 section 3: a server name is a host name; IP literals are not sent.
  if (!host.empty() && !isIpAddress(host)) {
    lib.SSL_ctrl(tlsOf(socket), kSslCtrlSetTlsextHostname, kTlsextNametypeHostName, host.data());
  }
  lib.ERR_clear_error();
  errno = 0;
  int result = lib.SSL_connect(tlsOf(socket));
  PL_AT();
  socketError(socket, result);
  tolerateEofDuringHandshake(socket, false);
  if (!host.empty()) {
    PL_AT();
    checkCertName(socket, host);
  }
}

void checkCertName(Socket& socket, std::string_view hostname) {
  PL_FUNC();
  PL_ASSERT(socket.isSsl);
  SslOptionalFunctions& opt = sslOptional();
  auto getPeer = opt.SSL_get_peer_certificate.find();
  if (getPeer == nullptr) getPeer = opt.SSL_get1_peer_certificate.find();
  if (getPeer == nullptr) raise(SslError("SSL import failed"));
  X509Handle cert(getPeer(tlsOf(socket)));
  if (!cert) raise(SslError("No SSL certificate found."));
  std::string host(hostname);
  int result;
  if (isIpAddress(host)) {
    // An address is matched against the certificate's IP address entries only
    // (RFC 6125 section 1.7.2); without this any trusted certificate would pass.
    PL_AT();
    result = opt.X509_check_ip_asc.require()(cert.get(), host.c_str(), 0);
  } else {
    // RFC 6125 section 6.4: DNS names, wildcards in the left-most label. The subject's
    // common name counts only when the certificate has no DNS name at all (section
    // 6.4.4); otherwise a certificate issued for other names would pass on its subject.
    result = sslLib().X509_check_host(cert.get(), host.data(), host.size(), kX509CheckFlagsNone,
                                      nullptr);
  }
  cert.reset();
  if (result != 1) raise(SslError("SSL Certificate check failed."));
}

IpAddress parseIpAddress(std::string_view text) {
  PL_FUNC();
  if (text.empty()) rejectIp(text, "empty text");
  IpAddress address;
  if (text.find(':') != std::string_view::npos) {
    address.family = IpAddress::Family::ipv6;
    parseIpv6Into(text, address);
  } else {
    address.family = IpAddress::Family::ipv4;
    parseIpv4Into(text, text, address.bytes.data());
  }
  return address;
}

bool isIpAddress(std::string_view text) {
  PL_FUNC();
  try {
    parseIpAddress(text);
    return true;
  } catch (const ValueError&) {
    // The rejection's reason never reaches the user: the text is then a host name.
    return false;
  }
}

bool isDisconnectionError(SocketFlags flags, int32_t err) {
  return flags.has(SocketFlag::safeDisconnect) &&
         (err == ECONNRESET || err == EPIPE || err == ENETRESET);
}

void socketError(Socket& socket, int64_t result, int32_t err, SocketFlags flags) {
  PL_FUNC();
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

int32_t getSocketError(Socket& socket) {
  PL_FUNC();
  if (errno != 0) return errno;
  if (socket.lastError != 0) return socket.lastError;
  raise(OSError(0, "No valid socket error code available"));
}

void close(Socket& socket, SocketFlags flags) {
  PL_FUNC();
  // Whatever the TLS shutdown does, the handle is freed and the descriptor closed; a
  // shutdown failure travels on afterwards.
  struct Release {
    Socket& s;
    ~Release() {
      s.tlsHandle.reset();
      if (s.fd != -1) ::close(s.fd);
      s.fd = -1;
    }
  } release{socket};
  if (socket.isSsl && socket.tlsHandle && !socket.tlsNoShutdown) {
    PL_AT();
    tlsShutdown(socket, flags);
  }
}

// ---------------------------------------------------------------------------------------
// Buffered I/O

bool isClosed(const Socket& socket) { return socket.fd == -1; }

bool hasDataBuffered(const Socket& socket) {
  if (socket.buffered && socket.bufLen > 0 && socket.bufPos != socket.bufLen) return true;
  return socket.isSsl && socket.tlsHasPeekChar;
}

int64_t send(Socket& socket, const char* data, int64_t count) {
  PL_ASSERT(!isClosed(socket));
  if (socket.isSsl) return tlsWrite(socket, data, count);
  return gNetCalls.send(socket.fd, data, static_cast<size_t>(count), MSG_NOSIGNAL);
}

void send(Socket& socket, std::string_view data, SocketFlags flags, int retries) {
  PL_FUNC();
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
    PL_AT();
    socketError(socket, -1, err, flags);
    // A quiet disconnection: the rest can never be written.
    raise(OSError(err, "Could not send all data."));
  }
}

int timeoutRead(Socket& socket, int64_t milliseconds) {
  pollfd p{};
  p.fd = socket.fd;
  p.events = POLLIN | POLLPRI;
  int ms = static_cast<int>(std::min<int64_t>(milliseconds, INT32_MAX));
  return gNetCalls.poll(&p, 1, ms);
}

int64_t waitFor(Socket& socket, Duration& waited, int64_t timeout, int64_t wanted,
                const char* opName) {
  PL_ASSERT(wanted >= 1);
  if (timeout == -1) return wanted;
  // A failure waits to be reported: the next read returns it without the system.
  if (socket.readFailurePending) return 1;
  if (socket.buffered && socket.bufLen > 0 && socket.bufPos < socket.bufLen) {
    return std::min(socket.bufLen - socket.bufPos, wanted);
  }
  int64_t remaining = timeout - millisecondsOf(waited);
  if (remaining < 1) raiseTimeout(opName);
  if (socket.isSsl) {
    if (hasDataBuffered(socket)) return 1;
    int64_t pending = tlsPending(socket);
    if (pending != 0) return std::min(pending, wanted);
  }
  auto start = std::chrono::steady_clock::now();
  if (!hasDataBuffered(socket)) {
    int rc = timeoutRead(socket, remaining);
    if (rc < 0) raise(OSError(errno));
    if (rc != 1) raiseTimeout(opName);
  }
  waited += std::chrono::steady_clock::now() - start;
  return 1;
}

int64_t uniRecv(Socket& socket, char* dest, int64_t count, int sysFlags) {
  PL_ASSERT(!isClosed(socket));
  if (socket.isSsl) return tlsRead(socket, dest, count);
  return gNetCalls.recv(socket.fd, dest, static_cast<size_t>(count), sysFlags);
}

int64_t readIntoBuf(Socket& socket, int sysFlags) {
  if (socket.readFailurePending) {
    socket.readFailurePending = false;
    socket.bufPos = 0;
    socket.bufLen = 0;
    errno = socket.lastError;
    return -1;
  }
  // A read that ends the stream must not leave a stale number for getSocketError.
  errno = 0;
  int64_t n = uniRecv(socket, socket.buffer.data(), kReadBufferSize, sysFlags);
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

int64_t recv(Socket& socket, char* dest, int64_t count) {
  if (count == 0) return 0;
  if (socket.buffered) {
    if (socket.bufLen == 0) {
      int64_t r = readIntoBuf(socket, 0);
      if (r <= 0) return r;
    }
    int64_t read = 0;
    while (read < count) {
      if (socket.bufPos >= socket.bufLen) {
        int64_t r = readIntoBuf(socket, 0);
        if (r <= 0 && read > 0) {
          // The bytes go to the caller now; the failure must not get lost with this
          // return, or a reset would read as the end of the stream.
          socket.readFailurePending = r < 0;
          return read;
        }
        if (r <= 0) return r;
      }
      int64_t chunk = std::min(socket.bufLen - socket.bufPos, count - read);
      std::memcpy(dest + read, socket.buffer.data() + socket.bufPos, static_cast<size_t>(chunk));
      socket.bufPos += chunk;
      read += chunk;
    }
    return read;
  }
  int64_t r = 0;
  if (socket.isSsl) {
    if (socket.tlsHasPeekChar) {
      dest[0] = socket.tlsPeekChar;
      socket.tlsHasPeekChar = false;
      if (count == 1) return 1;
      errno = 0;
      r = uniRecv(socket, dest + 1, count - 1, 0);
      if (r < 0) socket.lastError = errno;
      return r > 0 ? r + 1 : 1;
    }
    errno = 0;
    r = uniRecv(socket, dest, count, 0);
  } else {
    PL_ASSERT(!isClosed(socket));
    errno = 0;
    r = gNetCalls.recv(socket.fd, dest, static_cast<size_t>(count), 0);
  }
  if (r < 0) socket.lastError = errno;
  return r;
}

int64_t recv(Socket& socket, char* dest, int64_t count, int64_t timeout) {
  Duration waited{};
  int64_t read = 0;
  while (read < count) {
    int64_t n = waitFor(socket, waited, timeout, count - read, "recv");
    int64_t r = recv(socket, dest + read, n);
    if (r == 0) break;
    if (r < 0) return r;
    read += r;
  }
  return read;
}

int64_t recv(Socket& socket, std::string& text, int64_t count, int64_t timeout, SocketFlags flags) {
  PL_FUNC();
  text.resize(static_cast<size_t>(count));
  int64_t r =
      timeout == -1 ? recv(socket, text.data(), count) : recv(socket, text.data(), count, timeout);
  if (r < 0) {
    text.clear();
    PL_AT();
    int32_t err = failedReadErrno(socket);
    socketError(socket, r, err, flags);
    return r;
  }
  text.resize(static_cast<size_t>(r));
  return r;
}

std::string recv(Socket& socket, int64_t count, int64_t timeout, SocketFlags flags) {
  std::string text;
  recv(socket, text, count, timeout, flags);
  return text;
}

int64_t peekChar(Socket& socket, char& c) {
  if (socket.buffered) {
    if (socket.bufLen == 0 || socket.bufPos >= socket.bufLen) {
      int64_t r = readIntoBuf(socket, 0);
      if (r <= 0) return r;
    }
    c = socket.buffer[static_cast<size_t>(socket.bufPos)];
    return 1;
  }
  if (socket.isSsl) {
    if (!socket.tlsHasPeekChar) {
      errno = 0;
      int64_t r = uniRecv(socket, &socket.tlsPeekChar, 1, 0);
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
  int64_t r = gNetCalls.recv(socket.fd, &c, 1, MSG_PEEK);
  if (r < 0) socket.lastError = errno;
  return r;
}

void readLine(Socket& socket, std::string& line, int64_t timeout, SocketFlags flags,
              int64_t maxLength) {
  PL_FUNC();
  line.clear();
  Duration waited{};
  while (true) {
    waitFor(socket, waited, timeout, 1, "readLine");
    char c = 0;
    int64_t r = recv(socket, &c, 1);
    if (r < 0) {
      PL_AT();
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
        PL_AT();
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

std::string recvLine(Socket& socket, int64_t timeout, SocketFlags flags, int64_t maxLength) {
  PL_FUNC();
  std::string line;
  readLine(socket, line, timeout, flags, maxLength);
  return line;
}

}  // namespace pagelinks
