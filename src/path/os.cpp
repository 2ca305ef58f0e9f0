#include "path/os.h"

#include <cstdint>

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

SplitFileView splitFileView(std::string_view path) {
  SplitFileView r;
  const auto last = static_cast<int64_t>(path.size()) - 1;
  int64_t nameStart = 0;
  int64_t dot = 0;
  for (int64_t i = last; i >= 0; --i) {
    const char c = path[static_cast<size_t>(i)];
    if (c == '/' || i == 0) {
      if (c == '/') {
        r.dir = i == 0 ? path.substr(0, 1) : slice(path, 0, i - 1);
        nameStart = i + 1;
      }
      if (dot > i) {
        r.name = slice(path, nameStart, dot - 1);
        r.ext = slice(path, dot, last);
      } else {
        r.name = slice(path, nameStart, last);
      }
      break;
    }
    if (c == '.' && i < last && path[static_cast<size_t>(i - 1)] != '/' &&
        path[static_cast<size_t>(i + 1)] != '.' && dot == 0) {
      dot = i;
    }
  }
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
