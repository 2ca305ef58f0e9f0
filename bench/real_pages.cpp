// Reading, printing and link-report benchmarks on page files named on the command line.
//
//   bench_real_pages [benchmark flags] PAGE.html...
//
// For every page: the tokenizer alone, parseHtml as the program calls it, the least tree the
// tokenizer's events could make (the yardstick of parseHtml), the rendering of a tree
// made beforehand, and the link report of that tree (its lines go to /dev/null), each as MB/s of
// page text. ParseHtml also reports what a held tree costs: the growth of the heap in use
// (including the allocator's chunk overhead and its mapped blocks) and of the process's
// resident set while the tree is held, each divided by the tree's node count. The page
// text itself is read before and not counted. Without pages, the largest HTML file under
// /usr/share/doc is used.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/pagememory.h"
#include "driver/links.h"
#include "driver/pagereading.h"
#include "driver/pagetree.h"
#include "html/htmlparser.h"
#include "html/parsexml.h"
#include "testing/printforms.h"
#include "tree/xmlrender.h"
#include "tree/xmltree.h"

namespace {

namespace fs = std::filesystem;
using pagelinks::XmlNode;

struct Page {
  std::string name;
  std::string text;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path largestDocPage() {
  fs::path best;
  uintmax_t bestSize = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           "/usr/share/doc", fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string ext = it->path().extension().string();
    if ((ext == ".html" || ext == ".htm") && it->is_regular_file(ec) &&
        it->file_size(ec) > bestSize) {
      bestSize = it->file_size(ec);
      best = it->path();
    }
  }
  return best;
}

// The program reserves this much for the printed tree (src/driver/main.cpp).
size_t printCapacity(const Page& page) { return page.text.size() + page.text.size() / 8; }

// A released tree leaves many small free blocks that glibc merges at the next large
// request; the program parses once, in a fresh heap, so that merge is kept out of the
// timed part.
void releaseFreedBlocks() { malloc_trim(0); }

// Bytes of heap in use: small blocks in the arena and blocks mapped on their own.
size_t heapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

size_t residentBytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

struct TreeCount {
  int64_t nodes = 0;
  int64_t elements = 0;
};

// Iterative: the generated pages nest deeply.
TreeCount countNodes(const XmlNode& root) {
  TreeCount count;
  std::vector<const XmlNode*> todo{&root};
  while (!todo.empty()) {
    const XmlNode* n = todo.back();
    todo.pop_back();
    ++count.nodes;
    if (pagelinks::kind(*n) != pagelinks::xnElement) continue;
    ++count.elements;
    for (const XmlNode& c : pagelinks::children(*n)) todo.push_back(&c);
  }
  return count;
}

void setRate(benchmark::State& state, const Page& page) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(page.text.size()));
}

// The tokenizer over text as the HTML reader opens it: its source name and every option.
void openAsTheReader(pagelinks::MarkupTokenizer& x, std::string_view text) {
  x.open(pagelinks::StringStream::overView(text), std::string(pagelinks::kHtmlSourceName),
         static_cast<uint8_t>(pagelinks::optSpaceEvents | pagelinks::optCommentEvents |
                              pagelinks::optUnquotedValues | pagelinks::optBareAttributes));
}

void tokenize(benchmark::State& state, const Page* page) {
  int64_t events = 0;
  for (auto _ : state) {
    pagelinks::MarkupTokenizer x;
    openAsTheReader(x, page->text);
    events = 0;
    for (x.next(); x.kind() != pagelinks::xmlEndOfInput; x.next()) ++events;
    x.close();
    benchmark::DoNotOptimize(events);
  }
  setRate(state, *page);
  state.counters["events"] = static_cast<double>(events);
}

// The least tree a builder on this tokenizer could make of the page: the yardstick of
// ParseHtml, which shows what of its time any tree costs and what is the program's own.
// Every element, text and attribute becomes an object in fresh memory of about the
// program's sizes (an 8-byte head; for an element a word for its children, which go to a
// block of their own once it ends, and its name; the texts copied), taken from one
// mapping advised to be huge pages. Nothing else: no reference counts, no tag lookup but
// for the elements without content, no implicit ends (an end tag closes the innermost
// open element of its name and all inside it, and is ignored when none is open), no
// attribute table, no link list, no nesting limit, and the page's memory does not go
// back.
class LeastTree {
 public:
  explicit LeastTree(size_t expected)
      : memory_(pagelinks::MappedBlock::map(std::max<size_t>(expected, 1 << 20))) {
    memory_.adviseHugePages();
    next_ = memory_.data();
  }

  void* build(std::string_view page) {
    pagelinks::MarkupTokenizer x;
    openAsTheReader(x, page);
    x.next();
    for (;;) {
      switch (x.kind()) {
        case pagelinks::xmlEndOfInput:
          while (open_.size() > 1) close();
          return open_.empty() ? nullptr : close();
        case pagelinks::xmlStartTag:
        case pagelinks::xmlTagOpen:
          openElement(x.rawData());
          break;
        case pagelinks::xmlAttr:
          copyText(x.rawData().size() + x.rawData2().size(), x.rawData(), x.rawData2());
          break;
        case pagelinks::xmlTagClose:
          break;
        case pagelinks::xmlEndTag:
          endTag(x.rawData());
          break;
        default:
          children_.push_back(copyText(x.rawData().size(), x.rawData(), {}));
          break;
      }
      x.next();
    }
  }

 private:
  struct Open {
    std::string_view name;
    size_t firstChild;
  };

  char* take(size_t size) {
    char* p = next_;
    next_ += (size + 7) & ~size_t{7};
    if (next_ > memory_.data() + memory_.size()) throw std::bad_alloc();
    return p;
  }
  void* copyText(size_t size, std::string_view a, std::string_view b) {
    char* p = take(8 + size);
    const auto length = static_cast<uint32_t>(size);
    std::memcpy(p, &length, sizeof length);
    std::memcpy(p + 8, a.data(), a.size());
    if (!b.empty()) std::memcpy(p + 8 + a.size(), b.data(), b.size());
    return p;
  }
  void openElement(std::string_view name) {
    char* e = take(16 + name.size());
    std::memcpy(e + 16, name.data(), name.size());
    children_.push_back(e);
    if (!isVoid(name)) open_.push_back({{e + 16, name.size()}, children_.size() - 1});
  }
  // The elements that have no content, which any reader of HTML must know.
  static bool isVoid(std::string_view n) {
    switch (n.size()) {
      case 2:
        return n == "br" || n == "hr";
      case 3:
        return n == "col" || n == "img" || n == "wbr";
      case 4:
        return n == "area" || n == "base" || n == "link" || n == "meta";
      case 5:
        return n == "embed" || n == "input" || n == "param" || n == "track";
      case 6:
        return n == "source";
      default:
        return false;
    }
  }
  void* close() {
    const Open o = open_.back();
    open_.pop_back();
    char* e = static_cast<char*>(children_[o.firstChild]);
    const size_t count = children_.size() - o.firstChild - 1;
    if (count != 0) {
      char* block = take(count * sizeof(void*));
      std::memcpy(block, &children_[o.firstChild + 1], count * sizeof(void*));
      std::memcpy(e + 8, &block, sizeof block);
    }
    children_.resize(o.firstChild + 1);
    return e;
  }
  void endTag(std::string_view name) {
    // A start tag closed by "/>" is followed by an end tag without a name.
    for (size_t i = open_.size(); i-- > 0;) {
      if (name.empty() || open_[i].name == name) {
        while (open_.size() > i + 1) close();
        close();
        return;
      }
    }
  }

  pagelinks::MappedBlock memory_;
  char* next_ = nullptr;
  std::vector<Open> open_;
  std::vector<void*> children_;
};

void leastTree(benchmark::State& state, const Page* page) {
  for (auto _ : state) {
    // Address space only: a page of the shortest elements takes about 16 bytes of tree
    // for each of its bytes, and only what the tree uses becomes resident.
    LeastTree tree(page->text.size() * 16);
    benchmark::DoNotOptimize(tree.build(page->text));
    state.PauseTiming();
    tree = LeastTree(0);
    state.ResumeTiming();
  }
  setRate(state, *page);
}

// The page read as the program reads it: through the driver's page reader, which gathers
// the link list and, for a large page, gives the page's memory back behind the reader.
// That memory is then gone, so each round reads a fresh copy, made before the timed part
// in memory advised to be huge pages, as the program's room for a page is.
// The tree is released outside the timed part: the program releases it once, at the end.
void parse(benchmark::State& state, const Page* page) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string text;
    text.reserve(page->text.size());
    pagelinks::adviseHugePages(text.data(), text.capacity());
    text = page->text;
    state.ResumeTiming();
    pagelinks::PageReader reader;
    pagelinks::PageTree tree = reader.parseHtml(text);
    benchmark::DoNotOptimize(tree.root.get());
    state.PauseTiming();
    tree = pagelinks::PageTree();
    text = std::string();
    releaseFreedBlocks();
    state.ResumeTiming();
  }
  setRate(state, *page);

  releaseFreedBlocks();
  size_t heapBefore = heapInUse();
  size_t rssBefore = residentBytes();
  XmlNode root = pagelinks::parseHtml(page->text);
  // What the reader let go of on the way is not part of the held tree.
  releaseFreedBlocks();
  double heapGrowth = static_cast<double>(heapInUse()) - static_cast<double>(heapBefore);
  double rssGrowth = static_cast<double>(residentBytes()) - static_cast<double>(rssBefore);
  TreeCount count = countNodes(root);
  double nodes = static_cast<double>(count.nodes);
  state.counters["nodes"] = nodes;
  state.counters["elements"] = static_cast<double>(count.elements);
  state.counters["heap_B_per_node"] = heapGrowth / nodes;
  state.counters["rss_B_per_node"] = rssGrowth / nodes;
  state.counters["heap_per_page_B"] = heapGrowth / static_cast<double>(page->text.size());
}

void renderTree(benchmark::State& state, const Page* page) {
  XmlNode root = pagelinks::parseHtml(page->text);
  size_t printed = 0;
  for (auto _ : state) {
    std::string out = pagelinks::render(root, printCapacity(*page));
    printed = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  setRate(state, *page);
  state.counters["printed_per_page_B"] =
      static_cast<double>(printed) / static_cast<double>(page->text.size());
}

// The form the program prints: its own mapping, first capacity as the program guesses it.
void renderTreeMapped(benchmark::State& state, const Page* page) {
  XmlNode root = pagelinks::parseHtml(page->text);
  size_t printed = 0;
  for (auto _ : state) {
    pagelinks::RenderedText out = pagelinks::renderMapped(root, printCapacity(*page));
    printed = out.view().size();
    benchmark::DoNotOptimize(out.view().data());
  }
  setRate(state, *page);
  state.counters["printed_per_page_B"] =
      static_cast<double>(printed) / static_cast<double>(page->text.size());
}

// The report prints through standard output, so it is pointed at /dev/null while the
// loop runs; the benchmark's own table is written after the function returns.
class StdoutToNull {
 public:
  StdoutToNull() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~StdoutToNull() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutToNull(const StdoutToNull&) = delete;
  StdoutToNull& operator=(const StdoutToNull&) = delete;

 private:
  int saved_ = -1;
};

void linkReport(benchmark::State& state, const Page* page) {
  XmlNode root = pagelinks::parseHtml(page->text);
  {
    StdoutToNull quiet;
    for (auto _ : state) pagelinks::reportLinks(root);
  }
  setRate(state, *page);
  state.counters["links"] = static_cast<double>(pagelinks::findAll(root, "a").size());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::unique_ptr<Page>> pages;
  std::vector<fs::path> files(argv + 1, argv + argc);
  if (files.empty()) {
    fs::path p = largestDocPage();
    if (p.empty()) {
      std::fprintf(stderr, "no page given and no HTML file under /usr/share/doc\n");
      return 1;
    }
    files.push_back(p);
  }
  for (const fs::path& p : files) {
    if (!fs::is_regular_file(p)) {
      std::fprintf(stderr, "not a file: %s\n", p.c_str());
      return 1;
    }
    pages.push_back(std::make_unique<Page>(Page{p.filename().string(), readFile(p)}));
    std::fprintf(stderr, "page %s: %zu bytes\n", p.c_str(), pages.back()->text.size());
  }
  for (const auto& page : pages) {
    const Page* p = page.get();
    benchmark::RegisterBenchmark(("Tokenize/" + p->name).c_str(), tokenize, p)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("ParseHtml/" + p->name).c_str(), parse, p)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("LeastTree/" + p->name).c_str(), leastTree, p)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Render/" + p->name).c_str(), renderTree, p)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("RenderMapped/" + p->name).c_str(), renderTreeMapped, p)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("LinkReport/" + p->name).c_str(), linkReport, p)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
