// The URL model. See uri.h.
#include "fetch/uri.h"

#include "base/ascii.h"
#include "base/trace.h"

namespace pagelinks {

namespace {

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

Uri initUri(bool isIpv6) {
  Uri uri;
  uri.ipv6Host = isIpv6;
  return uri;
}

void resetUri(Uri& uri) { uri = Uri{}; }

// Characters go to host until a ':' and then to port, until an '@' shows that both were user
// information. So "u:p@h:80" first fills host with u and port with p, and ends as username u,
// password p, host h, port 80. Text is appended, so host and port must be empty on entry.
void parseAuthority(std::string_view authority, Uri& result) {
  bool inPort = false;
  bool inBrackets = false;
  for (char c : authority) {
    switch (c) {
      case '@':
        // What looked like host and port was user information after all.
        result.password = std::move(result.port);
        // A moved-from string has unspecified content, and what follows the '@' is appended to it.
        result.port.clear();
        result.username = std::move(result.host);
        result.host.clear();
        inPort = false;
        break;
      case ':':
        // Colons in brackets belong to the address: "[::1]:80" gives host ::1 and port 80.
        if (inBrackets) {
          result.host += c;
        } else {
          inPort = true;
        }
        break;
      case '[':
        result.ipv6Host = true;
        inBrackets = true;
        break;
      case ']':
        inBrackets = false;
        break;
      default:
        if (inPort) {
          result.port += c;
        } else {
          result.host += c;
        }
    }
  }
}

void parsePath(std::string_view text, size_t start, Uri& result) {
  size_t i = start;
  size_t end = text.find_first_of("?#", i);
  if (end == std::string_view::npos) end = text.size();
  result.path = std::string(text.substr(i, end - i));
  i = end;
  if (equalsIgnoreCase(result.scheme, "mailto")) {
    // "mailto:user@host": the path is really an authority.
    std::string path = std::move(result.path);
    result.path.clear();
    parseAuthority(path, result);
  }
  if (i < text.size() && text[i] == '?') {
    ++i;
    // Only '#' ends a query, so "?a?b#c" gives the query a?b.
    end = text.find('#', i);
    if (end == std::string_view::npos) end = text.size();
    result.query = std::string(text.substr(i, end - i));
    i = end;
  }
  if (i < text.size() && text[i] == '#') {
    ++i;
    result.fragment = std::string(text.substr(i));
  }
}

void parseUri(std::string_view text, Uri& result, CallSite site) {
  PL_FUNC_AT(site);
  // text must not view result's own strings, which are replaced here before it is read.
  resetUri(result);
  if (text.size() >= 1 && text[0] == '/' && (text.size() == 1 || text[1] != '/')) {
    parsePath(text, 0, result);
    return;
  }
  // For "//host/p" the scheme scan stops at once, so the scheme stays empty and i stays 0 for the
  // authority step.
  bool networkPath = text.size() >= 2 && text[0] == '/' && text[1] == '/';
  size_t i = 0;
  while (i < text.size() && isSchemeChar(text[i])) ++i;
  result.scheme = std::string(text.substr(0, i));
  if (i < text.size() && text[i] == ':') {
    if (!networkPath) ++i;
  } else if (!networkPath) {
    // No scheme: the whole text is a path reference.
    result.scheme.clear();
    parsePath(text, 0, result);
    return;
  }
  if (text.size() - i >= 2 && text[i] == '/' && text[i + 1] == '/') {
    i += 2;
    size_t end = text.find_first_of("/?#", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view authority = text.substr(i, end - i);
    i = end;
    if (!authority.empty()) parseAuthority(authority, result);
  }
  parsePath(text, i, result);
}

Uri parseUri(std::string_view text, CallSite site) {
  Uri result = initUri(false);
  parseUri(text, result, site);
  return result;
}

}  // namespace pagelinks
