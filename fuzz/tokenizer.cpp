// Fuzzes the markup tokenizer alone: every event is pulled, once through the normal reader
// window and once through a tiny one, and the two event sequences must be the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "html/lexbase.h"
#include "html/parsexml.h"

namespace {

struct Event {
  pagelinks::MarkupEvent kind;
  pagelinks::MarkupErrorKind error;
  std::string data;
  std::string data2;
  bool operator==(const Event&) const = default;
};

std::vector<Event> tokenize(std::string_view text, uint8_t options, int64_t window) {
  using namespace pagelinks;
  MarkupTokenizer x;
  x.open(StringStream::overView(text), "fuzz", options, window);
  std::vector<Event> events;
  // Every event but an error consumes input or ends it, and an error follows some other
  // event; far more events than that means the tokenizer stopped moving.
  size_t limit = 4 * text.size() + 16;
  for (;;) {
    x.next();
    events.push_back(Event{x.kind(), x.kind() == xmlError ? x.errorKind() : errNone,
                           std::string(x.rawData()), std::string(x.rawData2())});
    if (x.kind() == xmlError) (void)x.errorMsg();
    if (x.kind() == xmlEndOfInput) break;
    if (events.size() > limit) __builtin_trap();
  }
  x.close();
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the options and the tiny window; the rest is the markup.
  uint8_t options = data[0] & 15;
  int64_t tiny = 1 + (data[0] >> 4);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<Event> normal = tokenize(text, options, pagelinks::MarkupTokenizer::kWindowSize);
  if (tokenize(text, options, tiny) != normal) __builtin_trap();
  return 0;
}
