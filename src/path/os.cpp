#include "path/os.h"

#include <cstdint>
#include <cstring>

namespace pagelinks {
namespace {

// path[first .. last], both inclusive; empty when first > last.
std::string_view slice(std::string_view path, int64_t first, int64_t last) {
  if (first > last) return {};
  return path.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
}

bool endsWithSlash(const std::string& s) { return !s.empty() && s.back() == '/'; }

struct JoinState {
  int64_t absolute = 0;  // 1 once the result starts at the root
  int64_t steps = 0;     // steps appended that a ".." may take back
};

void appendStep(std::string& result, JoinState& state, std::string_view step) {
  if (step == "/" && state.steps == 0) {
    if (!endsWithSlash(result)) result += '/';
    state.absolute = 1;
  } else if (step == "..") {
    if (state.steps >= 1) {
      auto d = static_cast<int64_t>(result.size());
      while (d - 1 > state.absolute && result[static_cast<size_t>(d - 1)] != '/') --d;
      if (d > 0) {
        result.resize(static_cast<size_t>(d - 1));
        --state.steps;
      }
    } else {
      if (!result.empty() && !endsWithSlash(result)) result += '/';
      result += "..";
    }
  } else if (step == ".") {
    // a step that stays where it is
  } else {
    if (!result.empty() && !endsWithSlash(result)) result += '/';
    result += step;
    ++state.steps;
  }
}

void addPart(std::string& result, JoinState& state, std::string_view x) {
  const bool trailing = x.empty() ? endsWithSlash(result) : x.back() == '/';
  normalizePathEnd(result, false);
  size_t i = 0;
  if (state.steps != 0) {
    while (i < x.size() && x[i] == '/') ++i;
  } else if (!x.empty() && x[0] == '/') {
    appendStep(result, state, "/");
    i = 1;
  }
  while (i < x.size()) {
    while (i < x.size() && x[i] == '/') ++i;
    size_t start = i;
    while (i < x.size() && x[i] != '/') ++i;
    if (i > start) appendStep(result, state, x.substr(start, i - start));
  }
  if (result.empty() && !x.empty()) result.push_back('.');
  normalizePathEnd(result, trailing);
}

}  // namespace

// The link report cuts one href per link of a page, so the two searches go through the
// library's memrchr rather than a loop over every byte: first the last slash, then, inside
// the final step, dots from the right until one qualifies (almost always the last one).
// The test pins the cut to a byte-at-a-time scan of the same rule.
SplitFileView splitFileView(std::string_view path) {
  SplitFileView r;
  size_t nameStart = 0;
  if (const void* slash = path.empty() ? nullptr : memrchr(path.data(), '/', path.size())) {
    const auto at = static_cast<size_t>(static_cast<const char*>(slash) - path.data());
    r.dir = path.substr(0, at == 0 ? 1 : at);
    nameStart = at + 1;
  }
  const std::string_view step = path.substr(nameStart);
  // The extension's dot is neither the step's first byte nor its last, and no dot follows
  // it: candidates lie in step[1 .. size - 2].
  size_t end = step.size() < 2 ? 0 : step.size() - 1;
  while (end > 1) {
    const void* found = memrchr(step.data() + 1, '.', end - 1);
    if (found == nullptr) break;
    const auto dot = static_cast<size_t>(static_cast<const char*>(found) - step.data());
    if (step[dot + 1] != '.') {
      r.name = step.substr(0, dot);
      r.ext = step.substr(dot);
      return r;
    }
    end = dot;
  }
  r.name = step;
  return r;
}

SplitFileResult splitFile(std::string_view path) {
  const SplitFileView v = splitFileView(path);
  return SplitFileResult{std::string(v.dir), std::string(v.name), std::string(v.ext)};
}

SplitPathResult splitPath(std::string_view path) {
  for (auto i = static_cast<int64_t>(path.size()) - 1; i >= 0; --i) {
    if (path[static_cast<size_t>(i)] == '/') {
      SplitPathResult r;
      r.head = i == 0 ? std::string("/") : std::string(slice(path, 0, i - 1));
      r.tail = path.substr(static_cast<size_t>(i + 1));
      return r;
    }
  }
  return SplitPathResult{std::string(), std::string(path)};
}

std::string extractFilename(std::string_view path) {
  if (path.empty() || path.back() == '/') return {};
  return splitPath(path).tail;
}

void normalizePathEnd(std::string& path, bool withSlash) {
  if (path.empty()) return;
  size_t i = path.size();
  // A trailing "/." goes a byte at a time: the dot, then its slash on the next round.
  while (i >= 1 && (path[i - 1] == '/' || (path[i - 1] == '.' && i >= 2 && path[i - 2] == '/'))) {
    --i;
  }
  if (withSlash) {
    path.resize(i);
    path += '/';
  } else if (i > 0) {
    path.resize(i);
  } else {
    path.assign(1, '/');
  }
}

std::string normalizePathEnd(std::string_view path, bool withSlash) {
  std::string copy(path);
  normalizePathEnd(copy, withSlash);
  return copy;
}

std::string joinPath(std::string_view head, std::string_view tail) {
  std::string result;
  JoinState state;
  addPart(result, state, head);
  addPart(result, state, tail);
  return result;
}

}  // namespace pagelinks
