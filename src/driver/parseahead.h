// Reading a large page into its tree while the page is still arriving.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include "base/arrival.h"
#include "base/helpers.h"
#include "tree/xmltree.h"

namespace pagelinks {

// The page reader hands watch() the arrival of a large page's room as the page begins to
// arrive; parseHtml reads it on a helper thread as its bytes come, so that the reading
// takes little longer than the fetch. take() then hands over the tree, if the helper read
// the page to its end and the page came whole; in every other case (a helper that could
// not start or gave up: see base/helpers.h) the caller parses the page itself, which has
// the outcome the parse always has. The helper prints nothing and is stopped and waited
// for before the page leaves its room.
class ParseAhead {
 public:
  // parseDepth: the depth that the operation of parseHtml has when the caller runs it.
  explicit ParseAhead(int parseDepth) : parseDepth_(parseDepth), helper_([this] { cancel(); }) {}
  ParseAhead(const ParseAhead&) = delete;
  ParseAhead& operator=(const ParseAhead&) = delete;
  ~ParseAhead() { stop(); }

  // A page begins to arrive. A page read before it is of no more use.
  void watch(const std::shared_ptr<Arrival>& arrival) noexcept;
  // Stops the reading of the page watched last, if any, and forgets it.
  void stop() noexcept;
  // A page's tree and its `a` elements in document order, as the reader made them.
  struct Read {
    XmlNode tree;
    std::deque<XmlNodeObj*> links;
  };

  // The tree of the page watched last, when the helper read it to its end and it came
  // whole; the helper has stopped either way.
  std::optional<Read> take();

 private:
  void read();
  void cancel() noexcept;

  int parseDepth_;
  std::shared_ptr<Arrival> arrival_;
  Read read_;
  // Last, so that it is waited for before the members it uses go.
  Helpers helper_;
};

}  // namespace pagelinks
