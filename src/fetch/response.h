// Reading one response off a connection: the status line, the header block, the body
// framing (a length, chunks, or the rest of the connection), and whether the connection
// can carry the next request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "base/trace.h"
#include "fetch/httpcore.h"
#include "fetch/socket.h"

namespace pagelinks {

class Arrival;

// Shown each counted body of at least from() bytes as it begins to arrive, so that a
// reader can start on it before it is whole; the reads tell the arrival what has come.
// A smaller body costs nothing. Only a body whose room holds it whole is shown: its bytes
// never move while they arrive.
class BodyWatcher {
 public:
  explicit BodyWatcher(size_t from) noexcept : from_(from) {}
  BodyWatcher(const BodyWatcher&) = delete;
  BodyWatcher& operator=(const BodyWatcher&) = delete;
  virtual ~BodyWatcher() = default;

  size_t from() const noexcept { return from_; }
  virtual void watch(const std::shared_ptr<Arrival>& arrival) noexcept = 0;

 private:
  size_t from_;
};

// How far the room of a counted body is made resident ahead of the bytes that have
// arrived. Helpers bring the room's pages in ahead of the reads, so that the reads seldom
// wait for the kernel to clear a page; a couple of huge pages keep them ahead of the
// network. Never more than that: the length is the server's word, and a server that
// announces a quarter of a gigabyte and sends three bytes costs three bytes and this.
inline constexpr size_t kBodyResidentAhead = size_t{4} << 20;

// One exchange's answer.
struct Response {
  std::string version;  // "1.1" or "1.0"; empty when no status line came
  std::string status;   // e.g. "200 OK"
  HttpHeadersPtr headers;
  std::shared_ptr<std::string> body;
  // Whether the connection may carry the next request. A connection that ended while the
  // response was read is closed already.
  bool keepsConnection = true;
  // Set when the body ran to a TLS end without close_notify, which cannot be told from a
  // cut: the failure that reading it was, to be raised only if the body becomes the page.
  // A redirect or an error status is as sound without its body's end.
  std::exception_ptr possiblyCut;
};

using ResponsePtr = std::shared_ptr<Response>;

// A body being read off its connection.
struct BodyRead {
  Socket& socket;
  int64_t timeout;  // milliseconds for each read; -1 waits without limit
  std::shared_ptr<std::string> body;
  BodyWatcher* watcher = nullptr;
};

// Reads one response off the connection; watcher may be null.
ResponsePtr parseResponse(Socket& socket, int64_t timeout, bool getBody,
                          BodyWatcher* watcher = nullptr, CallSite site = {});
// Reads the body; false when the connection ends with it. Sets the response's
// possiblyCut for a body that ran to a TLS end without close_notify.
bool parseBody(BodyRead& read, Response& response, CallSite site = {});
void parseChunks(BodyRead& read, CallSite site = {});
// Reads up to size bytes (fewer only when the peer closes, which closes the connection),
// appended to the body when keep is set. flags decide whether a reset or broken
// connection counts as that close.
int64_t recvFull(BodyRead& read, int64_t size, int64_t timeout, bool keep,
                 SocketFlags flags = kSafeDisconnect, CallSite site = {});
// Whether a connection option is present: a token of any Connection field, each a
// comma-separated list (RFC 9110 section 7.6.1), compared without regard to case or the
// white space around it.
bool hasConnectionOption(const HttpHeaders& headers, std::string_view option);
// The status code, from the first three bytes of the status text.
int code(const Response& response, CallSite site = {});
[[noreturn]] void httpError(std::string message, CallSite site = {});

// The most distinct header names a response may have.
inline constexpr size_t kMaxHeaders = 10000;

// A signed decimal integer: an optional sign and at least one digit, nothing else.
// ValueError otherwise, and for a value outside 64 bits.
int64_t parseInteger(std::string_view text, CallSite site = {});

}  // namespace pagelinks
