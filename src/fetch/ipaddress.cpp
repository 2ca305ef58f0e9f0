// IP addresses in text form. See ipaddress.h.
#include "fetch/ipaddress.h"

#include <algorithm>
#include <string>

#include "base/error.h"
#include "base/trace.h"

namespace pagelinks {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void rejectIp(std::string_view text, const char* why) {
  raise(ValueError("invalid IP address '" + std::string(text) + "': " + why));
}

// Four decimal groups separated by single dots; no group above 255, no leading zero.
void parseIpv4Into(std::string_view whole, std::string_view text, uint8_t* out) {
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < text.size() && isDigit(text[i])) {
      value = value * 10 + (text[i] - '0');
      if (value > 255) rejectIp(whole, "IPv4 group above 255");
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0) rejectIp(whole, "empty IPv4 group");
    if (digits > 1 && text[start] == '0') rejectIp(whole, "IPv4 group with a leading zero");
    if (groups == 4) rejectIp(whole, "more than four IPv4 groups");
    out[groups++] = static_cast<uint8_t>(value);
    if (i == text.size()) break;
    if (text[i] != '.') rejectIp(whole, "unexpected character");
    ++i;
  }
  if (groups != 4) rejectIp(whole, "fewer than four IPv4 groups");
}

// The groups of one side of "::" (or of the whole address). The IPv4 tail is allowed only
// when lastSide is set. Returns the number of 16-bit groups written.
int parseIpv6Side(std::string_view whole, std::string_view side, bool lastSide,
                  std::array<uint16_t, 8>& out) {
  int count = 0;
  if (side.empty()) return 0;
  size_t pos = 0;
  while (true) {
    size_t colon = side.find(':', pos);
    std::string_view piece =
        side.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (piece.empty()) rejectIp(whole, "empty IPv6 group");
    bool last = colon == std::string_view::npos;
    if (piece.find('.') != std::string_view::npos) {
      if (!last || !lastSide) rejectIp(whole, "IPv4 part before the end");
      if (count > 6) rejectIp(whole, "too many IPv6 groups");
      uint8_t v4[4];
      parseIpv4Into(whole, piece, v4);
      out[static_cast<size_t>(count++)] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      out[static_cast<size_t>(count++)] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
    } else {
      uint32_t value = 0;
      for (char c : piece) {
        int h = hexValue(c);
        if (h < 0) rejectIp(whole, "not a hexadecimal digit");
        value = value * 16 + static_cast<uint32_t>(h);
        if (value > 0xFFFF) rejectIp(whole, "IPv6 group above FFFF");
      }
      if (count >= 8) rejectIp(whole, "too many IPv6 groups");
      out[static_cast<size_t>(count++)] = static_cast<uint16_t>(value);
    }
    if (last) break;
    pos = colon + 1;
  }
  return count;
}

void parseIpv6Into(std::string_view text, IpAddress& address) {
  std::array<uint16_t, 8> head{};
  std::array<uint16_t, 8> tail{};
  size_t gap = text.find("::");
  int headCount = 0;
  int tailCount = 0;
  if (gap == std::string_view::npos) {
    headCount = parseIpv6Side(text, text, true, head);
    if (headCount != 8) rejectIp(text, "fewer than eight IPv6 groups");
  } else {
    if (text.find("::", gap + 1) != std::string_view::npos) rejectIp(text, "more than one '::'");
    headCount = parseIpv6Side(text, text.substr(0, gap), false, head);
    tailCount = parseIpv6Side(text, text.substr(gap + 2), true, tail);
    // "::" stands for at least one zero group.
    if (headCount + tailCount > 7) rejectIp(text, "too many IPv6 groups");
  }
  std::array<uint16_t, 8> groups{};
  std::copy_n(head.begin(), headCount, groups.begin());
  std::copy_n(tail.begin(), tailCount, groups.begin() + (8 - tailCount));
  for (size_t i = 0; i < 8; ++i) {
    address.bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    address.bytes[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
  }
}

}  // namespace

IpAddress parseIpAddress(std::string_view text) {
  PL_FUNC();
  if (text.empty()) rejectIp(text, "empty text");
  IpAddress address;
  if (text.find(':') != std::string_view::npos) {
    address.family = IpAddress::Family::ipv6;
    parseIpv6Into(text, address);
  } else {
    address.family = IpAddress::Family::ipv4;
    parseIpv4Into(text, text, address.bytes.data());
  }
  return address;
}

bool isIpAddress(std::string_view text) {
  PL_FUNC();
  try {
    parseIpAddress(text);
    return true;
  } catch (const ValueError&) {
    // The rejection's reason never reaches the user: the text is then a host name.
    return false;
  }
}

}  // namespace pagelinks
