// Fuzzes the path helpers: splitFile and splitPath must cut the path into pieces that put
// it back together, normalizePathEnd must reach a stable end, and joinPath must leave no
// empty or "." step in the middle.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "path/os.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void checkSplitFile(std::string_view path) {
  pagelinks::SplitFileResult r = pagelinks::splitFile(path);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    check(r.dir.empty());
    check(r.name + r.ext == path);
  } else {
    check(r.dir == (slash == 0 ? std::string_view("/") : path.substr(0, slash)));
    check(r.name + r.ext == path.substr(slash + 1));
  }
  if (!r.ext.empty()) {
    // The dot is neither the step's first nor its last byte and no dot follows it.
    check(r.ext.size() >= 2 && r.ext[0] == '.' && r.ext[1] != '.');
    check(!r.name.empty());
    // It is the last such dot: none in the rest of the extension qualifies.
    for (size_t i = 1; i + 1 < r.ext.size(); ++i) {
      check(!(r.ext[i] == '.' && r.ext[i + 1] != '.' && r.ext[i - 1] != '/'));
    }
  } else {
    // No dot of the final step qualifies.
    std::string_view step = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (size_t i = 1; i + 1 < step.size(); ++i) check(!(step[i] == '.' && step[i + 1] != '.'));
  }
}

void checkSplitPath(std::string_view path) {
  pagelinks::SplitPathResult r = pagelinks::splitPath(path);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    check(r.head.empty() && r.tail == path);
  } else {
    check(r.head == (slash == 0 ? std::string_view("/") : path.substr(0, slash)));
    check(r.tail == path.substr(slash + 1));
  }
  std::string file = pagelinks::extractFilename(path);
  check(file == (path.empty() || path.back() == '/' ? std::string() : r.tail));
}

// Neither a "/" nor a "/." step ends the text, unless it is "/" alone.
bool hasCleanEnd(std::string_view text) {
  return text == "/" || !(text.ends_with("/") || text.ends_with("/.") || text == "/.");
}

void checkNormalizePathEnd(std::string_view path) {
  std::string off = pagelinks::normalizePathEnd(path, false);
  std::string on = pagelinks::normalizePathEnd(path, true);
  if (path.empty()) {
    check(off.empty() && on.empty());
    return;
  }
  check(hasCleanEnd(off));
  check(off == "/" || path.substr(0, off.size()) == off);
  check(on == (off == "/" ? std::string("/") : off + "/"));
  check(pagelinks::normalizePathEnd(std::string_view(off), false) == off);
  check(pagelinks::normalizePathEnd(std::string_view(on), true) == on);
  // The in-place form does the same.
  std::string inPlace(path);
  pagelinks::normalizePathEnd(inPlace, true);
  check(inPlace == on);
}

void checkJoinPath(std::string_view head, std::string_view tail) {
  std::string joined = pagelinks::joinPath(head, tail);
  check(joined.find("//") == std::string::npos);
  check(joined.find("/./") == std::string::npos);
  if (!head.empty() || !tail.empty()) check(!joined.empty());
  if (!joined.empty() && joined != "/") {
    bool trailing = !tail.empty() ? tail.back() == '/' : joined.back() == '/';
    check((joined.back() == '/') == trailing);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkSplitFile(text);
  checkSplitPath(text);
  checkNormalizePathEnd(text);
  // joinPath takes two paths: cut at the first NUL.
  size_t cut = text.find('\0');
  if (cut == std::string_view::npos) {
    checkJoinPath(text, {});
    checkJoinPath({}, text);
  } else {
    checkJoinPath(text.substr(0, cut), text.substr(cut + 1));
  }
  return 0;
}
