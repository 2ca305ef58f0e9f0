// Fuzzes the URL parser and what the client builds from its result: the request head and
// a redirect target, resolved against a base.
#include "fetch/uri.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fetch/httpclient.h"
#include "fetch/uriref.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pagelinks;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Uri uri = parseUri(text);
  // Every part is a piece of the input: together they can never be longer.
  size_t total = uri.scheme.size() + uri.username.size() + uri.password.size() + uri.host.size() +
                 uri.port.size() + uri.path.size() + uri.query.size() + uri.fragment.size();
  if (total > size) __builtin_trap();
  HttpHeaders table;
  (void)generateHeaders(uri, RequestMethod::httpGet, table);
  HttpHeaders headers;
  headers.add("Location", std::string(text));
  // What dot-segment removal leaves holds no dot segment: a second pass changes nothing.
  std::string once = removeDotSegments(text);
  if (removeDotSegments(once) != once) __builtin_trap();
  try {
    // Resolved against a base with a scheme, a target always has one.
    if (getNewLocation(parseUri("http://h.test/a?b#c"), headers).scheme.empty()) __builtin_trap();
  } catch (const Error&) {
    // An empty location is refused; that is an answer, not a fault.
  }
  return 0;
}
