// Connections and their TLS handshakes. See connect.h.
#include "fetch/connect.h"

#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <string>

#include "base/error.h"
#include "base/trace.h"
#include "fetch/ipaddress.h"
#include "fetch/sslcontext.h"

namespace pagelinks {

namespace {

// Blocks SIGPIPE for the calling thread while a TLS shutdown writes to a peer that may
// have gone. A failed write then leaves a SIGPIPE pending instead of delivering it;
// finish() takes that one off before the old mask comes back, so it never reaches the
// process later.
class SigPipeGuard {
 public:
  // Made where the operation declares it, so a failure names that line.
  explicit SigPipeGuard(CallSite site = {}) {
    if (sigemptyset(&old_) != 0 || sigemptyset(&pipeOnly_) != 0) {
      raise(OSError(errno), site.file, site.line);
    }
    if (sigaddset(&pipeOnly_, SIGPIPE) != 0) {
      raise(OSError(errno, "Couldn't add SIGPIPE to Sigset"), site.file, site.line);
    }
    int rc = pthread_sigmask(SIG_BLOCK, &pipeOnly_, &old_);
    if (rc != 0) raise(OSError(rc, "Couldn't block SIGPIPE"), site.file, site.line);
    wasBlocked_ = sigismember(&old_, SIGPIPE) == 1;
  }
  ~SigPipeGuard() {
    // Only reached without finish() when the body raised: restore quietly.
    if (!finished_ && !wasBlocked_) pthread_sigmask(SIG_UNBLOCK, &pipeOnly_, nullptr);
  }
  SigPipeGuard(const SigPipeGuard&) = delete;
  SigPipeGuard& operator=(const SigPipeGuard&) = delete;

  void finish(bool writeHitEpipe, CallSite site = {}) {
    finished_ = true;
    if (wasBlocked_) return;
    sigset_t pending;
    if (writeHitEpipe && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      int sig = 0;
      int rc = sigwait(&pipeOnly_, &sig);
      if (rc != 0) {
        pthread_sigmask(SIG_UNBLOCK, &pipeOnly_, nullptr);
        raise(OSError(rc, "Couldn't select SIGPIPE"), site.file, site.line);
      }
    }
    int rc = pthread_sigmask(SIG_UNBLOCK, &pipeOnly_, nullptr);
    if (rc != 0) raise(OSError(rc, "Couldn't unblock SIGPIPE"), site.file, site.line);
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
void tlsShutdown(Socket& socket, SocketFlags flags, CallSite site = {}) {
  PL_FUNC_AT(site);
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
  guard.finish(closedPeer && number == EPIPE);
  if (closedPeer && isDisconnectionError(flags, number)) return;
  socketError(socket, result, number, flags);
}

// ---------------------------------------------------------------------------------------
// Dialling: protocols, socket types and address families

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

}  // namespace

void AddrInfoDeleter::operator()(addrinfo* list) const noexcept { netCalls().freeaddrinfo(list); }

// ---------------------------------------------------------------------------------------
// Connections

AddrInfoList getAddrInfo(std::string_view host, uint16_t port, int family, int sockType,
                         Protocol protocol, CallSite site) {
  PL_FUNC_AT(site);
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
  int rc = netCalls().getaddrinfo(hostText.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) raise(OSError(errno, gai_strerror(rc)));
  return AddrInfoList(list);
}

SocketPtr dial(std::string_view host, uint16_t port, Protocol protocol, bool buffered,
               CallSite site) {
  PL_FUNC_AT(site);
  int sockType = sockTypeFor(protocol);
  int sysProtocol = toSysProtocol(protocol);
  AddrInfoList list = getAddrInfo(host, port, AF_UNSPEC, sockType, protocol);

  // At most one socket per family; every one but the connected one is closed on the way out.
  std::array<Fd, 4> sockets;

  int connectedFd = -1;
  int connectedFamily = AF_UNSPEC;
  int lastError = 0;
  bool tried = false;
  for (addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    int slot = familySlot(entry->ai_family);
    if (slot < 0) continue;
    Fd& fd = sockets[static_cast<size_t>(slot)];
    if (!fd.valid()) {
      fd.reset(::socket(entry->ai_family, sockType | SOCK_CLOEXEC, sysProtocol));
      if (!fd.valid()) {
        int err = errno;
        list.reset();
        raise(OSError(err));
      }
    }
    tried = true;
    if (::connect(fd.get(), entry->ai_addr, entry->ai_addrlen) == 0) {
      connectedFd = fd.release();  // no longer the table's to close
      connectedFamily = entry->ai_family;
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

void wrapSocket(const SslContextPtr& context, Socket& socket, CallSite site) {
  PL_FUNC_AT(site);
  PL_ASSERT(!socket.isSsl);
  socket.isSsl = true;
  socket.tlsContext = context;
  socket.tlsHandle.reset(sslLib().SSL_new(context->context));
  socket.tlsNoHandshake = false;
  socket.tlsHasPeekChar = false;
  socket.tlsNoShutdown = false;
  if (!socket.tlsHandle) raiseSSLError();
  if (sslLib().SSL_set_fd(tlsOf(socket), socket.fd.get()) != 1) raiseSSLError();
}

void wrapConnectedSocket(const SslContextPtr& context, Socket& socket, SslHandshakeType handshake,
                         std::string_view hostname, CallSite site) {
  PL_FUNC_AT(site);
  wrapSocket(context, socket);
  const SslFunctions& lib = sslLib();
  tolerateEofDuringHandshake(socket, true);
  if (handshake == SslHandshakeType::asServer) {
    lib.ERR_clear_error();
    errno = 0;
    int result = lib.SSL_accept(tlsOf(socket));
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
  socketError(socket, result);
  tolerateEofDuringHandshake(socket, false);
  if (!host.empty()) {
    checkCertName(socket, host);
  }
}

void checkCertName(Socket& socket, std::string_view hostname, CallSite site) {
  PL_FUNC_AT(site);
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

void close(Socket& socket, SocketFlags flags, CallSite site) {
  PL_FUNC_AT(site);
  // Whatever the TLS shutdown does, the handle is freed and the descriptor closed; a
  // shutdown failure travels on afterwards.
  struct Release {
    Socket& s;
    ~Release() {
      s.tlsHandle.reset();
      s.fd.reset();
    }
  } release{socket};
  if (socket.isSsl && socket.tlsHandle && !socket.tlsNoShutdown) {
    tlsShutdown(socket, flags);
  }
}

}  // namespace pagelinks
