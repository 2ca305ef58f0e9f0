// Connections and buffered socket I/O: resolving and dialling a host, the socket with its
// 4000-byte read buffer and its TLS state, whole writes, buffered reads, line reads with
// the HTTP line-ending rules, time-outs, and the translation of failed calls into errors.
//
// Plain and TLS sockets share one type. The TLS half (wrapping a connected socket,
// TLS reads, writes and shutdown) plugs into the few places marked "TLS slot" in net.cpp.
#pragma once

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fetch/ssllib.h"

namespace pagelinks {

struct SslContext;

// ---------------------------------------------------------------------------------------
// Flags and kinds

// Flags passed to closing, reading and writing.
enum class SocketFlag : uint8_t {
  peek = 1u << 0,
  // ECONNRESET, EPIPE and ENETRESET count as a quiet end of the connection.
  safeDisconnect = 1u << 1,
};

class SocketFlags {
 public:
  constexpr SocketFlags() = default;
  constexpr SocketFlags(SocketFlag flag) : bits_(static_cast<uint8_t>(flag)) {}  // NOLINT
  constexpr bool has(SocketFlag flag) const { return (bits_ & static_cast<uint8_t>(flag)) != 0; }
  constexpr SocketFlags operator|(SocketFlags other) const {
    SocketFlags out;
    out.bits_ = static_cast<uint8_t>(bits_ | other.bits_);
    return out;
  }

 private:
  uint8_t bits_ = 0;
};

inline constexpr SocketFlags kSafeDisconnect{SocketFlag::safeDisconnect};

enum class Protocol : uint8_t { tcp, udp, ip, ipv6, raw, icmp, icmpv6 };

enum class SslHandshakeType : uint8_t { asClient, asServer };

// One read from the connection fills at most this many bytes of the read buffer.
inline constexpr int64_t kReadBufferSize = 4000;
// The line length the HTTP reader allows.
inline constexpr int64_t kMaxLineLength = 1000000;

// ---------------------------------------------------------------------------------------
// The socket

// One connection. Owns its descriptor: the destructor releases the TLS handle and closes
// the descriptor quietly; only close() reports a failure.
struct Socket {
  Socket() = default;
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int32_t fd = -1;
  bool buffered = true;
  // One byte more than a read fills; the last byte is never written.
  std::array<char, kReadBufferSize + 1> buffer{};
  int64_t bufPos = 0;  // next unread byte
  int64_t bufLen = 0;  // bytes held; 0 is empty
  // TLS state, set when the connection is wrapped.
  bool isSsl = false;
  SslHandle tlsHandle;
  std::shared_ptr<SslContext> tlsContext;
  bool tlsNoHandshake = false;
  bool tlsHasPeekChar = false;
  char tlsPeekChar = 0;
  bool tlsNoShutdown = false;  // the TLS layer failed: close skips the TLS shutdown
  int32_t lastError = 0;       // last system error number recorded, 0 when none
  // A refill failed after a read had already copied bytes, so that read returned them
  // instead of the failure; the next refill reports it (the system reports a reset once).
  bool readFailurePending = false;
  int domain = AF_UNSPEC;
  int sockType = SOCK_STREAM;
  int protocol = IPPROTO_TCP;
};

using SocketPtr = std::unique_ptr<Socket>;

// ---------------------------------------------------------------------------------------
// Connections

// Frees with the resolver the list came from (see NetCalls).
struct AddrInfoDeleter {
  void operator()(addrinfo* list) const noexcept;
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Resolves host and port. OSError with the system's text and "Additional info: " and the
// resolver's text when resolution fails; ValueError "host contains a NUL byte", before
// any lookup, for a host that has one.
AddrInfoList getAddrInfo(std::string_view host, uint16_t port, int family, int sockType,
                         Protocol protocol);

// Resolves host and connects to the first address that accepts. At most one socket is made
// per address family; every socket but the connected one is closed. OSError for the last
// failed connect; IOError "Couldn't resolve address: " + host when nothing was tried.
SocketPtr dial(std::string_view host, uint16_t port, Protocol protocol = Protocol::tcp,
               bool buffered = true);

// A socket over a valid descriptor, with an empty read buffer.
SocketPtr newSocket(int32_t fd, int domain, int sockType, int protocol, bool buffered);

// Makes the socket a TLS socket over the context, before any handshake.
void wrapSocket(const std::shared_ptr<SslContext>& context, Socket& socket);

// Turns a connected socket into a TLS connection. As a client: the server name (for a host
// name, not for an IP address), the handshake, then checkCertName when a host is given.
void wrapConnectedSocket(const std::shared_ptr<SslContext>& context, Socket& socket,
                         SslHandshakeType handshake, std::string_view hostname = {});

// Checks the peer's certificate against the host: X509_check_host for a host name,
// X509_check_ip_asc for an IP address. SslError "SSL Certificate check failed." when it
// does not match, "No SSL certificate found." when the peer sent none.
void checkCertName(Socket& socket, std::string_view hostname);

// A parsed IP address: IPv4 uses the first four bytes.
struct IpAddress {
  enum class Family : uint8_t { ipv4, ipv6 };
  Family family = Family::ipv4;
  std::array<uint8_t, 16> bytes{};
};

// Reads the text form of an IPv4 address (four decimal groups, no leading zeros) or of an
// IPv6 address (RFC 4291 section 2.2). ValueError when the text is neither.
IpAddress parseIpAddress(std::string_view text);
bool isIpAddress(std::string_view text);

// True when flags hold safeDisconnect and the number is ECONNRESET, EPIPE or ENETRESET.
bool isDisconnectionError(SocketFlags flags, int32_t err);

// Translates a failed call on the socket (result, system error number, -1 meaning "ask
// getSocketError") into an error; returns when the failure is to be ignored.
void socketError(Socket& socket, int64_t result = -1, int32_t err = -1, SocketFlags flags = {});

// The current system error number, else the socket's last recorded one; OSError when
// neither is set.
int32_t getSocketError(Socket& socket);

// Shuts TLS down (when wrapped) and closes the descriptor; the descriptor becomes -1 even
// when the shutdown fails, and that failure is reported afterwards.
void close(Socket& socket, SocketFlags flags = kSafeDisconnect);

// ---------------------------------------------------------------------------------------
// Buffered I/O

using Duration = std::chrono::steady_clock::duration;

bool isClosed(const Socket& socket);
bool hasDataBuffered(const Socket& socket);

// One write attempt: the count written, or a negative value on failure.
int64_t send(Socket& socket, const char* data, int64_t count);
// Writes the whole text or raises. EINTR and EAGAIN are retried at most `retries` times.
void send(Socket& socket, std::string_view data, SocketFlags flags = kSafeDisconnect,
          int retries = 100);

// One poll for readable data: its result.
int timeoutRead(Socket& socket, int64_t milliseconds);
// How many bytes (1 to wanted) may be read now without waiting past the time-out; the time
// spent waiting is added to `waited`. TimeoutError "Call to '<opName>' timed out.".
int64_t waitFor(Socket& socket, Duration& waited, int64_t timeout, int64_t wanted,
                const char* opName);

// One read from the connection (TLS or plain).
int64_t uniRecv(Socket& socket, char* dest, int64_t count, int sysFlags);
// One read into the start of the read buffer.
int64_t readIntoBuf(Socket& socket, int sysFlags);

// Buffered read: waits for the whole count unless the stream ends; 0 at end of stream,
// negative on failure. A failure after some bytes returns those bytes, and the next read
// reports the failure.
int64_t recv(Socket& socket, char* dest, int64_t count);
// The same, bounded by a time-out in milliseconds (-1: none).
int64_t recv(Socket& socket, char* dest, int64_t count, int64_t timeout);
// Reads count bytes into text (fewer only at the end of the stream); the count read.
int64_t recv(Socket& socket, std::string& text, int64_t count, int64_t timeout = -1,
             SocketFlags flags = kSafeDisconnect);
// The bytes read, as a new text.
std::string recv(Socket& socket, int64_t count, int64_t timeout = -1,
                 SocketFlags flags = kSafeDisconnect);

// The next byte without consuming it: 1 when there is one, 0 at end of stream, negative
// on failure.
int64_t peekChar(Socket& socket, char& c);

// Reads one line. A line ends at CR LF, a bare LF or a bare CR; the ending is not kept and
// an empty line reads as "\r\n". The end of the stream reads as "" (a partial line is
// dropped). A line longer than maxLength stops after maxLength + 1 bytes.
void readLine(Socket& socket, std::string& line, int64_t timeout = -1,
              SocketFlags flags = kSafeDisconnect, int64_t maxLength = kMaxLineLength);
std::string recvLine(Socket& socket, int64_t timeout = -1, SocketFlags flags = kSafeDisconnect,
                     int64_t maxLength = kMaxLineLength);

// ---------------------------------------------------------------------------------------
// The system calls, behind a seam so tests can inject faults (EINTR, short writes).

struct NetCalls {
  ssize_t (*send)(int fd, const void* data, size_t count, int flags);
  ssize_t (*recv)(int fd, void* dest, size_t count, int flags);
  int (*poll)(pollfd* fds, nfds_t count, int timeout);
  int (*getaddrinfo)(const char* host, const char* service, const addrinfo* hints,
                     addrinfo** result);
  void (*freeaddrinfo)(addrinfo* list);
};

// The calls in use; tests may replace them and must restore them.
NetCalls& netCalls();

}  // namespace pagelinks
