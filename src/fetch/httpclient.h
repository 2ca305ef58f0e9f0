// The HTTP/1.1 client: one connection, requests and their exact bytes, and redirects.
// Reading each response is in response.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/trace.h"
#include "fetch/httpcore.h"
#include "fetch/response.h"
#include "fetch/socket.h"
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

// Connections always go straight to the address's host; no proxy is supported.
struct Proxy;

struct HttpClient {
  SocketPtr socket;  // meaningful only while connected
  // Set from the connect to the close; the socket may have closed under it when its peer
  // went (isConnected).
  bool connected = false;
  Uri currentUrl;          // what the open connection was made for
  HttpHeadersPtr headers;  // default extra request headers; never changed by a request
  int64_t maxRedirects = 5;
  std::string userAgent;
  int64_t timeout = -1;  // milliseconds for reads; -1 waits without limit
  std::shared_ptr<SslContext> tlsContext;
};

using HttpClientPtr = std::shared_ptr<HttpClient>;

// A client without a connection. RangeError for a negative maxRedirects.
HttpClientPtr newHttpClient(std::string_view userAgent, int64_t maxRedirects,
                            std::shared_ptr<SslContext> tlsContext,
                            const std::shared_ptr<Proxy>& proxy, int64_t timeout,
                            HttpHeadersPtr headers, CallSite site = {});

// The body of the final response to a GET of url, after redirects. watcher, when given,
// is told of every response and may give each counted body a room (see BodyWatcher); a
// final body that went into its room is the watcher's, and the string returned is empty.
std::string getContent(HttpClient& client, std::string_view url, BodyWatcher* watcher = nullptr,
                       CallSite site = {});
ResponsePtr get(HttpClient& client, std::string_view url, BodyWatcher* watcher = nullptr,
                CallSite site = {});
// The final response after at most maxRedirects redirects; HttpRequestError when the
// response after the last of them is a redirect again. perRequest may be null.
ResponsePtr request(HttpClient& client, std::string_view url, RequestMethod method,
                    std::string body, const HttpHeadersPtr& perRequest,
                    BodyWatcher* watcher = nullptr, CallSite site = {});
// Exactly one exchange. A request that finds a reused connection closed before any
// answer goes once more on a new connection.
ResponsePtr requestAux(HttpClient& client, const Uri& url, RequestMethod method,
                       std::string_view body, const HttpHeadersPtr& perRequest,
                       BodyWatcher* watcher = nullptr, CallSite site = {});
// Makes sure the client is connected to the server of url, reusing the open connection
// for the same scheme, host and port text. True when the open connection was reused.
bool newConnection(HttpClient& client, const Uri& url, CallSite site = {});
// The request line and header block.
std::string generateHeaders(const Uri& url, RequestMethod method, const HttpHeaders& table,
                            CallSite site = {});
// A new table: the client's defaults, each name of perRequest (may be null) replacing.
HttpHeadersPtr override(const HttpHeaders& defaults, const HttpHeaders* perRequest,
                        CallSite site = {});
// The redirect target: the response's Location resolved against the address that answered.
Uri getNewLocation(const Uri& lastUrl, const HttpHeaders& headers, CallSite site = {});
// The body; HttpRequestError with the status text for a status from 400 to 599, and the
// read's own failure for a body that may have been cut.
std::string responseContent(const Response& response, CallSite site = {});
// Whether the client holds a connection that can carry a request.
bool isConnected(const HttpClient& client);
// Closes the connection, if one is open.
void close(HttpClient& client, CallSite site = {});
// The open connection's socket; an internal error when the client is not connected.
Socket& socketOf(HttpClient& client, CallSite site = {});

}  // namespace pagelinks
