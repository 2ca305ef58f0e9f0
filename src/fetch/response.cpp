// Response reading. See response.h.
#include "fetch/response.h"

#include <algorithm>
#include <limits>
#include <new>

#include "base/ascii.h"
#include "base/error.h"
#include "base/helpers.h"
#include "base/hex.h"
#include "base/sizes.h"
#include "base/trace.h"
#include "fetch/connect.h"
#include "fetch/socketio.h"

namespace pagelinks {

namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

std::string_view trim(std::string_view text) {
  size_t first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

// More hexadecimal digits than this would overflow a signed 64-bit size.
constexpr int kMaxChunkSizeDigits = 15;

// The line reader stops one byte past its limit and leaves the rest of the physical line,
// its line end included, for the next read. Taken as a whole line, that rest would read
// as a line of its own; a bare line end would even end the header block early.
void refuseCutLine(const std::string& line, CallSite site = {}) {
  if (static_cast<int64_t>(line.size()) > kMaxLineLength) httpError("line too long", site);
}

// Where a counted body goes while it is read: into the room its watcher gives, which hears
// of every read and, once, of the end (also when a read fails); without one, into the
// response, its announced length reserved where the system has the room, so that the body
// seldom moves while it arrives.
class CountedBody {
 public:
  CountedBody(const BodyRead& read, int64_t length) {
    if (read.watcher != nullptr) room_ = read.watcher->roomFor(static_cast<size_t>(length));
    if (room_ != nullptr) {
      into_ = &room_->bytes();
      return;
    }
    into_ = read.body.get();
    reserve(*into_, static_cast<size_t>(std::min(length, static_cast<int64_t>(kMaxBodyReserve))));
  }
  CountedBody(const CountedBody&) = delete;
  CountedBody& operator=(const CountedBody&) = delete;
  ~CountedBody() {
    if (room_ != nullptr) room_->ended(whole_);
  }

  std::string& into() noexcept { return *into_; }
  void arrived() noexcept {
    if (room_ != nullptr) room_->arrived(into_->size());
  }
  void cameWhole() noexcept { whole_ = true; }

 private:
  // The reservation is only a speed-up's: without it the body grows as it arrives.
  static void reserve(std::string& body, size_t size) {
    try {
      const AllocationMayFail mayFail;
      body.reserve(size);
    } catch (const std::bad_alloc&) {
    }
  }

  BodyRoom* room_ = nullptr;
  std::string* into_ = nullptr;
  bool whole_ = false;
};

// A connection that ended while a response was read is closed at once, as its peer has
// gone; the client sees it closed.
void closeEnded(Socket& socket) {
  if (!isClosed(socket)) close(socket, kSafeDisconnect);
}

// Reads up to size bytes onto the end of into, fewer only when the peer closes, which
// closes the connection.
int64_t appendFull(BodyRead& read, std::string& into, int64_t size, int64_t timeout,
                   SocketFlags flags) {
  int64_t got = 0;
  while (got < size) {
    int64_t n =
        recv(read.socket, into, kAppendRead, std::min(size - got, kReadBufferSize), timeout, flags);
    if (n <= 0) {
      closeEnded(read.socket);
      return got;
    }
    got += n;
  }
  return got;
}

// Reads the rest of the connection into the body. Over TLS an end without close_notify
// may be a cut (RFC 2818 section 2.2.1): its failure is handed back rather than raised,
// since the caller knows whether the body is the page.
std::exception_ptr readToTheEnd(BodyRead& read) {
  try {
    while (recvFull(read, kReadBufferSize, read.timeout, true, SocketFlags{}) == kReadBufferSize) {
    }
  } catch (const Error&) {
    if (!read.socket.tlsEndedWithoutAlert) throw;
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

// A signed decimal integer: an optional sign and at least one digit, nothing else.
int64_t parseInteger(std::string_view text, CallSite site) {
  PL_FUNC_AT(site);
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) raise(ValueError("invalid integer: " + std::string(text)));
  // Accumulate negatively so that the most negative value fits.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') raise(ValueError("invalid integer: " + std::string(text)));
    int digit = c - '0';
    if (value < (kMin + digit) / 10) raise(ValueError("Parsed integer outside of valid range"));
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) raise(ValueError("Parsed integer outside of valid range"));
    value = -value;
  }
  return value;
}

void httpError(std::string message, CallSite site) {
  raise(ProtocolError(std::move(message)), site.file, site.line);
}

int code(const Response& response, CallSite site) {
  PL_FUNC_AT(site);
  if (response.status.size() < 3) {
    raise(ProtocolError("no status code in the status text `" + response.status + "`"));
  }
  int64_t value = parseInteger(std::string_view(response.status).substr(0, 3));
  if (value < 0 || value > 599) {
    raise(RangeError("value out of range: " + std::to_string(value) + " notin 0 .. 599"));
  }
  return static_cast<int>(value);
}

ResponsePtr parseResponse(Socket& socket, int64_t timeout, bool getBody, BodyWatcher* watcher,
                          CallSite site) {
  PL_FUNC_AT(site);
  if (watcher != nullptr) watcher->newResponse();
  auto response = std::make_shared<Response>();
  response->headers = newHttpHeaders(false);
  HttpHeaders& headers = *response->headers;
  bool statusSeen = false;
  while (true) {
    std::string line = recvLine(socket, timeout, kSafeDisconnect, kMaxLineLength);
    refuseCutLine(line);
    if (line.empty()) {
      closeEnded(socket);
      httpError("Connection was closed before full request has been made");
    }
    if (line == "\r\n") break;
    if (!statusSeen) {
      if (line.size() < 5 || !equalsIgnoreCase(std::string_view(line).substr(0, 5), "HTTP/")) {
        httpError("invalid http version, `" + line + "`");
      }
      std::string_view version = std::string_view(line).substr(5, 3);
      if (version == "1.1") {
        response->version = "1.1";
      } else if (version == "1.0") {
        response->version = "1.0";
      } else {
        httpError("unsupported http version");
      }
      size_t start = std::min(line.find_first_not_of(kWhitespace, 8), line.size());
      response->status = line.substr(start);
      statusSeen = true;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) httpError("invalid headers");
    std::string_view value = trim(std::string_view(line).substr(colon + 1));
    headers.add(std::string_view(line).substr(0, colon), std::string(value));
    if (headers.len() > kMaxHeaders) httpError("too many headers");
  }
  response->body = std::make_shared<std::string>();
  if (getBody && code(*response) != 204) {
    BodyRead read{socket, timeout, response->body, watcher};
    response->keepsConnection = parseBody(read, *response);
  }
  // HTTP/1.0 has no persistent connections unless the server offers one (RFC 9112
  // section 9.3, RFC 1945): the server closes after this response.
  if (response->version == "1.0" && !hasConnectionOption(headers, "keep-alive")) {
    response->keepsConnection = false;
  }
  if (isClosed(socket)) response->keepsConnection = false;
  return response;
}

bool hasConnectionOption(const HttpHeaders& headers, std::string_view option) {
  if (!headers.hasKey("Connection")) return false;
  // A comma-separated list of tokens, in one field or several (RFC 9110 section 7.6.1).
  for (const std::string& value : headers["Connection"]) {
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = std::min(rest.find(','), rest.size());
      if (equalsIgnoreCase(trim(rest.substr(0, comma)), option)) return true;
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
  }
  return false;
}

bool parseBody(BodyRead& read, Response& response, CallSite site) {
  PL_FUNC_AT(site);
  const HttpHeaders& headers = *response.headers;
  std::string_view version = response.version;
  bool keeps = true;
  // Transfer codings are case-insensitive tokens (RFC 9112 section 7); so are connection
  // options, wherever they stand in the Connection fields (RFC 9110 section 7.6.1).
  const bool closeRequested = hasConnectionOption(headers, "close");
  if (equalsIgnoreCase(firstValue(headers, "Transfer-Encoding"), "chunked")) {
    parseChunks(read);
  } else {
    std::string contentLength = firstValue(headers, "Content-Length");
    if (!contentLength.empty()) {
      int64_t length = parseInteger(contentLength);
      if (length > 0) {
        CountedBody body(read, length);
        int64_t got = 0;
        // A read at a time, so that the room hears of each.
        while (got < length) {
          const int64_t want = std::min(length - got, kReadBufferSize);
          const int64_t n = appendFull(read, body.into(), want, read.timeout, kSafeDisconnect);
          got += n;
          body.arrived();
          if (n < want) break;  // the peer closed
        }
        if (got == 0) {
          closeEnded(read.socket);
          httpError("Got disconnected while trying to read body.");
        }
        if (got != length) {
          httpError("Received length doesn't match expected length. Wanted " +
                    std::to_string(length) + " got: " + std::to_string(got));
        }
        body.cameWhole();
      }
    } else if (closeRequested || version == "1.0" || !hasConnectionOption(headers, "keep-alive")) {
      // The body runs to the end of the connection, so only an orderly close ends it
      // (RFC 9112 section 6.3): a reset or a broken connection means that data was lost,
      // and no length check would notice. Only an HTTP/1.1 server that offers to keep the
      // connection, and does not close it, is taken to send no body here: there is no
      // time-out, and the close that would end the body might never come.
      response.possiblyCut = readToTheEnd(read);
      keeps = false;
    }
  }
  return keeps && !closeRequested;
}

void parseChunks(BodyRead& read, CallSite site) {
  PL_FUNC_AT(site);
  while (true) {
    std::string line = recvLine(read.socket, -1, kSafeDisconnect, kMaxLineLength);
    refuseCutLine(line);
    if (line.empty()) httpError("Server terminated connection prematurely");
    int64_t size = 0;
    int digits = 0;
    for (char c : line) {
      int h = hexValue(c);
      if (h >= 0) {
        if (++digits > kMaxChunkSizeDigits) httpError("Invalid chunk size: " + line);
        size = size * 16 + h;
      } else if (c == ';') {
        break;  // a chunk extension follows; it is ignored
      } else {
        httpError("Invalid chunk size: " + line);
      }
    }
    if (size <= 0) {
      // The line end after the last chunk; trailer fields are not supported.
      recvFull(read, 2, read.timeout, false);
      return;
    }
    if (recvFull(read, size, read.timeout, true) != size) {
      httpError("Server terminated connection prematurely");
    }
    if (recvFull(read, 2, read.timeout, false) < 2) {
      httpError("Server terminated connection prematurely");
    }
  }
}

int64_t recvFull(BodyRead& read, int64_t size, int64_t timeout, bool keep, SocketFlags flags,
                 CallSite site) {
  PL_FUNC_AT(site);
  if (keep) return appendFull(read, *read.body, size, timeout, flags);
  int64_t got = 0;
  std::string piece;
  while (got < size) {
    int64_t n = recv(read.socket, piece, std::min(size - got, kReadBufferSize), timeout, flags);
    if (n <= 0) {
      closeEnded(read.socket);
      return got;
    }
    got += n;
  }
  return got;
}

}  // namespace pagelinks
