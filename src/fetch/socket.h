// The connection type shared by socket I/O and connecting: the socket with its 4000-byte
// read buffer and its TLS state, and the flags that its operations take. Plain and TLS
// sockets share one type. Reading and writing are in socketio.h; dialling, the TLS
// handshake and closing in connect.h.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>

#include "base/fd.h"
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

  Fd fd;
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
  // The peer's transport ended without close_notify. The read that saw it failed, since
  // such an end may be a cut; a caller to whom a cut does not matter can tell it apart.
  bool tlsEndedWithoutAlert = false;
  int32_t lastError = 0;  // last system error number recorded, 0 when none
  // A refill failed after a read had already copied bytes, so that read returned them
  // instead of the failure; the next refill reports it (the system reports a reset once).
  bool readFailurePending = false;
  int domain = AF_UNSPEC;
  int sockType = SOCK_STREAM;
  int protocol = IPPROTO_TCP;
};

using SocketPtr = std::unique_ptr<Socket>;

// The TLS handle that the library calls take; null while the socket is plain.
inline SSL* tlsOf(Socket& socket) { return socket.tlsHandle.get(); }

}  // namespace pagelinks
