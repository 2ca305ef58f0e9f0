// Where a text written in pieces goes, such as a tree printed in blocks.
#pragma once

#include <span>
#include <string_view>

namespace pagelinks {

// Takes the pieces of one text in order, on the thread that asked for the text, each piece
// valid only during its call.
class TextSink {
 public:
  virtual void put(std::span<const std::string_view> pieces) = 0;

 protected:
  ~TextSink() = default;
};

}  // namespace pagelinks
