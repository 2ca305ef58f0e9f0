// Buffered socket I/O: whole writes, buffered reads, line reads with the HTTP line-ending
// rules, time-outs, and the translation of failed calls into errors. TLS sockets read and
// write through the library here; making and closing connections is in connect.h.
#pragma once

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/trace.h"
#include "fetch/socket.h"

namespace pagelinks {

// A socket over a valid descriptor, with an empty read buffer.
SocketPtr newSocket(int32_t fd, int domain, int sockType, int protocol, bool buffered,
                    CallSite site = {});

// True when flags hold safeDisconnect and the number is ECONNRESET, EPIPE or ENETRESET.
bool isDisconnectionError(SocketFlags flags, int32_t err);

// Translates a failed call on the socket (result, system error number, -1 meaning "ask
// getSocketError") into an error; returns when the failure is to be ignored.
void socketError(Socket& socket, int64_t result = -1, int32_t err = -1, SocketFlags flags = {},
                 CallSite site = {});

// The current system error number, else the socket's last recorded one; OSError when
// neither is set.
int32_t getSocketError(Socket& socket, CallSite site = {});

// ---------------------------------------------------------------------------------------
// Buffered I/O

using Duration = std::chrono::steady_clock::duration;

bool isClosed(const Socket& socket);
bool hasDataBuffered(const Socket& socket);

// One write attempt: the count written, or a negative value on failure.
int64_t send(Socket& socket, const char* data, int64_t count);
// Writes the whole text or raises. EINTR and EAGAIN are retried at most `retries` times.
void send(Socket& socket, std::string_view data, SocketFlags flags = kSafeDisconnect,
          int retries = 100, CallSite site = {});

// One poll for readable data: its result.
int timeoutRead(Socket& socket, int64_t milliseconds);
// How many bytes (1 to wanted) may be read now without waiting past the time-out; the time
// spent waiting is added to `waited`. TimeoutError "Call to '<opName>' timed out.".
int64_t waitFor(Socket& socket, Duration& waited, int64_t timeout, int64_t wanted,
                const char* opName, CallSite site = {});

// One read from the connection (TLS or plain).
int64_t uniRecv(Socket& socket, char* dest, int64_t count, int sysFlags, CallSite site = {});
// One read into the start of the read buffer.
int64_t readIntoBuf(Socket& socket, int sysFlags, CallSite site = {});

// Buffered read: waits for the whole count unless the stream ends; 0 at end of stream,
// negative on failure. A failure after some bytes returns those bytes, and the next read
// reports the failure.
int64_t recv(Socket& socket, char* dest, int64_t count, CallSite site = {});
// The same, bounded by a time-out in milliseconds (-1: none).
int64_t recv(Socket& socket, char* dest, int64_t count, int64_t timeout, CallSite site = {});
// Reads count bytes into text (fewer only at the end of the stream); the count read.
int64_t recv(Socket& socket, std::string& text, int64_t count, int64_t timeout = -1,
             SocketFlags flags = kSafeDisconnect, CallSite site = {});
// The same, with the bytes read appended to text; a failure leaves text as it was. A body
// read piece by piece grows this way without a piece of its own to fill and copy again.
struct AppendRead {};
inline constexpr AppendRead kAppendRead{};
int64_t recv(Socket& socket, std::string& text, AppendRead, int64_t count, int64_t timeout = -1,
             SocketFlags flags = kSafeDisconnect, CallSite site = {});
// The bytes read, as a new text.
std::string recv(Socket& socket, int64_t count, int64_t timeout = -1,
                 SocketFlags flags = kSafeDisconnect, CallSite site = {});

// The next byte without consuming it: 1 when there is one, 0 at end of stream, negative
// on failure.
int64_t peekChar(Socket& socket, char& c, CallSite site = {});

// Reads one line. A line ends at CR LF, a bare LF or a bare CR; the ending is not kept and
// an empty line reads as "\r\n". The end of the stream reads as "" (a partial line is
// dropped). A line longer than maxLength stops after maxLength + 1 bytes.
void readLine(Socket& socket, std::string& line, int64_t timeout = -1,
              SocketFlags flags = kSafeDisconnect, int64_t maxLength = kMaxLineLength,
              CallSite site = {});
std::string recvLine(Socket& socket, int64_t timeout = -1, SocketFlags flags = kSafeDisconnect,
                     int64_t maxLength = kMaxLineLength, CallSite site = {});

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
