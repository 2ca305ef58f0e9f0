#include "fetch/response.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/connect.h"
#include "fetch/httpclient.h"
#include "fetch/socketio.h"
#include "fetch_test_util.h"

namespace pagelinks {
namespace {

using testing::FedSocket;
using testing::raisesError;

TEST(ConnectionOption, TokensOfEveryField) {
  struct Case {
    std::vector<const char*> fields;
    bool keepAlive;
    bool close;
  };
  const Case cases[] = {
      {{}, false, false},
      {{"keep-alive"}, true, false},
      {{"Keep-Alive"}, true, false},
      {{"close, keep-alive"}, true, true},
      {{" keep-alive ,x"}, true, false},
      {{"close", "KEEP-ALIVE"}, true, true},
      {{"keep-alives"}, false, false},
      {{"keep alive"}, false, false},
      {{"close"}, false, true},
      {{" CLOSE "}, false, true},
      {{"Upgrade, close"}, false, true},
      {{"Upgrade", "close"}, false, true},
      {{"Upgrade,,close,"}, false, true},
      {{"closed, unclose"}, false, false},
      {{"Upgrade"}, false, false},
      {{""}, false, false},
  };
  for (const Case& c : cases) {
    HttpHeaders headers;
    std::string shown;
    for (const char* field : c.fields) {
      headers.add("Connection", field);
      shown += std::string("[") + field + "]";
    }
    EXPECT_EQ(hasConnectionOption(headers, "keep-alive"), c.keepAlive) << "for " << shown;
    EXPECT_EQ(hasConnectionOption(headers, "close"), c.close) << "for " << shown;
  }
}

TEST(Code, Table) {
  struct Case {
    const char* status;
    int code;
    const char* kind;
    const char* message;
  };
  // An empty kind marks a row that succeeds. "600 x" and "-12" are read as numbers and then fail
  // the range check, "2x0" starts like a number but is not one, and "OK" and the empty text have
  // no number to read.
  const Case cases[] = {
      {"200 OK", 200, "", ""},
      {"404", 404, "", ""},
      {"000", 0, "", ""},
      {"599 x", 599, "", ""},
      {"600 x", 0, "RangeError", "value out of range: 600 notin 0 .. 599"},
      {"2x0 OK", 0, "ValueError", "invalid integer: 2x0"},
      {"-12", 0, "RangeError", "value out of range: -12 notin 0 .. 599"},
      {"OK", 0, "ProtocolError", "no status code in the status text `OK`"},
      {"", 0, "ProtocolError", "no status code in the status text ``"},
  };
  for (const Case& c : cases) {
    Response r;
    r.status = c.status;
    if (*c.kind == '\0') {
      EXPECT_EQ(code(r), c.code) << "for " << c.status;
    } else {
      EXPECT_TRUE(raisesError([&] { code(r); }, c.kind, c.message)) << "for " << c.status;
    }
  }
}

// Response reading on a client whose connection is a socket pair fed with the bytes.
struct ReadResult {
  std::string error;  // "Kind: message", empty on success
  std::string version, status, body;
  // Whether the client still counts its connection as open after the parse; the framing rows use
  // it to tell a body that ended by its own length from one that ended with the stream.
  bool connected = false;
};

ReadResult readResponse(const std::string& bytes, bool getBody = true, bool closeAfter = true,
                        BodyWatcher* watcher = nullptr) {
  FedSocket fed(bytes, closeAfter);
  SocketPtr socket = std::move(fed.socketPtr());
  ReadResult out;
  try {
    ResponsePtr r = parseResponse(*socket, -1, getBody, watcher);
    out.version = r->version;
    out.status = r->status;
    out.body = *r->body;
    out.connected = r->keepsConnection;
  } catch (const Error& err) {
    out.error = err.kind() + ": " + err.message();
    out.connected = !isClosed(*socket);
  }
  if (!isClosed(*socket)) close(*socket, kSafeDisconnect);
  return out;
}

// A room as a watcher gives one, that notes what the fetch tells it.
class NotingRoom final : public BodyRoom {
 public:
  explicit NotingRoom(size_t length) {
    bytes_.reserve(length);
    start_ = bytes_.data();
    capacity_ = bytes_.capacity();
  }
  std::string& bytes() noexcept override { return bytes_; }
  const std::string& held() const noexcept { return bytes_; }
  void arrived(size_t count) noexcept override {
    ++reads;
    arrivedCount = count;
    // The bytes never moved, nor grew past their room.
    stayed = stayed && count == bytes_.size() && bytes_.data() == start_ &&
             bytes_.capacity() == capacity_;
  }
  void ended(bool whole) noexcept override {
    ++ends;
    cameWhole = whole;
  }

  int reads = 0;
  size_t arrivedCount = 0;
  bool stayed = true;
  int ends = 0;
  bool cameWhole = false;

 private:
  std::string bytes_;
  const char* start_ = nullptr;
  size_t capacity_ = 0;
};

// A watcher that gives every counted body a room, or none when declining, and notes what
// it is asked.
class NotingWatcher final : public BodyWatcher {
 public:
  explicit NotingWatcher(bool declining = false) : declining_(declining) {}
  void newResponse() noexcept override { ++responses; }
  BodyRoom* roomFor(size_t length) noexcept override {
    asked.push_back(length);
    if (declining_) return nullptr;
    room.emplace(length);
    return &*room;
  }

  int responses = 0;
  std::vector<size_t> asked;
  std::optional<NotingRoom> room;

 private:
  bool declining_;
};

TEST(ParseResponse, FramingTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
    std::string body;
    bool staysOpen;
  };
  const Case cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "", "hello",
       true},
      {"lower-case version", "http/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", "", "x", true},
      {"1.0 reads to the end", "HTTP/1.0 200 OK\r\n\r\nto the end", "", "to the end", false},
      {"1.1 without Connection reads to the end", "HTTP/1.1 200 OK\r\n\r\nall", "", "all", false},
      {"keep-alive without framing reads nothing",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\nignored", "", "", true},
      {"Close reads to the end like close", "HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\nrest", "",
       "rest", false},
      {"close after a framed body",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nab", "", "ab", false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "", "hello", true},
      {"Chunked is chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\n\r\n", "", "abc",
       true},
      {"chunked wins over content-length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: "
       "chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
       "", "z", true},
      {"first content-length counts",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 4\r\n\r\nabcd", "", "ab", true},
      {"name with a space is another name",
       "HTTP/1.1 200 OK\r\nContent-Length : 2\r\nConnection: x\r\n\r\nhello", "", "hello", false},
      {"204 reads nothing", "HTTP/1.1 204 No Content\r\nContent-Length: 100\r\n\r\n", "", "", true},
      {"X: is an empty value", "HTTP/1.1 200 OK\r\nX:\r\nContent-Length: 0\r\n\r\n", "", "", true},
      {"cut before the header end", "HTTP/1.1 200 OK\r\nX: y\r\n",
       "ProtocolError: Connection was closed before full request has been made", "", false},
      {"nothing at all", "",
       "ProtocolError: Connection was closed before full request has been made", "", false},
      {"not http", "ICY 200 OK\r\n\r\n", "ProtocolError: invalid http version, `ICY 200 OK`", "",
       true},
      {"http 2", "HTTP/2 200\r\n\r\n", "ProtocolError: unsupported http version", "", true},
      {"short status line", "HTTP/1.1\r\n\r\n",
       "ProtocolError: no status code in the status text ``", "", true},
      {"no status line", "\r\n", "ProtocolError: no status code in the status text ``", "", true},
      {"header without a name", "HTTP/1.1 200 OK\r\n:x\r\n\r\n", "ProtocolError: invalid headers",
       "", true},
      {"header without a colon", "HTTP/1.1 200 OK\r\nnocolon\r\n\r\n",
       "ProtocolError: invalid headers", "", true},
      {"bad content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n",
       "ValueError: invalid integer: 5x", "", true},
      {"content-length cut", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd",
       "ProtocolError: Received length doesn't match expected length. Wanted 10 got: 4", "abcd",
       false},
      {"content-length none", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       "ProtocolError: Got disconnected while trying to read body.", "", false},
      {"chunk size with space", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5 \r\nhello",
       "ProtocolError: Invalid chunk size: 5 ", "", true},
      {"empty chunk size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
       "ProtocolError: Invalid chunk size: \r\n", "", true},
      {"sixteen hex digits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000\r\n",
       "ProtocolError: Invalid chunk size: 1000000000000000", "", true},
      {"chunk cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       "ProtocolError: Server terminated connection prematurely", "hel", false},
      {"no chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "ProtocolError: Server terminated connection prematurely", "", true},
  };
  for (const Case& c : cases) {
    ReadResult r = readResponse(c.bytes);
    EXPECT_EQ(r.error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    EXPECT_EQ(r.connected, c.staysOpen) << c.name;
  }
}

// "close" is a connection option wherever it stands among the Connection fields: a body
// without framing runs to the end of the connection, and a counted one leaves the
// connection closed after it. Only an offer to keep the connection without a close
// leaves an unframed body unread.
TEST(ParseResponse, ConnectionOptionsDecideTheEnd) {
  struct Case {
    std::vector<const char*> fields;
    const char* unframedBody;  // the body read without framing
    bool close;                // the connection ends after either form
  };
  const Case cases[] = {
      {{"Upgrade, close"}, "to the end", true},
      {{"Keep-Alive, close"}, "to the end", true},
      {{"close, keep-alive"}, "to the end", true},
      {{"keep-alive", "close"}, "to the end", true},
      {{"Upgrade", "Close"}, "to the end", true},
      {{" CLOSE "}, "to the end", true},
      {{"close"}, "to the end", true},
      // Neither option: to the end as without the field, but a counted body keeps it.
      {{"Upgrade"}, "to the end", false},
      {{"keep-alive"}, "", false},
      {{"Upgrade, Keep-Alive"}, "", false},
  };
  for (const Case& c : cases) {
    std::string fields;
    for (const char* field : c.fields) fields += std::string("Connection: ") + field + "\r\n";
    SCOPED_TRACE(fields);
    ReadResult unframed = readResponse("HTTP/1.1 200 OK\r\n" + fields + "\r\nto the end");
    EXPECT_EQ(unframed.error, "");
    EXPECT_EQ(unframed.body, c.unframedBody);
    // A body read to the end has ended the connection with it.
    EXPECT_EQ(unframed.connected, *c.unframedBody == '\0');
    ReadResult counted =
        readResponse("HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 2\r\n\r\nabEXTRA");
    EXPECT_EQ(counted.error, "");
    EXPECT_EQ(counted.body, "ab");
    EXPECT_EQ(counted.connected, !c.close);
  }
}

TEST(ParseResponse, StatusLineParts) {
  // The run of spaces and tabs between the version and the status is skipped; the status text
  // keeps its inner spaces.
  ReadResult r = readResponse("HTTP/1.0 \t 301 Moved Permanently\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(r.version, "1.0");
  EXPECT_EQ(r.status, "301 Moved Permanently");
  // A prefix test: "1.10" counts as "1.1", and the rest is the status text.
  r = readResponse("HTTP/1.10 200 OK\r\n\r\n", /*getBody=*/false);
  EXPECT_EQ(r.version, "1.1");
  EXPECT_EQ(r.status, "0 200 OK");
}

TEST(ParseResponse, HeadReadsNoBody) {
  // The peer stays open and sends none of the 100 bytes, so a parser that went on to read a body
  // would find neither data nor an end of stream to return on.
  ReadResult r = readResponse("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false, false);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(r.connected);
}

TEST(ParseResponse, HeaderCountLimit) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  // These are 10000 distinct names, X-0 to X-9999, which is exactly as many as are accepted.
  for (int i = 0; i < 10000; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  // The same name as X-0 in another case: one more value but no new name, so the count stays at
  // 10000.
  head += "x-0: again\r\n";
  ReadResult ok = readResponse(head + "Content-Length: 0\r\n\r\n");
  // Content-Length is the 10001st distinct name.
  EXPECT_EQ(ok.error, "ProtocolError: too many headers");
  // Without the extra name the same head passes. It has no framing headers, so the body runs to
  // the end of the stream, which the writer has to supply.
  ReadResult fine = readResponse(head + "\r\n", true, true);
  EXPECT_EQ(fine.error, "");
}

TEST(ParseResponse, LineLengthLimit) {
  // The reader stops one byte past the limit; what it leaves behind must never be read
  // as a line of its own (a bare CR LF would end the header block).
  const std::string atLimit(1000000, 'v');
  const std::string overLimit(1000001, 'v');
  // In the rows that add "5;" the filler follows the semicolon as a chunk extension, so the line
  // grows while the size stays 5.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
    std::string body;
  };
  // The filler gives up as many characters as the fixed start of the line takes, so the limit
  // applies to the whole line without its CR LF: "X:" plus 999998 is 1000000, and "HTTP/1.1 200 "
  // takes 13. The row of zeros would read as a final chunk if a line cut at the limit were
  // accepted.
  const Case cases[] = {
      {"header value at the limit",
       "HTTP/1.1 200 OK\r\nX:" + atLimit.substr(2) + "\r\nContent-Length: 2\r\n\r\nok", "", "ok"},
      {"header one past the limit", "HTTP/1.1 200 OK\r\nX:" + overLimit.substr(2) + "\r\n\r\nbody",
       "ProtocolError: line too long", ""},
      {"header far past the limit",
       "HTTP/1.1 200 OK\r\nX:" + overLimit + overLimit + "\r\nContent-Length: 0\r\n\r\n",
       "ProtocolError: line too long", ""},
      {"status line at the limit", "HTTP/1.1 200 " + atLimit.substr(13) + "\r\n\r\n", "", ""},
      {"status line one past the limit",
       "HTTP/1.1 200 " + overLimit.substr(13) + "\r\nContent-Length: 0\r\n\r\n",
       "ProtocolError: line too long", ""},
      {"chunk size line at the limit",
       chunked + "5;" + atLimit.substr(2) + "\r\nhello\r\n0\r\n\r\n", "", "hello"},
      {"chunk size line one past the limit",
       chunked + "5;" + overLimit.substr(2) + "\r\nhello\r\n0\r\n\r\n",
       "ProtocolError: line too long", ""},
      {"zero chunk size line one past the limit", chunked + std::string(1000001, '0') + "\r\n\r\n",
       "ProtocolError: line too long", ""},
  };
  for (const Case& c : cases) {
    ReadResult r = readResponse(c.bytes, true, true);
    EXPECT_EQ(r.error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
}

// A connection that delivers its bytes and then fails with a system error instead of
// closing in order, through the recv seam. As the system does for a reset, the failure
// is reported once; later reads see the end of the stream.
struct FailingPeer {
  static inline std::string bytes;
  static inline size_t at = 0;
  // The errno value to report once the bytes run out; zero means an ordinary end of stream.
  static inline int error = 0;
  static ssize_t recv(int, void* dest, size_t count, int flags) {
    if (at == bytes.size()) {
      if (error == 0) return 0;
      errno = error;
      // Cleared as it is reported, so the next call takes the branch above and returns 0.
      error = 0;
      return -1;
    }
    size_t n = std::min(count, bytes.size() - at);
    std::memcpy(dest, bytes.data() + at, n);
    // A peek must leave the bytes in place for the read that follows it.
    if ((flags & MSG_PEEK) == 0) at += n;
    return static_cast<ssize_t>(n);
  }
};

// The script is set before recv is replaced, and the whole table is put back after the read, so
// later tests get the real call again.
ReadResult readUntilFailure(const std::string& bytes, int error) {
  NetCalls saved = netCalls();
  FailingPeer::bytes = bytes;
  FailingPeer::at = 0;
  FailingPeer::error = error;
  netCalls().recv = &FailingPeer::recv;
  // The socket pair carries no bytes and stays open; it only provides a real descriptor, while the
  // data and the failure come from FailingPeer.
  ReadResult r = readResponse("", true, false);
  netCalls() = saved;
  return r;
}

TEST(ParseResponse, ResetsAndBrokenConnections) {
  const std::string head = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int error;
    std::string want;
  };
  // The same reset has two outcomes. Where the stream's end marks the body's end, the system error
  // is raised. In the counted body it is taken as a plain end of stream: 4 of 10 bytes have come,
  // and the length check reports that.
  const Case cases[] = {
      // The end of the connection is the body's end: a reset cuts it unnoticed.
      {"reset in a body to the end", head + "\r\npart", ECONNRESET,
       std::string("OSError: ") + std::strerror(ECONNRESET)},
      {"reset before any body byte", head + "Connection: close\r\n\r\n", ECONNRESET,
       std::string("OSError: ") + std::strerror(ECONNRESET)},
      {"broken pipe in a 1.0 body", "HTTP/1.0 200 OK\r\n\r\n" + std::string(9000, 'b'), EPIPE,
       std::string("OSError: ") + std::strerror(EPIPE)},
      {"network reset in a body to the end", head + "\r\npart", ENETRESET,
       std::string("OSError: ") + std::strerror(ENETRESET)},
      // Framed bodies and the head keep the quiet rule: their own checks see the cut.
      {"reset in a counted body", head + "Content-Length: 10\r\n\r\nabcd", ECONNRESET,
       "ProtocolError: Received length doesn't match expected length. Wanted 10 got: 4"},
      {"reset in a chunk", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", ECONNRESET,
       "ProtocolError: Server terminated connection prematurely"},
      {"reset in the head", head + "X: y\r\n", ECONNRESET,
       "ProtocolError: Connection was closed before full request has been made"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readUntilFailure(c.bytes, c.error).error, c.want) << c.name;
  }
}

TEST(ParseResponse, LargeBodyAcrossManyReads) {
  // At 1 MiB the body is far larger than one send or read is likely to move, so it has to be put
  // together from many.
  std::string body(1 << 20, 'q');
  ReadResult r = readResponse("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.body.size(), body.size());
  // Large enough that helpers bring the body's pages in while the reads fill them: every
  // byte lands where it belongs, and a cut body still fails as a cut one.
  std::string varied(9 << 20, '\0');
  // The extra step every 4093 bytes breaks up the 26-letter repeat, so a page written 4096 bytes
  // off shows: its letters differ by 4096 * 7 + 1, which is 21 modulo 26, or by one more.
  for (size_t i = 0; i < varied.size(); ++i)
    varied[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(varied.size()) + "\r\n\r\n";
  r = readResponse(head + varied);
  EXPECT_EQ(r.error, "");
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print two strings of 9 MiB.
  EXPECT_TRUE(r.body == varied);
  // The head still promises 9437184 bytes but only 4718592 follow, so the error must give the
  // number received and not the size set aside.
  r = readResponse(head + varied.substr(0, varied.size() / 2));
  EXPECT_EQ(r.error, "ProtocolError: Received length doesn't match expected length. Wanted " +
                         std::to_string(varied.size()) +
                         " got: " + std::to_string(varied.size() / 2));
  // No length is announced here, so the body has to grow as the reads come in.
  r = readResponse("HTTP/1.0 200 OK\r\n\r\n" + body + "tail");
  EXPECT_EQ(r.body, body + "tail");
}

// A watcher is told of each response, and asked for the room of each body of a known
// length: the fetch fills that room instead of the response, never past the length, and
// tells the room of every read and once of the end, whole or not. A watcher that gives no
// room leaves the body to the response; other framings ask for none.
TEST(ParseResponse, AWatcherGivesTheRoomOfACountedBody) {
  std::string varied(3 << 20, '\0');
  for (size_t i = 0; i < varied.size(); ++i) varied[i] = static_cast<char>('a' + i % 26);
  const std::string counted =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(varied.size()) + "\r\n\r\n";
  const std::string cut = "ProtocolError: Received length doesn't match expected length. Wanted " +
                          std::to_string(varied.size()) + " got: 100000";
  struct Case {
    const char* name;
    std::string bytes;
    bool declining;
    std::vector<size_t> asked;  // the lengths a room was asked for
    std::string inRoom;         // what the room holds at the end
    std::string body;           // the response's body
    bool whole;
    std::string error;
  };
  const Case cases[] = {
      {"counted", counted + varied, false, {varied.size()}, varied, "", true, ""},
      {"counted, no room given", counted + varied, true, {varied.size()}, "", varied, false, ""},
      {"counted, cut",
       counted + varied.substr(0, 100000),
       false,
       {varied.size()},
       varied.substr(0, 100000),
       "",
       false,
       cut},
      {"counted, more sent than announced",
       counted + varied + "EXTRA",
       false,
       {varied.size()},
       varied,
       "",
       true,
       ""},
      {"counted, empty",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       false,
       {},
       "",
       "",
       false,
       ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       false,
       {},
       "",
       "abc",
       false,
       ""},
      {"to the close", "HTTP/1.0 200 OK\r\n\r\n" + varied, false, {}, "", varied, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotingWatcher watcher(c.declining);
    const ReadResult r = readResponse(c.bytes, true, true, &watcher);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(watcher.responses, 1);
    EXPECT_EQ(watcher.asked, c.asked);
    EXPECT_TRUE(r.body == c.body);
    ASSERT_EQ(watcher.room.has_value(), !c.declining && !c.asked.empty());
    if (!watcher.room) continue;
    const NotingRoom& room = *watcher.room;
    EXPECT_TRUE(room.held() == c.inRoom);
    EXPECT_EQ(room.arrivedCount, c.inRoom.size());
    EXPECT_GT(room.reads, 1);  // a read at a time
    EXPECT_TRUE(room.stayed);
    EXPECT_EQ(room.ends, 1);
    EXPECT_EQ(room.cameWhole, c.whole);
  }
}

// A server that announces a quarter of a gigabyte and sends three bytes: the room is asked
// for the announced length (the watcher decides what it costs: tests/driver), and the
// close ends the body with the length mismatch.
TEST(ParseResponse, AnAnnouncedLengthIsTheWatchersToRoom) {
  constexpr size_t kAnnounced = size_t{1} << 28;
  NotingWatcher watcher(/*declining=*/true);
  const ReadResult r = readResponse(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnnounced) + "\r\n\r\nabc", true,
      true, &watcher);
  EXPECT_EQ(
      r.error,
      "ProtocolError: Received length doesn't match expected length. Wanted 268435456 got: 3");
  EXPECT_EQ(watcher.asked, std::vector<size_t>{kAnnounced});
}

}  // namespace
}  // namespace pagelinks
