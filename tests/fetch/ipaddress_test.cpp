#include "fetch/ipaddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

namespace pagelinks {
namespace {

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
    std::optional<IpAddress> parsed = parseIpAddress(c.text);
    EXPECT_EQ(parsed.has_value(), c.ip) << "for \"" << c.text << "\"";
    if (c.ip && parsed) {
      // Agree with the system's reading of the same text.
      const IpAddress& a = *parsed;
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

}  // namespace
}  // namespace pagelinks
