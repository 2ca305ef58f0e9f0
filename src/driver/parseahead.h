// Reading a large page into its tree while the page is still arriving.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/arrival.h"
#include "tree/xmltree.h"

namespace pagelinks {

// The client tells watch() of each counted body as it begins; a large one is read by
// parseHtml on a helper thread as its bytes arrive, so that the reading takes little
// longer than the fetch. take() then hands over the tree of the page the fetch returned,
// if the helper read exactly that page to its end; in every other case (another
// response's body, a helper that could not start, ran out of memory or met a page nested
// too deep for it) the caller parses the page itself, which has the outcome the parse
// always has. The helper prints nothing and is stopped and waited for before the page's
// bytes go.
class ParseAhead {
 public:
  // Bodies smaller than this are parsed after the fetch: their reading is short, and a
  // helper's start would take much of what it saves.
  static constexpr size_t kFrom = size_t{1} << 20;

  // parseDepth: the depth that the operation of parseHtml has when the caller runs it.
  explicit ParseAhead(int parseDepth) noexcept : parseDepth_(parseDepth) {}
  ParseAhead(const ParseAhead&) = delete;
  ParseAhead& operator=(const ParseAhead&) = delete;
  ~ParseAhead() { stop(); }

  // For the client: a body begins to arrive. A body read before it is of no more use.
  void watch(const std::shared_ptr<Arrival>& arrival) noexcept;
  // The tree of page, when the helper read it to its end. page is the body the fetch
  // returned, still in its room: a body is known by where it lies, and the room of a
  // watched body cannot go to another while the arrival holds its owner.
  std::optional<XmlNode> take(const std::string& page);

 private:
  void read() noexcept;
  void stop() noexcept;

  int parseDepth_;
  std::shared_ptr<Arrival> arrival_;
  XmlNode tree_;
  bool done_ = false;
  std::thread helper_;
};

}  // namespace pagelinks
