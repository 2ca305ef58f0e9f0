// IP addresses in text form. See ipaddress.h.
#include "fetch/ipaddress.h"

#include <algorithm>

#include "base/hex.h"
#include "base/trace.h"

namespace pagelinks {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Four decimal groups separated by single dots; no group above 255, no leading zero.
bool parseIpv4Into(std::string_view text, uint8_t* out) {
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < text.size() && isDigit(text[i])) {
      value = value * 10 + (text[i] - '0');
      if (value > 255) return false;
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0) return false;
    if (digits > 1 && text[start] == '0') return false;
    if (groups == 4) return false;
    out[groups++] = static_cast<uint8_t>(value);
    if (i == text.size()) break;
    if (text[i] != '.') return false;
    ++i;
  }
  return groups == 4;
}

// The groups of one side of "::" (or of the whole address). The IPv4 tail is allowed only
// when lastSide is set. The number of 16-bit groups written, or empty when the side is
// not well formed.
std::optional<int> parseIpv6Side(std::string_view side, bool lastSide,
                                 std::array<uint16_t, 8>& out) {
  int count = 0;
  if (side.empty()) return 0;
  size_t pos = 0;
  while (true) {
    size_t colon = side.find(':', pos);
    std::string_view piece =
        side.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (piece.empty()) return std::nullopt;
    bool last = colon == std::string_view::npos;
    if (piece.find('.') != std::string_view::npos) {
      // An IPv4 part only at the very end, and only where two groups are left for it.
      if (!last || !lastSide || count > 6) return std::nullopt;
      uint8_t v4[4];
      if (!parseIpv4Into(piece, v4)) return std::nullopt;
      out[static_cast<size_t>(count++)] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      out[static_cast<size_t>(count++)] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
    } else {
      uint32_t value = 0;
      for (char c : piece) {
        int h = hexValue(c);
        if (h < 0) return std::nullopt;
        value = value * 16 + static_cast<uint32_t>(h);
        if (value > 0xFFFF) return std::nullopt;
      }
      if (count >= 8) return std::nullopt;
      out[static_cast<size_t>(count++)] = static_cast<uint16_t>(value);
    }
    if (last) break;
    pos = colon + 1;
  }
  return count;
}

bool parseIpv6Into(std::string_view text, IpAddress& address) {
  std::array<uint16_t, 8> head{};
  std::array<uint16_t, 8> tail{};
  size_t gap = text.find("::");
  int headCount = 0;
  int tailCount = 0;
  if (gap == std::string_view::npos) {
    std::optional<int> count = parseIpv6Side(text, true, head);
    if (count != 8) return false;
    headCount = *count;
  } else {
    if (text.find("::", gap + 1) != std::string_view::npos) return false;
    std::optional<int> before = parseIpv6Side(text.substr(0, gap), false, head);
    if (!before) return false;
    std::optional<int> after = parseIpv6Side(text.substr(gap + 2), true, tail);
    if (!after) return false;
    headCount = *before;
    tailCount = *after;
    // "::" stands for at least one zero group.
    if (headCount + tailCount > 7) return false;
  }
  std::array<uint16_t, 8> groups{};
  std::copy_n(head.begin(), headCount, groups.begin());
  std::copy_n(tail.begin(), tailCount, groups.begin() + (8 - tailCount));
  for (size_t i = 0; i < 8; ++i) {
    address.bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    address.bytes[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
  }
  return true;
}

}  // namespace

std::optional<IpAddress> parseIpAddress(std::string_view text, CallSite site) {
  PL_FUNC_AT(site);
  if (text.empty()) return std::nullopt;
  IpAddress address;
  if (text.find(':') != std::string_view::npos) {
    address.family = IpAddress::Family::ipv6;
    if (!parseIpv6Into(text, address)) return std::nullopt;
  } else {
    address.family = IpAddress::Family::ipv4;
    if (!parseIpv4Into(text, address.bytes.data())) return std::nullopt;
  }
  return address;
}

bool isIpAddress(std::string_view text, CallSite site) {
  PL_FUNC_AT(site);
  return parseIpAddress(text).has_value();
}

}  // namespace pagelinks
