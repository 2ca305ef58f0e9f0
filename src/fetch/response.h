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

// The room of a counted body, given by the body's watcher: the fetch appends the body's
// bytes to bytes() and never more than the length it asked the room for, and tells of
// each read and, once, of the end.
class BodyRoom {
 public:
  BodyRoom() noexcept = default;
  BodyRoom(const BodyRoom&) = delete;
  BodyRoom& operator=(const BodyRoom&) = delete;
  virtual ~BodyRoom() = default;

  // Empty when given, with the whole length reserved: appending moves no byte.
  virtual std::string& bytes() noexcept = 0;
  // bytes() now holds count bytes.
  virtual void arrived(size_t count) noexcept = 0;
  // No more bytes come, also when a read failed; whole says whether all announced did.
  virtual void ended(bool whole) noexcept = 0;
};

// Told of each response as it is read, so that a reader can start on a counted body before
// it is whole, in a room it keeps. A body in a room is not in the response: the response's
// body is then empty, and the page is the watcher's to take from its room.
class BodyWatcher {
 public:
  BodyWatcher() noexcept = default;
  BodyWatcher(const BodyWatcher&) = delete;
  BodyWatcher& operator=(const BodyWatcher&) = delete;
  virtual ~BodyWatcher() = default;

  // A response begins: no room given before holds its body.
  virtual void newResponse() noexcept = 0;
  // The room for the response's counted body of length bytes (at least 1), kept by the
  // watcher until the next response; null, and the body is read into the response.
  virtual BodyRoom* roomFor(size_t length) noexcept = 0;
};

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
