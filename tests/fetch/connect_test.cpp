/*
 * Runs dial against real loopback sockets and against a scripted resolver, checking which address
 * it settles on, which errors it raises and that no descriptor is left behind. The Dial tests use
 * the system's resolver. The DialTest ones put FakeResolver into the shared table behind
 * netCalls() and restore the table afterwards. Leaks show as a difference between two counts of
 * the process's open descriptors, so nothing else may open or close one between the counts.
 */
#include "fetch/connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fetch_test_util.h"

namespace pagelinks {
namespace {

using testing::raisesError;

uint16_t closedLoopbackPort() {
  // A port that was just free: bind, read the port, close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks bind for any free one; getsockname then reports the number
  // chosen.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  socklen_t len = sizeof a;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0) << std::strerror(errno);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(Dial, RefusedAndUnresolvable) {
  uint16_t port = closedLoopbackPort();
  // The wanted text comes from strerror, so the test does not depend on the C library's wording.
  EXPECT_TRUE(
      raisesError([&] { dial("127.0.0.1", port); }, "OSError", std::strerror(ECONNREFUSED)));
  try {
    // The .invalid domain is reserved and never resolves. The rest of the resolver's message
    // varies by system, so only the kind and the fixed prefix are checked.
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
  // The chain stops at the first call that fails, and one exit serves them all. The kernel
  // completes a connection into the backlog without accept, so a test can dial this listener from
  // its own thread.
  if (fd == -1 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd != -1) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// F_GETFD fails on a number that is not open and changes nothing on one that is. Descriptors from
// 1024 up are not counted.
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
  // An entry holds both the list node and the storage its ai_addr will point to; sockaddr_storage
  // has room for either family.
  struct Entry {
    addrinfo info{};
    sockaddr_storage address{};
  };
  // The script and the records are static because the functions that use them are. SetUp clears
  // entries and frees; hints and service keep the values of the last lookup.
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
      // Any family but AF_INET6 gets the IPv4 layout under its own family number, which lets a
      // test script a family that dial passes over.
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
    // The pointers are set only now because emplace_back in add may move earlier entries. With
    // three entries the links run 0 to 1, 1 to 2 and 2 to null.
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i].info.ai_addr = reinterpret_cast<sockaddr*>(&entries[i].address);
      entries[i].info.ai_next = i + 1 < entries.size() ? &entries[i + 1].info : nullptr;
    }
    *out = entries.empty() ? nullptr : &entries[0].info;
    // An empty script still reports success, with a null list, so dial has to notice for itself
    // that there is no address.
    return 0;
  }
  // The nodes belong to entries, so there is nothing to release; the count shows whether the list
  // was given back exactly once.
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
  // Runs after a failed ASSERT too, so a replaced call never outlives its test.
  void TearDown() override { netCalls() = saved_; }
  NetCalls saved_{};
};

// The system hands out the lowest unused number, so this is the one the next socket will get.
// Descriptor 0 must be open, or dup fails.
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

  // The order matters: two refusals, one per family, come before the address that accepts.
  FakeResolver::add(AF_INET6, "::1", refused);
  FakeResolver::add(AF_INET, "127.0.0.1", refused);
  FakeResolver::add(AF_INET, "127.0.0.1", listenPort);
  // Taken with the listener already open, so only what dial leaves open can change the count.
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
    EXPECT_EQ(s->fd.get(), first + 1);
    EXPECT_EQ(openDescriptors(), before + 1);
  }
  EXPECT_EQ(openDescriptors(), before);

  // Only the two refused addresses remain, so dial fails and must close the sockets of both
  // families.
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
  // A static keeps its value when the test is repeated in one process, so the count starts again
  // here.
  lookups = 0;
  netCalls().getaddrinfo = [](const char*, const char*, const addrinfo*, addrinfo** out) {
    ++lookups;
    *out = nullptr;
    return EAI_NONAME;
  };
  // The lengths are explicit because a view made from a bare literal would end at the first NUL.
  // The first host is 9 + 1 + 10 = 20 bytes.
  const std::string_view hosts[] = {
      std::string_view("127.0.0.1\0.evil.test", 20),
      std::string_view("\0", 1),
      std::string_view("h.test\0", 7),
  };
  for (std::string_view host : hosts) {
    EXPECT_TRUE(raisesError([&] { dial(host, 80); }, "ValueError", "host contains a NUL byte"))
        << "for a host of " << host.size() << " bytes";
    // getAddrInfo is called directly as well, so the check has to hold without dial in front of
    // it.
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
  // The Socket object outlives its descriptor: s still owns it after the close, with -1 in the
  // descriptor's place.
  close(*s);
  EXPECT_TRUE(isClosed(*s));
  EXPECT_EQ(s->fd.get(), -1);
  ::close(listener);
}

}  // namespace
}  // namespace pagelinks
