// Reading one response from the client's connection: the status line, the header block
// and the body framing (a length, chunks, or the rest of the connection).
#pragma once

#include <cstddef>
#include <cstdint>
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
};

using ResponsePtr = std::shared_ptr<Response>;

ResponsePtr parseResponse(HttpClient& client, bool getBody, CallSite site = {});
void parseBody(HttpClient& client, const HttpHeaders& headers, std::string_view version,
               CallSite site = {});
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
