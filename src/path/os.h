// Slash-separated paths, handled as bytes: "/" separates steps, "." starts an extension.
// Nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace pagelinks {

struct SplitFileResult {
  std::string dir;  // no trailing "/" unless it is "/" itself (or a "//" run before the name)
  std::string name;
  std::string ext;  // empty, or starts with "."
};

// Cuts a path into directory, base name and extension. The extension starts at the last
// dot of the final step that is neither the step's first nor its last byte and is not
// followed by another dot.
SplitFileResult splitFile(std::string_view path);

// The same cut as views into path, for a caller that only prints the pieces.
struct SplitFileView {
  std::string_view dir, name, ext;
};
SplitFileView splitFileView(std::string_view path);

struct SplitPathResult {
  std::string head;
  std::string tail;
};

// Cuts at the last "/": head before it ("/" when it is the first byte), tail after it.
// Without a "/", head is empty and tail is the whole path.
SplitPathResult splitPath(std::string_view path);

// The part after the last "/"; empty when the path is empty or ends in "/".
std::string extractFilename(std::string_view path);

// Makes path end in exactly one "/" (withSlash) or none, dropping trailing "/." steps.
// An empty path stays empty; a path of nothing but slashes and "/." steps becomes "/".
void normalizePathEnd(std::string& path, bool withSlash);
// The same on a copy.
std::string normalizePathEnd(std::string_view path, bool withSlash);

// Joins two paths, resolving "." and ".." steps and collapsing runs of slashes; the
// result ends in "/" when tail does.
std::string joinPath(std::string_view head, std::string_view tail);

}  // namespace pagelinks
