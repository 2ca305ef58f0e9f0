// Reading a large page into its tree while the page is still arriving.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/arrival.h"
#include "base/helpers.h"
#include "driver/pagesizes.h"
#include "tree/xmltree.h"

namespace pagelinks {

// The client tells watch() of each counted body as it begins; a large one is read by
// parseHtml on a helper thread as its bytes arrive, so that the reading takes little
// longer than the fetch. take() then hands over the tree of the page the fetch returned,
// if the helper read exactly that page to its end; in every other case (another
// response's body, a helper that could not start or gave up: see base/helpers.h) the
// caller parses the page itself, which has the outcome the parse always has. The helper
// prints nothing and is stopped and waited for before the page's bytes go.
class ParseAhead {
 public:
  // Bodies smaller than this are parsed after the fetch.
  static constexpr size_t kFrom = kReadAheadFrom;

  // parseDepth: the depth that the operation of parseHtml has when the caller runs it;
  // from: the smallest body read ahead.
  explicit ParseAhead(int parseDepth, size_t from = kFrom)
      : parseDepth_(parseDepth), from_(from), helper_([this] { cancel(); }) {}
  ParseAhead(const ParseAhead&) = delete;
  ParseAhead& operator=(const ParseAhead&) = delete;
  ~ParseAhead() { stop(); }

  // For the fetch: a body begins to arrive. A body read before it is of no more use.
  void watch(const std::shared_ptr<Arrival>& arrival) noexcept;
  // A page's tree and its `a` elements in document order, as the reader made them.
  struct Read {
    XmlNode tree;
    std::deque<XmlNodeObj*> links;
  };

  // The tree of page, when the helper read it to its end. page is the body the fetch
  // returned, still in its room: a body is known by where it lies, and the room of a
  // watched body cannot go to another while the arrival holds its owner.
  std::optional<Read> take(const std::string& page);

 private:
  void read();
  void cancel() noexcept;
  void stop() noexcept;

  int parseDepth_;
  size_t from_;
  std::shared_ptr<Arrival> arrival_;
  Read read_;
  // Last, so that it is waited for before the members it uses go.
  Helpers helper_;
};

}  // namespace pagelinks
