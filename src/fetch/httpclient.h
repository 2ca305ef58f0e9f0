// The HTTP/1.1 client: one connection, requests and their exact bytes, redirects, and
// reading responses (status line, header block, body framing).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fetch/httpcore.h"
#include "fetch/connect.h"
#include "fetch/uri.h"

namespace pagelinks {

struct SslContext;

enum class RequestMethod : uint8_t {
  httpHead,
  httpGet,
  httpPost,
  httpPut,
  httpDelete,
  httpTrace,
  httpOptions,
  httpConnect,
  httpPatch,
};

// The name written in the request line, e.g. "GET".
std::string_view methodName(RequestMethod method);

// One exchange's answer.
struct Response {
  std::string version;  // "1.1" or "1.0"; empty when no status line came
  std::string status;   // e.g. "200 OK"
  HttpHeadersPtr headers;
  std::shared_ptr<std::string> body;
};

using ResponsePtr = std::shared_ptr<Response>;

// Connections always go straight to the address's host; no proxy is supported.
struct Proxy;

struct HttpClient {
  SocketPtr socket;  // meaningful only while connected
  bool connected = false;
  Uri currentUrl;          // what the open connection was made for
  HttpHeadersPtr headers;  // default extra request headers; never changed by a request
  int64_t maxRedirects = 5;
  std::string userAgent;
  int64_t timeout = -1;  // milliseconds for reads; -1 waits without limit
  std::shared_ptr<SslContext> tlsContext;
  std::shared_ptr<std::string> body;  // the body of the response being read
};

using HttpClientPtr = std::shared_ptr<HttpClient>;

// A client without a connection. RangeError for a negative maxRedirects.
HttpClientPtr newHttpClient(std::string_view userAgent, int64_t maxRedirects,
                            std::shared_ptr<SslContext> tlsContext,
                            const std::shared_ptr<Proxy>& proxy, int64_t timeout,
                            HttpHeadersPtr headers);

// The body of the final response to a GET of url, after redirects.
std::string getContent(HttpClient& client, std::string_view url);
ResponsePtr get(HttpClient& client, std::string_view url);
// The final response after at most maxRedirects redirects. perRequest may be null.
ResponsePtr request(HttpClient& client, std::string_view url, RequestMethod method,
                    std::string body, const HttpHeadersPtr& perRequest);
// Exactly one exchange.
ResponsePtr requestAux(HttpClient& client, const Uri& url, RequestMethod method,
                       std::string_view body, const HttpHeadersPtr& perRequest);
// Makes sure the client is connected to the server of url, reusing the open connection
// for the same scheme, host and port text.
void newConnection(HttpClient& client, const Uri& url);
// The request line and header block.
std::string generateHeaders(const Uri& url, RequestMethod method, const HttpHeaders& table);
// A new table: the client's defaults, each name of perRequest (may be null) replacing.
HttpHeadersPtr override(const HttpHeaders& defaults, const HttpHeaders* perRequest);
// The redirect target from a response's Location.
Uri getNewLocation(const Uri& lastUrl, const HttpHeaders& headers);
// The body; HttpRequestError with the status text for a status from 400 to 599.
std::string responseContent(const Response& response);
// Closes the connection, if one is open.
void close(HttpClient& client);

// Response reading.
ResponsePtr parseResponse(HttpClient& client, bool getBody);
void parseBody(HttpClient& client, const HttpHeaders& headers, std::string_view version);
void parseChunks(HttpClient& client);
// Reads up to size bytes (fewer only when the peer closes, which closes the client).
// flags decide whether a reset or broken connection counts as that close.
int64_t recvFull(HttpClient& client, int64_t size, int64_t timeout, bool keep,
                 SocketFlags flags = kSafeDisconnect);
// The status code, from the first three bytes of the status text.
int code(const Response& response);
[[noreturn]] void httpError(std::string message);

// The most distinct header names a response may have.
inline constexpr size_t kMaxHeaders = 10000;

}  // namespace pagelinks
