// Fuzz target: page text through the HTML reader, the rendering and the link report.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/arrival.h"
#include "driver/links.h"
#include "html/arrivingstream.h"
#include "html/htmlparser.h"
#include "tree/parallelrender.h"
#include "tree/xmlrender.h"
#include "tree/xmltree.h"

namespace {

// Each open element costs two active operations while the tree is built (one while it
// is rendered or searched); pages nested near a thousand deep end the run at the nesting
// limit by design, which the fuzzer would take for a crash. 900 tags stay clear of it
// and still reach deep nesting.
constexpr size_t kMaxTags = 900;

// The plain path (read, print, report) runs on every input. The cross-checks of the fast
// forms read or print the page six times more and start threads, which makes an input
// many times dearer; while fuzzing they run on one input in kCrossCheckShare, chosen by
// its bytes, so that an input that fails a check fails it again when it is run alone. The
// corpus replay, which never calls LLVMFuzzerInitialize, checks every input.
constexpr uint32_t kCrossCheckShare = 16;
bool fuzzing = false;

bool crossChecked(std::string_view page) {
  if (!fuzzing) return true;
  uint32_t h = 2166136261U;  // FNV-1a
  for (char c : page) h = (h ^ static_cast<uint8_t>(c)) * 16777619U;
  return h % kCrossCheckShare == 0;
}

// The link report writes to standard output; the fuzzer's own output stays readable.
class StdoutSilenced {
 public:
  StdoutSilenced() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) {
      dup2(devNull, STDOUT_FILENO);
      close(devNull);
    }
  }
  ~StdoutSilenced() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
  }

 private:
  int saved_;
};

pagelinks::XmlNode parseHtmlWith(std::string_view page,
                                 const pagelinks::ParseHtmlOptions& options) {
  return pagelinks::parseHtml(pagelinks::StringStream::overView(page),
                              std::string(pagelinks::kHtmlSourceName), nullptr, options);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzzing = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view page(reinterpret_cast<const char*>(data), size);
  if (static_cast<size_t>(std::count(page.begin(), page.end(), '<')) > kMaxTags) return 0;
  pagelinks::XmlNode root = pagelinks::parseHtml(page);
  std::string printed = pagelinks::render(root);
  {
    StdoutSilenced quiet;
    pagelinks::reportLinks(root);
  }
  if (!crossChecked(page)) return 0;
  // The window's edge must not show in the tree: read again through a tiny window.
  int64_t window = size > 0 ? 1 + data[0] % 16 : 1;
  if (pagelinks::render(parseHtmlWith(page, {.window = window})) != printed) {
    __builtin_trap();
  }
  // Printed over a spent string's room, as a small page's tree is, the tree must read
  // the same: rooms smaller than the text (the rest goes on in mapped memory) and larger
  // than it alike.
  {
    const size_t roomSize = size > 1 ? printed.size() * (data[1] % 9) / 4 : 0;
    const pagelinks::RenderedOverString over =
        pagelinks::renderOver(root, std::string(roomSize, '#'), size / 8);
    std::string joined(over.head());
    joined += over.rest();
    if (joined != printed) __builtin_trap();
  }
  // Printed in pieces, by several threads or in blocks on this one, the tree must read
  // the same.
  {
    struct Joined final : pagelinks::TextSink {
      std::string text;
      void put(std::span<const std::string_view> pieces) override {
        for (std::string_view piece : pieces) text += piece;
      }
    };
    Joined joined;
    Joined here;
    if (pagelinks::renderInParallelTo(root, joined, 3, 0) && joined.text != printed) {
      __builtin_trap();
    }
    if (!pagelinks::renderInBlocksTo(root, here) || here.text != printed) __builtin_trap();
  }
  // Read from room whose pages go back behind the reader, the page gives the same tree.
  {
    std::string room(page);
    std::deque<pagelinks::XmlNodeObj*> links;
    if (pagelinks::render(parseHtmlWith(room, {.links = &links, .pagesGoBack = true})) != printed) {
      __builtin_trap();
    }
  }
  // Read on another thread while it arrives in pieces, the page gives the same tree.
  {
    auto block = std::make_shared<std::string>();
    block->reserve(size);
    auto arrival = std::make_shared<pagelinks::Arrival>(
        std::shared_ptr<const char>(block, block->data()), size);
    std::thread writer([&] {
      for (size_t i = 0; block->size() < size; ++i) {
        const size_t n = std::min<size_t>(size - block->size(), 1 + data[i % size] % 64);
        block->append(page.substr(block->size(), n));
        arrival->arrived(block->size());
      }
      arrival->end(true);
    });
    std::deque<pagelinks::XmlNodeObj*> links;
    pagelinks::XmlNode ahead = pagelinks::parseHtml(
        std::make_shared<pagelinks::ArrivingStream>(arrival),
        std::string(pagelinks::kHtmlSourceName), nullptr, {.links = &links, .inputSize = size});
    writer.join();
    if (pagelinks::render(ahead) != printed) __builtin_trap();
    // The links it listed are those a search finds, the root included, in the same order.
    std::vector<pagelinks::XmlNode> found;
    if (ahead && pagelinks::kind(ahead) == pagelinks::xnElement && pagelinks::tag(ahead) == "a") {
      found.push_back(ahead);
    }
    pagelinks::findAll(ahead, "a", found);
    if (links.size() != found.size()) __builtin_trap();
    for (size_t i = 0; i < links.size(); ++i) {
      if (links[i] != found[i].get()) __builtin_trap();
    }
  }
  return 0;
}
