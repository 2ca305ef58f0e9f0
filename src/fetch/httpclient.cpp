// The HTTP/1.1 client. See httpclient.h.
#include "fetch/httpclient.h"

#include <limits>

#include "base/ascii.h"
#include "base/error.h"
#include "base/trace.h"
#include "fetch/connect.h"
#include "fetch/socketio.h"
#include "fetch/uriref.h"

namespace pagelinks {

namespace {

// Sends HTTP/1.1 requests over one kept connection and follows redirects. A call runs from
// getContent or get to request, which repeats requestAux once per hop; requestAux gets a
// connection from newConnection, merges headers with override, writes the bytes of generateHeaders
// and hands the reading to parseResponse. The HttpClient carries the state between calls:
// connected, socket and currentUrl belong together, and newConnection sets them only once a
// connection is fully made. The socket must therefore be reached through socketOf, after
// newConnection.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Checks the success rule shared by responseContent and getContent. The status comes
// first: it arrived whole, whatever happened to the body after it.
void checkSuccess(const Response& response, CallSite site = {}) {
  int status = code(response, site);
  if (status >= 400 && status <= 599)
    raise(HttpRequestError(response.status), site.file, site.line);
  if (response.possiblyCut) std::rethrow_exception(response.possiblyCut);
}

// Methods whose request may be sent twice with the effect of once (RFC 9110 section
// 9.2.2).
bool isIdempotent(RequestMethod method) {
  return method != RequestMethod::httpPost && method != RequestMethod::httpConnect &&
         method != RequestMethod::httpPatch;
}

// Whether a reused connection answers: it holds a first byte of a response. False when it
// ended first (end of stream, a reset, over TLS also an end without close_notify). Any
// other failure is left for the response reading to report, as on any connection.
bool answerBegins(HttpClient& client) {
  Socket& socket = socketOf(client);
  Duration waited{};
  waitFor(socket, waited, client.timeout, 1, "readLine");
  char first = 0;
  int64_t got = 0;
  try {
    got = peekChar(socket, first);
  } catch (const Error&) {
    if (socket.tlsEndedWithoutAlert) return false;
    throw;
  }
  if (got > 0) return true;
  if (got == 0 || isDisconnectionError(kSafeDisconnect, socket.lastError)) return false;
  socket.readFailurePending = true;
  return true;
}

// The response on the open connection; the client lets go of a connection that the
// response ended.
ResponsePtr readResponse(HttpClient& client, bool getBody, BodyWatcher* watcher) {
  ResponsePtr response = parseResponse(socketOf(client), client.timeout, getBody, watcher);
  if (!response->keepsConnection) close(client);
  return response;
}

// Sends the request head and body on the open connection.
void sendRequest(HttpClient& client, std::string_view head, std::string_view body) {
  send(socketOf(client), head, kSafeDisconnect, 100);
  if (!body.empty()) {
    send(socketOf(client), body, kSafeDisconnect, 100);
  }
}

// sendRequest on a reused connection: false when the connection turned out to be gone
// before any answer came.
bool sendOnReused(HttpClient& client, std::string_view head, std::string_view body) {
  try {
    sendRequest(client, head, body);
  } catch (const OSError& err) {
    if (isDisconnectionError(kSafeDisconnect, err.errorCode())) return false;
    throw;
  }
  return answerBegins(client);
}

}  // namespace

std::string_view methodName(RequestMethod method) {
  switch (method) {
    case RequestMethod::httpHead:
      return "HEAD";
    case RequestMethod::httpGet:
      return "GET";
    case RequestMethod::httpPost:
      return "POST";
    case RequestMethod::httpPut:
      return "PUT";
    case RequestMethod::httpDelete:
      return "DELETE";
    case RequestMethod::httpTrace:
      return "TRACE";
    case RequestMethod::httpOptions:
      return "OPTIONS";
    case RequestMethod::httpConnect:
      return "CONNECT";
    case RequestMethod::httpPatch:
      return "PATCH";
  }
  // Reached only for a value that is none of the enumerators.
  return "GET";
}

// ---------------------------------------------------------------------------------------
// The client

HttpClientPtr newHttpClient(std::string_view userAgent, int64_t maxRedirects,
                            std::shared_ptr<SslContext> tlsContext,
                            const std::shared_ptr<Proxy>& proxy, int64_t timeout,
                            HttpHeadersPtr headers, CallSite site) {
  PL_FUNC_AT(site);
  if (maxRedirects < 0) {
    raise(RangeError("value out of range: " + std::to_string(maxRedirects) + " notin 0 .. " +
                     std::to_string(std::numeric_limits<int64_t>::max())));
  }
  PL_ASSERT(proxy == nullptr);
  auto client = std::make_shared<HttpClient>();
  client->userAgent = std::string(userAgent);
  client->maxRedirects = maxRedirects;
  client->tlsContext = std::move(tlsContext);
  client->timeout = timeout;
  client->headers = headers != nullptr ? std::move(headers) : newHttpHeaders(false);
  client->currentUrl = initUri(false);
  return client;
}

bool isConnected(const HttpClient& client) {
  return client.connected && client.socket != nullptr && !isClosed(*client.socket);
}

Socket& socketOf(HttpClient& client, CallSite site) {
  if (!isConnected(client)) {
    assertionFailed("isConnected(client)", "", site.file, site.line);
  }
  return *client.socket;
}

void close(HttpClient& client, CallSite site) {
  PL_FUNC_AT(site);
  if (!client.connected) return;
  client.connected = false;
  if (!isClosed(*client.socket)) close(*client.socket, kSafeDisconnect);
}

std::string getContent(HttpClient& client, std::string_view url, BodyWatcher* watcher,
                       CallSite site) {
  PL_FUNC_AT(site);
  ResponsePtr response = get(client, url, watcher);
  checkSuccess(*response);
  // The response goes away with this call: hand its body on without a copy.
  return std::move(*response->body);
}

ResponsePtr get(HttpClient& client, std::string_view url, BodyWatcher* watcher, CallSite site) {
  PL_FUNC_AT(site);
  return request(client, url, RequestMethod::httpGet, std::string(), nullptr, watcher);
}

ResponsePtr request(HttpClient& client, std::string_view url, RequestMethod method,
                    std::string body, const HttpHeadersPtr& perRequest, BodyWatcher* watcher,
                    CallSite site) {
  PL_FUNC_AT(site);
  if (url.find_first_of("\r\n") != std::string_view::npos) {
    assertionFailed("url.find_first_of(\"\\r\\n\") == npos",
                    "url shouldn't contain any newline characters");
  }
  Uri lastUrl = parseUri(url);
  ResponsePtr result = requestAux(client, lastUrl, method, body, perRequest, watcher);
  for (int64_t i = 1; i <= client.maxRedirects; ++i) {
    int status = code(*result);
    if (!isRedirect(status)) break;
    Uri target = getNewLocation(lastUrl, *result->headers);
    if (status == 301 || status == 302 || status == 303) {
      method = method == RequestMethod::httpHead ? RequestMethod::httpHead : RequestMethod::httpGet;
      body.clear();
      if (perRequest != nullptr) {
        perRequest->del("Content-Length");
        perRequest->del("Content-Type");
        perRequest->del("Transfer-Encoding");
      }
    }
    bool sameHost = target.host == lastUrl.host;
    bool subdomain =
        target.host.size() > lastUrl.host.size() && target.host.ends_with("." + lastUrl.host);
    if (!sameHost && !subdomain && perRequest != nullptr) {
      // Credentials are for the host they were meant for.
      perRequest->del("Host");
      perRequest->del("Authorization");
    }
    result.reset();
    result = requestAux(client, target, method, body, perRequest, watcher);
    lastUrl = std::move(target);
  }
  // The address never led to a page: a redirect's own body is no answer to it.
  if (isRedirect(code(*result))) {
    raise(HttpRequestError("redirect limit reached: " + std::to_string(client.maxRedirects) +
                           " redirects followed"));
  }
  return result;
}

ResponsePtr requestAux(HttpClient& client, const Uri& url, RequestMethod method,
                       std::string_view body, const HttpHeadersPtr& perRequest,
                       BodyWatcher* watcher, CallSite site) {
  PL_FUNC_AT(site);
  if (url.scheme.empty()) raise(ValueError("No uri scheme supplied."));
  bool reused = newConnection(client, url);
  HttpHeadersPtr table = override(*client.headers, perRequest.get());
  if (!table->hasKey("Content-Length")) {
    if (!body.empty()) {
      table->put("Content-Length", std::to_string(body.size()));
    } else if (method != RequestMethod::httpGet && method != RequestMethod::httpHead) {
      table->put("Content-Length", "0");
    }
  }
  if (!table->hasKey("user-agent") && !client.userAgent.empty()) {
    table->put("User-Agent", client.userAgent);
  }
  std::string head = generateHeaders(url, method, *table);
  bool getBody = method != RequestMethod::httpHead && method != RequestMethod::httpConnect;
  if (reused && isIdempotent(method)) {
    if (sendOnReused(client, head, body)) return readResponse(client, getBody, watcher);
    // A server may close an idle connection at any time (RFC 9112 section 9.6); a request
    // that met such a close before any answer goes once more, on a new connection
    // (section 9.3.1). Once only: a new connection that fails is a failure.
    close(client);
    newConnection(client, url);
  }
  sendRequest(client, head, body);
  return readResponse(client, getBody, watcher);
}

bool newConnection(HttpClient& client, const Uri& url, CallSite site) {
  PL_FUNC_AT(site);
  if (isConnected(client) && url.host == client.currentUrl.host &&
      url.scheme == client.currentUrl.scheme && url.port == client.currentUrl.port) {
    return true;
  }
  std::string scheme = toLowerAscii(url.scheme);
  bool isTls = scheme == "https";
  if (isTls && client.tlsContext == nullptr) {
    raise(SslError("TLS is not available: the client has no TLS context"));
  }
  if (client.connected) {
    close(client);
  }
  int64_t port = isTls ? 443 : 80;
  if (!url.port.empty()) {
    port = parseInteger(url.port);
    // Only 16 bits reach the connect; a wider value must not quietly become another port.
    if (port < 1 || port > 65535) {
      raise(ValueError("invalid port: " + url.port + " (a port is from 1 to 65535)"));
    }
  }
  SocketPtr socket = dial(url.host, static_cast<uint16_t>(port), Protocol::tcp, true);
  if (isTls) {
    try {
      wrapConnectedSocket(client.tlsContext, *socket, SslHandshakeType::asClient, url.host);
    } catch (Error& err) {
      close(*socket, kSafeDisconnect);
      reraise(err);
    }
  }
  client.socket = std::move(socket);
  client.currentUrl = url;
  client.connected = true;
  return false;
}

std::string generateHeaders(const Uri& url, RequestMethod method, const HttpHeaders& table,
                            CallSite site) {
  PL_FUNC_AT(site);
  std::string out;
  out.reserve(128 + url.path.size() + url.query.size());
  out += methodName(method);
  out += ' ';
  // An empty path becomes "/", and "a/b" becomes "/a/b". The fragment is never written.
  if (url.path.empty() || url.path[0] != '/') out += '/';
  out += url.path;
  if (!url.query.empty()) {
    out += '?';
    out += url.query;
  }
  out += " HTTP/1.1\r\n";
  if (!table.hasKey("Host")) {
    out += "Host: ";
    // An IPv6 address needs brackets, or its colons could not be told from the one before the
    // port.
    if (url.ipv6Host) {
      out += '[';
      out += url.host;
      out += ']';
    } else {
      out += url.host;
    }
    if (!url.port.empty()) {
      out += ':';
      out += url.port;
    }
    out += "\r\n";
  }
  if (!table.hasKey("Connection")) out += "Connection: Keep-Alive\r\n";
  table.forEachPair([&out](const std::string& name, const std::string& value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  });
  // The empty line ends the header block; without it the server would go on waiting for headers.
  out += "\r\n";
  return out;
}

// Replacement is by whole name: defaults with two Accept values and a perRequest with one leave
// just that one. Working on a new table keeps one request's headers out of the next.
HttpHeadersPtr override(const HttpHeaders& defaults, const HttpHeaders* perRequest, CallSite site) {
  PL_FUNC_AT(site);
  auto table = newHttpHeaders(defaults.titleCase());
  for (const auto& [name, values] : defaults) table->put(name, values);
  if (perRequest != nullptr) {
    for (const auto& [name, values] : *perRequest) table->put(name, values);
  }
  return table;
}

Uri getNewLocation(const Uri& lastUrl, const HttpHeaders& headers, CallSite site) {
  PL_FUNC_AT(site);
  std::string location = firstValue(headers, "Location");
  if (location.empty()) httpError("location header expected");
  UriReference reference = parseReference(location);
  if (!reference.parts.scheme.empty()) {
    // Another scheme, or a scheme with an authority: the address as a user would type it,
    // used as it stands (no dot segments removed).
    if (reference.hasAuthority || !equalsIgnoreCase(reference.parts.scheme, lastUrl.scheme)) {
      return std::move(reference.parts);
    }
    // "http:g" from an http address: relative, as RFC 3986 §5.2.2 allows for the parsers
    // that came before it and as browsers read it.
    reference.parts.scheme.clear();
  }
  // RFC 9110 §10.2.2: the Location is a reference against the address that answered.
  return resolveReference(lastUrl, reference);
}

std::string responseContent(const Response& response, CallSite site) {
  PL_FUNC_AT(site);
  checkSuccess(response);
  // Copies the body, since the response stays with the caller; getContent can move it instead.
  return *response.body;
}

}  // namespace pagelinks
