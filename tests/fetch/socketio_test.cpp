#include "fetch/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fetch_test_util.h"

namespace pagelinks {
namespace {

using testing::FedSocket;
using testing::raisesError;

TEST(IsIpAddress, Table) {
  struct Case {
    const char* text;
    bool ip;
  };
  const Case cases[] = {
      {"1.2.3.0", true},
      {"127.0.0.1", true},
      {"255.255.255.255", true},
      {"0.0.0.0", true},
      {"1.2.3.04", false},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1..3.4", false},
      {"1.2.3.4.", false},
      {".1.2.3", false},
      {"1.2.3.a", false},
      {"", false},
      {"h.test", false},
      {"::1", true},
      {"::", true},
      {"1::", true},
      {"fe80::1", true},
      {"FE80::ABCD:1", true},
      {"2001:db8:0:0:0:0:2:1", true},
      {"::ffff:192.0.2.1", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"1:2:3:4:5:6:7::", true},
      {"::2:3:4:5:6:7:8", true},
      {"0000000000001::", true},  // a group is bounded by its value, not its digits
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7:8::", false},
      {"1:2:3:4:5:6:7", false},
      {"1::2::3", false},
      {":::", false},
      {":1::2", false},
      {"1::2:", false},
      {":1", false},
      {"10000::", false},
      {"g::1", false},
      {"::1.2.3.04", false},
      {"1.2.3.4::", false},
      {"1:2:3:4:5:6:7:1.2.3.4", false},
      {"::1:", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isIpAddress(c.text), c.ip) << "for \"" << c.text << "\"";
    if (c.ip) {
      // Agree with the system's reading of the same text.
      IpAddress a = parseIpAddress(c.text);
      unsigned char sys[16] = {};
      int af = a.family == IpAddress::Family::ipv6 ? AF_INET6 : AF_INET;
      // The system allows at most four digits a group; where it reads the text, the
      // bytes must agree.
      if (inet_pton(af, c.text, sys) == 1) {
        EXPECT_EQ(std::memcmp(sys, a.bytes.data(), af == AF_INET6 ? 16 : 4), 0) << c.text;
      }
    }
  }
}

TEST(IsDisconnectionError, OnlyWithTheFlag) {
  EXPECT_TRUE(isDisconnectionError(kSafeDisconnect, ECONNRESET));
  EXPECT_TRUE(isDisconnectionError(kSafeDisconnect, EPIPE));
  EXPECT_TRUE(isDisconnectionError(kSafeDisconnect, ENETRESET));
  EXPECT_FALSE(isDisconnectionError(kSafeDisconnect, ECONNREFUSED));
  EXPECT_FALSE(isDisconnectionError(SocketFlags{}, EPIPE));
  EXPECT_FALSE(isDisconnectionError(SocketFlag::peek, ECONNRESET));
}

// ---------------------------------------------------------------------------------------
// Lines

std::vector<std::string> readLines(Socket& s, int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back(recvLine(s));
  return lines;
}

TEST(RecvLine, LineEndings) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"crlf", "HTTP/1.1 200 OK\r\nX: y\r\n\r\n", {"HTTP/1.1 200 OK", "X: y", "\r\n", ""}},
      {"bare lf", "a\nb\n\n", {"a", "b", "\r\n", ""}},
      {"bare cr", "a\rb\r\rc\n", {"a", "b", "\r\n", "c", ""}},
      {"cr then x", "a\rxyz\n", {"a", "xyz", ""}},
      {"partial last line is dropped", "a\nbcd", {"a", "", ""}},
      {"empty stream", "", {"", ""}},
  };
  for (const Case& c : cases) {
    FedSocket fed(c.bytes);
    EXPECT_EQ(readLines(fed.socket(), static_cast<int>(c.lines.size())), c.lines) << c.name;
  }
}

TEST(RecvLine, LineAcrossTheBufferEdge) {
  // The first read fills 4000 bytes; the second line crosses into the next refill, and a
  // CR LF is split by the edge.
  std::string first(3990, 'a');
  std::string second(20, 'b');
  std::string bytes = first + "\r\n" + std::string(7, 'c') + "\r" + "\n" + second + "\r\n";
  ASSERT_EQ(bytes.find('\r', 3993), 3999u);  // the CR is the buffer's last byte
  FedSocket fed(bytes);
  EXPECT_EQ(readLines(fed.socket(), 4),
            (std::vector<std::string>{first, std::string(7, 'c'), second, ""}));
}

TEST(RecvLine, LongLineStopsAfterMaximumPlusOne) {
  std::string line(1000001 + 5, 'x');
  FedSocket fed(line + "\n");
  std::string got = recvLine(fed.socket(), -1, kSafeDisconnect, kMaxLineLength);
  EXPECT_EQ(got.size(), 1000001u);
  EXPECT_EQ(recvLine(fed.socket()), "xxxxx");
}

TEST(RecvLine, CrAsTheLastByteHasNoErrorNumber) {
  FedSocket fed("abc\r");
  EXPECT_TRUE(raisesError([&] { recvLine(fed.socket()); }, "OSError",
                          "Additional info: No valid socket error code available"));
}

TEST(RecvLine, ResetByPeerIsQuiet) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SocketPtr s = newSocket(fds[0], AF_UNIX, SOCK_STREAM, 0, true);
  NetCalls saved = netCalls();
  netCalls().recv = [](int, void*, size_t, int) -> ssize_t {
    errno = ECONNRESET;
    return -1;
  };
  std::string line = "stale";
  readLine(*s, line);
  EXPECT_EQ(line, "");
  EXPECT_TRUE(raisesError([&] { readLine(*s, line, -1, SocketFlags{}); }, "OSError",
                          std::strerror(ECONNRESET)));
  netCalls() = saved;
  ::close(fds[1]);
}

// ---------------------------------------------------------------------------------------
// Byte reads

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(Recv, AcrossRefills) {
  std::string bytes = pattern(12000);
  FedSocket fed(bytes);
  EXPECT_EQ(recv(fed.socket(), 10000), bytes.substr(0, 10000));
  EXPECT_EQ(recv(fed.socket(), 10000), bytes.substr(10000));
  EXPECT_EQ(recv(fed.socket(), 10000), "");
}

TEST(Recv, EarlyClose) {
  std::string bytes = pattern(6000);
  FedSocket fed(bytes);
  std::string text;
  EXPECT_EQ(recv(fed.socket(), text, 10000), 6000);
  EXPECT_EQ(text, bytes);
  EXPECT_EQ(recv(fed.socket(), text, 10000), 0);
  EXPECT_EQ(text, "");
}

TEST(Recv, AFailureAfterSomeBytesIsReportedByTheNextRead) {
  // The system reports a reset once and then the end of the stream; the read that got
  // bytes before it returns them, and the failure must come with the next read.
  static int calls = 0;
  calls = 0;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SocketPtr s = newSocket(fds[0], AF_UNIX, SOCK_STREAM, 0, true);
  NetCalls saved = netCalls();
  netCalls().recv = [](int, void* dest, size_t count, int) -> ssize_t {
    switch (calls++) {
      case 0:
        std::memset(dest, 'a', std::min<size_t>(count, 3000));
        return 3000;
      case 1:
        errno = ECONNRESET;
        return -1;
      default:
        return 0;
    }
  };
  std::string text;
  EXPECT_EQ(recv(*s, text, 4000, -1, SocketFlags{}), 3000);
  EXPECT_EQ(text, std::string(3000, 'a'));
  EXPECT_TRUE(raisesError([&] { recv(*s, text, 4000, -1, SocketFlags{}); }, "OSError",
                          std::strerror(ECONNRESET)));
  EXPECT_EQ(text, "");
  EXPECT_EQ(recv(*s, text, 4000, -1, SocketFlags{}), 0);
  EXPECT_EQ(calls, 3);

  // With safeDisconnect the reset is the quiet end, once; the bytes before it still count.
  calls = 0;
  EXPECT_EQ(recv(*s, text, 4000), 3000);
  EXPECT_EQ(recv(*s, text, 4000), -1);
  EXPECT_EQ(text, "");
  EXPECT_EQ(recv(*s, text, 4000), 0);
  netCalls() = saved;
  ::close(fds[1]);
}

TEST(Recv, AfterLinesComesFromTheSameBuffer) {
  FedSocket fed("HTTP/1.1 200 OK\r\n\r\nbody");
  EXPECT_EQ(recvLine(fed.socket()), "HTTP/1.1 200 OK");
  EXPECT_EQ(recvLine(fed.socket()), "\r\n");
  EXPECT_EQ(recv(fed.socket(), 4), "body");
}

TEST(Recv, WithTimeoutCollectsEverything) {
  std::string bytes = pattern(9000);
  FedSocket fed(bytes);
  EXPECT_EQ(recv(fed.socket(), 9000, 5000), bytes);
}

TEST(PeekChar, DoesNotConsume) {
  FedSocket fed("xy");
  char c = 0;
  EXPECT_EQ(peekChar(fed.socket(), c), 1);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(peekChar(fed.socket(), c), 1);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(recv(fed.socket(), 2), "xy");
  EXPECT_EQ(peekChar(fed.socket(), c), 0);
}

TEST(Timeouts, SilentPeerTimesOut) {
  FedSocket fed("partial", /*closeAfter=*/false);
  EXPECT_EQ(recv(fed.socket(), 7, 1000), "partial");
  EXPECT_TRUE(raisesError([&] { recvLine(fed.socket(), 30); }, "TimeoutError",
                          "Call to 'readLine' timed out."));
  EXPECT_TRUE(
      raisesError([&] { recv(fed.socket(), 1, 30); }, "TimeoutError", "Call to 'recv' timed out."));
}

TEST(Timeouts, BufferedBytesNeedNoWait) {
  FedSocket fed("abc\ndef\n", /*closeAfter=*/false);
  EXPECT_EQ(recvLine(fed.socket(), 1000), "abc");
  // The rest is already in the buffer: even a time-out of 0 finds it.
  EXPECT_EQ(recvLine(fed.socket(), 0), "def");
}

// ---------------------------------------------------------------------------------------
// Writes

struct SendScript {
  static inline std::vector<ssize_t> results;  // per attempt: >= 0 written, < 0 -errno
  static inline size_t next = 0;
  static inline std::string written;
  static ssize_t send(int, const void* data, size_t count, int flags) {
    EXPECT_TRUE(flags & MSG_NOSIGNAL);
    ssize_t r = next < results.size() ? results[next] : static_cast<ssize_t>(count);
    ++next;
    if (r < 0) {
      errno = static_cast<int>(-r);
      return -1;
    }
    r = std::min(r, static_cast<ssize_t>(count));
    written.append(static_cast<const char*>(data), static_cast<size_t>(r));
    return r;
  }
};

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    socket_ = newSocket(fds_[0], AF_UNIX, SOCK_STREAM, 0, true);
    saved_ = netCalls();
    netCalls().send = &SendScript::send;
    SendScript::results.clear();
    SendScript::next = 0;
    SendScript::written.clear();
  }
  void TearDown() override {
    netCalls() = saved_;
    ::close(fds_[1]);
  }
  int fds_[2] = {-1, -1};
  SocketPtr socket_;
  NetCalls saved_{};
};

TEST_F(SendTest, ShortWritesAndRetriesStillSendEverything) {
  SendScript::results = {3, -EINTR, 2, -EAGAIN, 100};
  send(*socket_, std::string_view("hello world"));
  EXPECT_EQ(SendScript::written, "hello world");
}

TEST_F(SendTest, HundredRetriesAreAllowedNotMore) {
  SendScript::results.assign(100, -EINTR);
  send(*socket_, std::string_view("x"));
  EXPECT_EQ(SendScript::written, "x");

  SendScript::results.assign(101, -EAGAIN);
  SendScript::next = 0;
  EXPECT_TRUE(raisesError(
      [&] { send(*socket_, std::string_view("x")); }, "OSError",
      std::string(std::strerror(EAGAIN)) + "\nAdditional info: Could not send all data."));
}

TEST_F(SendTest, NothingWrittenOrQuietDisconnectionDoesNotLoop) {
  SendScript::results = {0};
  EXPECT_TRUE(raisesError([&] { send(*socket_, std::string_view("x")); }, "OSError",
                          "Additional info: Could not send all data."));
  SendScript::results = {-EPIPE};
  SendScript::next = 0;
  EXPECT_TRUE(raisesError(
      [&] { send(*socket_, std::string_view("x")); }, "OSError",
      std::string(std::strerror(EPIPE)) + "\nAdditional info: Could not send all data."));
}

TEST_F(SendTest, OtherErrorsAreReported) {
  SendScript::results = {-ECONNREFUSED};
  EXPECT_TRUE(raisesError([&] { send(*socket_, std::string_view("x")); }, "OSError",
                          std::strerror(ECONNREFUSED)));
  SendScript::results = {-EPIPE};
  SendScript::next = 0;
  EXPECT_TRUE(raisesError([&] { send(*socket_, std::string_view("x"), SocketFlags{}); }, "OSError",
                          std::strerror(EPIPE)));
}

// ---------------------------------------------------------------------------------------
// Connections

uint16_t closedLoopbackPort() {
  // A port that was just free: bind, read the port, close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(Dial, RefusedAndUnresolvable) {
  uint16_t port = closedLoopbackPort();
  EXPECT_TRUE(
      raisesError([&] { dial("127.0.0.1", port); }, "OSError", std::strerror(ECONNREFUSED)));
  try {
    dial("nowhere.invalid", 80);
    ADD_FAILURE() << "resolved nowhere.invalid";
  } catch (const Error& err) {
    EXPECT_EQ(err.kind(), "OSError");
    EXPECT_NE(err.message().find("Additional info: "), std::string::npos) << err.message();
  }
}

// A socket listening on 127.0.0.1 at a free port (stored in port), or -1; the caller
// closes it.
int listenOnLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd == -1 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd != -1) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

int openDescriptors() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++count;
  }
  return count;
}

TEST(Dial, LeavesNoUnusedSocketOpen) {
  // "localhost" may resolve to ::1 and 127.0.0.1: one socket per family at most, and every
  // one that is not returned is closed, whether or not a connection is made.
  int before = openDescriptors();
  uint16_t port = closedLoopbackPort();
  EXPECT_TRUE(
      raisesError([&] { dial("localhost", port); }, "OSError", std::strerror(ECONNREFUSED)));
  EXPECT_EQ(openDescriptors(), before);

  uint16_t listenPort = 0;
  int listener = listenOnLoopback(listenPort);
  ASSERT_NE(listener, -1);
  {
    SocketPtr s = dial("localhost", listenPort);
    EXPECT_EQ(s->domain, AF_INET);
    EXPECT_EQ(openDescriptors(), before + 2);  // the listener and the connection
  }
  EXPECT_EQ(openDescriptors(), before + 1);  // the socket closes with its owner
  ::close(listener);
}

// A resolver that answers with a scripted list of addresses.
struct FakeResolver {
  struct Entry {
    addrinfo info{};
    sockaddr_storage address{};
  };
  static inline std::vector<Entry> entries;
  static inline int frees = 0;
  static inline addrinfo hints{};
  static inline std::string service;

  static void add(int family, const char* ip, uint16_t port) {
    Entry& e = entries.emplace_back();
    e.info.ai_family = family;
    e.info.ai_socktype = SOCK_STREAM;
    e.info.ai_protocol = IPPROTO_TCP;
    if (family == AF_INET6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&e.address);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(port);
      inet_pton(AF_INET6, ip, &a6->sin6_addr);
      e.info.ai_addrlen = sizeof(sockaddr_in6);
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&e.address);
      a4->sin_family = static_cast<sa_family_t>(family);
      a4->sin_port = htons(port);
      inet_pton(AF_INET, ip, &a4->sin_addr);
      e.info.ai_addrlen = sizeof(sockaddr_in);
    }
  }
  static int getaddrinfo(const char*, const char* svc, const addrinfo* h, addrinfo** out) {
    hints = *h;
    service = svc;
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i].info.ai_addr = reinterpret_cast<sockaddr*>(&entries[i].address);
      entries[i].info.ai_next = i + 1 < entries.size() ? &entries[i + 1].info : nullptr;
    }
    *out = entries.empty() ? nullptr : &entries[0].info;
    return 0;
  }
  static void freeaddrinfo(addrinfo*) { ++frees; }
};

class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = netCalls();
    netCalls().getaddrinfo = &FakeResolver::getaddrinfo;
    netCalls().freeaddrinfo = &FakeResolver::freeaddrinfo;
    FakeResolver::entries.clear();
    FakeResolver::frees = 0;
  }
  void TearDown() override { netCalls() = saved_; }
  NetCalls saved_{};
};

int lowestFreeDescriptor() {
  int fd = ::dup(0);
  ::close(fd);
  return fd;
}

TEST_F(DialTest, OneSocketPerFamilyAndNoLeftovers) {
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe == -1) GTEST_SKIP() << "no IPv6 sockets here";
  ::close(probe);
  uint16_t listenPort = 0;
  int listener = listenOnLoopback(listenPort);
  ASSERT_NE(listener, -1);
  uint16_t refused = closedLoopbackPort();

  FakeResolver::add(AF_INET6, "::1", refused);
  FakeResolver::add(AF_INET, "127.0.0.1", refused);
  FakeResolver::add(AF_INET, "127.0.0.1", listenPort);
  int before = openDescriptors();
  int first = lowestFreeDescriptor();
  {
    SocketPtr s = dial("multi.test", 8080);
    EXPECT_EQ(FakeResolver::hints.ai_family, AF_UNSPEC);
    EXPECT_EQ(FakeResolver::hints.ai_socktype, SOCK_STREAM);
    EXPECT_EQ(FakeResolver::hints.ai_protocol, IPPROTO_TCP);
    EXPECT_EQ(FakeResolver::hints.ai_flags, 0);
    EXPECT_EQ(FakeResolver::service, "8080");
    EXPECT_EQ(FakeResolver::frees, 1);
    EXPECT_EQ(s->domain, AF_INET);
    // The IPv6 socket came first; the IPv4 one made for the refused address is the one
    // that connected on the second IPv4 address.
    EXPECT_EQ(s->fd, first + 1);
    EXPECT_EQ(openDescriptors(), before + 1);
  }
  EXPECT_EQ(openDescriptors(), before);

  FakeResolver::entries.pop_back();
  EXPECT_TRUE(raisesError([&] { dial("multi.test", 80); }, "OSError", std::strerror(ECONNREFUSED)));
  EXPECT_EQ(openDescriptors(), before);
  ::close(listener);
}

TEST_F(DialTest, NothingToConnectTo) {
  EXPECT_TRUE(raisesError([&] { dial("empty.test", 80); }, "IOError",
                          "Couldn't resolve address: empty.test"));
  FakeResolver::add(AF_PACKET, "127.0.0.1", 80);  // a family that is not dialled
  EXPECT_TRUE(
      raisesError([&] { dial("odd.test", 80); }, "IOError", "Couldn't resolve address: odd.test"));
}

TEST_F(DialTest, HostWithANulByteIsRefusedBeforeAnyLookup) {
  static int lookups = 0;
  lookups = 0;
  netCalls().getaddrinfo = [](const char*, const char*, const addrinfo*, addrinfo** out) {
    ++lookups;
    *out = nullptr;
    return EAI_NONAME;
  };
  const std::string_view hosts[] = {
      std::string_view("127.0.0.1\0.evil.test", 20),
      std::string_view("\0", 1),
      std::string_view("h.test\0", 7),
  };
  for (std::string_view host : hosts) {
    EXPECT_TRUE(raisesError([&] { dial(host, 80); }, "ValueError", "host contains a NUL byte"))
        << "for a host of " << host.size() << " bytes";
    EXPECT_TRUE(raisesError([&] { getAddrInfo(host, 80, AF_UNSPEC, SOCK_STREAM, Protocol::tcp); },
                            "ValueError", "host contains a NUL byte"));
  }
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(FakeResolver::frees, 0);
}

TEST(Dial, ConnectsAndCloses) {
  uint16_t listenPort = 0;
  int listener = listenOnLoopback(listenPort);
  ASSERT_NE(listener, -1);
  SocketPtr s = dial("127.0.0.1", listenPort);
  EXPECT_EQ(s->domain, AF_INET);
  EXPECT_TRUE(s->buffered);
  EXPECT_FALSE(isClosed(*s));
  close(*s);
  EXPECT_TRUE(isClosed(*s));
  EXPECT_EQ(s->fd, -1);
  ::close(listener);
}

}  // namespace
}  // namespace pagelinks
