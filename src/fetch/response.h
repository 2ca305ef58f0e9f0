// Reading one response from the client's connection: the status line, the header block
// and the body framing (a length, chunks, or the rest of the connection).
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

struct HttpClient;

// One exchange's answer.
struct Response {
  std::string version;  // "1.1" or "1.0"; empty when no status line came
  std::string status;   // e.g. "200 OK"
  HttpHeadersPtr headers;
  std::shared_ptr<std::string> body;
  // Set when the body ran to a TLS end without close_notify, which cannot be told from a
  // cut: the failure that reading it was, to be raised only if the body becomes the page.
  // A redirect or an error status is as sound without its body's end.
  std::exception_ptr possiblyCut;
};

using ResponsePtr = std::shared_ptr<Response>;

// Reads one response; closes the client when the response ends its connection.
ResponsePtr parseResponse(HttpClient& client, bool getBody, CallSite site = {});
// Reads the body into the client's body. Returns the failure to raise if the body is used,
// for a body that ran to a TLS end without close_notify; null otherwise.
std::exception_ptr parseBody(HttpClient& client, const HttpHeaders& headers,
                             std::string_view version, CallSite site = {});
// Whether a connection option (a token of the Connection header) is present, compared
// without regard to case.
bool hasConnectionOption(const HttpHeaders& headers, std::string_view option);
void parseChunks(HttpClient& client, CallSite site = {});
// Reads up to size bytes (fewer only when the peer closes, which closes the client).
// flags decide whether a reset or broken connection counts as that close.
int64_t recvFull(HttpClient& client, int64_t size, int64_t timeout, bool keep,
                 SocketFlags flags = kSafeDisconnect, CallSite site = {});
// The status code, from the first three bytes of the status text.
int code(const Response& response, CallSite site = {});
[[noreturn]] void httpError(std::string message, CallSite site = {});

// The most distinct header names a response may have.
inline constexpr size_t kMaxHeaders = 10000;

// A signed decimal integer: an optional sign and at least one digit, nothing else.
// ValueError otherwise, and for a value outside 64 bits.
int64_t parseInteger(std::string_view text, CallSite site = {});

}  // namespace pagelinks
