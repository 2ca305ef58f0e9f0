// URI references and their resolution. See uriref.h.
#include "fetch/uriref.h"

namespace pagelinks {

namespace {

// Where parseUri looked for the "//": past the scheme's ':', which it skips even when the
// scheme before it is empty.
bool beginsWithAuthority(std::string_view text, const Uri& parts) {
  size_t start = parts.scheme.size();
  if (start < text.size() && text[start] == ':') ++start;
  return text.substr(start).starts_with("//");
}

// The authority's parts, as one: they are never taken from two places (RFC 3986 §5.2.2).
void copyAuthority(const Uri& from, Uri& to) {
  to.username = from.username;
  to.password = from.password;
  to.host = from.host;
  to.port = from.port;
  to.ipv6Host = from.ipv6Host;
}

// RFC 3986 §5.2.3. A base with an authority but no path stands for the path "/".
std::string mergePaths(const Uri& base, std::string_view referencePath) {
  if (!base.host.empty() && base.path.empty()) return "/" + std::string(referencePath);
  size_t slash = base.path.rfind('/');
  std::string merged = slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1);
  merged += referencePath;
  return merged;
}

std::string targetPath(const Uri& base, std::string_view referencePath) {
  if (referencePath.starts_with("/")) return removeDotSegments(referencePath);
  return removeDotSegments(mergePaths(base, referencePath));
}

// Rule C of RFC 3986 §5.2.4: "/.." and "/../" go up one segment.
void dropLastSegment(std::string& output) {
  size_t slash = output.rfind('/');
  output.erase(slash == std::string::npos ? 0 : slash);
}

// Rule E of RFC 3986 §5.2.4: the first segment, with its leading '/' if any.
void moveFirstSegment(std::string_view& input, std::string& output) {
  size_t end = input.find('/', 1);
  if (end == std::string_view::npos) end = input.size();
  output.append(input.substr(0, end));
  input.remove_prefix(end);
}

}  // namespace

UriReference parseReference(std::string_view text) {
  UriReference reference;
  reference.parts = parseUri(text);
  reference.hasAuthority = beginsWithAuthority(text, reference.parts);
  size_t mark = text.find_first_of("?#");
  reference.hasQuery = mark != std::string_view::npos && text[mark] == '?';
  return reference;
}

Uri resolveReference(const Uri& base, const UriReference& reference) {
  const Uri& r = reference.parts;
  Uri target = r;
  if (!r.scheme.empty() || reference.hasAuthority) {
    target.path = removeDotSegments(r.path);
    if (r.scheme.empty()) target.scheme = base.scheme;
    return target;
  }
  target.scheme = base.scheme;
  copyAuthority(base, target);
  if (r.path.empty()) {
    target.path = base.path;
    if (!reference.hasQuery) target.query = base.query;
  } else {
    target.path = targetPath(base, r.path);
  }
  return target;
}

std::string removeDotSegments(std::string_view path) {
  std::string output;
  std::string_view input = path;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./") || input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      input.remove_prefix(3);
      dropLastSegment(output);
    } else if (input == "/..") {
      input = "/";
      dropLastSegment(output);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      moveFirstSegment(input, output);
    }
  }
  return output;
}

}  // namespace pagelinks
