// The worked examples of RFC 3986 §5.4.1 (normal) and §5.4.2 (abnormal), all against the
// base address below, with their targets under the strict rule of §5.2.2.
#pragma once

#include <array>
#include <string>

#include "fetch/uri.h"

namespace pagelinks::testing {

// The target is compared as text with what recompose() makes of the resolved record, so it has to
// be spelled exactly as that function writes it.
struct ResolutionExample {
  const char* reference;
  const char* target;
};

// The path ends in a segment without a slash, so merging drops "d;p": "g" gives /b/c/g, while the
// empty reference and "#s" keep both the path and the query.
inline constexpr const char* kExampleBase = "http://a/b/c/d;p?q";

// std::to_array takes the length from the list, so a new row needs no count changed. The last row
// keeps "http:g" whole: a reference with a scheme is not merged, even when the base has the same
// scheme.
inline constexpr std::array kResolutionExamples = std::to_array<ResolutionExample>({
    {"g:h", "g:h"},
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"},
    {"//g", "http://g"},
    {"?y", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q#s"},
    {"g#s", "http://a/b/c/g#s"},
    {"g?y#s", "http://a/b/c/g?y#s"},
    {";x", "http://a/b/c/;x"},
    {"g;x", "http://a/b/c/g;x"},
    {"g;x?y#s", "http://a/b/c/g;x?y#s"},
    {"", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/"},
    {"./", "http://a/b/c/"},
    {"..", "http://a/b/"},
    {"../", "http://a/b/"},
    {"../g", "http://a/b/g"},
    {"../..", "http://a/"},
    {"../../", "http://a/"},
    {"../../g", "http://a/g"},
    {"../../../g", "http://a/g"},
    {"../../../../g", "http://a/g"},
    {"/./g", "http://a/g"},
    {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."},
    {".g", "http://a/b/c/.g"},
    {"g..", "http://a/b/c/g.."},
    {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"},
    {"./g/.", "http://a/b/c/g/"},
    {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"},
    {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"g;x=1/../y", "http://a/b/c/y"},
    {"g?y/./x", "http://a/b/c/g?y/./x"},
    {"g?y/../x", "http://a/b/c/g?y/../x"},
    {"g#s/./x", "http://a/b/c/g#s/./x"},
    {"g#s/../x", "http://a/b/c/g#s/../x"},
    {"http:g", "http:g"},
});

// RFC 3986 §5.3, for records whose empty parts were absent (true of every example).
inline std::string recompose(const Uri& u) {
  // Username, port and the IPv6 mark are not written, so records that hold them must be compared
  // part by part.
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  // The "//" depends on the host alone, which lets "http:g" come back without one.
  if (!u.host.empty()) out += "//" + u.host;
  out += u.path;
  if (!u.query.empty()) out += "?" + u.query;
  if (!u.fragment.empty()) out += "#" + u.fragment;
  return out;
}

}  // namespace pagelinks::testing
