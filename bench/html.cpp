// HTML reader benchmarks on a real page of several megabytes.
//
// The page is the largest HTML file under /usr/share/doc, read at run time (never
// committed); when that is smaller than 4 MB, HTML files are concatenated until it is not.
// Reports MB/s for tokenizing alone, for parseHtml, and for parseHtml + rendering, and the
// peak heap per page byte: the live heap above what was in use before the step, counted
// as each block's usable size plus malloc's 8-byte chunk header, divided by the page size
// (the page itself is held by the caller and not counted).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "html/htmlparser.h"
#include "html/parsexml.h"
#include "testing/printforms.h"
#include "tree/xmlrender.h"
#include "tree/xmltree.h"

namespace {

// Counting costs a malloc_usable_size per call, so it runs only in the memory pass.
bool counting = false;
size_t liveHeap = 0;
size_t peakHeap = 0;

void* countedAlloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (counting) {
    liveHeap += malloc_usable_size(p) + 8;
    peakHeap = std::max(peakHeap, liveHeap);
  }
  return p;
}

void countedFree(void* p) noexcept {
  if (p == nullptr) return;
  if (counting) liveHeap -= malloc_usable_size(p) + 8;
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return countedAlloc(n); }
void* operator new[](size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::string& page() {
  static const std::string text = [] {
    std::vector<std::pair<uintmax_t, fs::path>> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             "/usr/share/doc", fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      std::string ext = p.extension().string();
      if ((ext == ".html" || ext == ".htm") && it->is_regular_file(ec)) {
        files.emplace_back(it->file_size(ec), p);
      }
    }
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::string out;
    std::string names;
    for (auto& f : files) {
      if (out.size() >= 4u << 20) break;
      out += readFile(f.second);
      names += (names.empty() ? "" : ", ") + f.second.string();
      if (names.size() > 200) names = names.substr(0, 200) + "...";
    }
    if (out.empty()) {
      std::fprintf(stderr, "no HTML file under /usr/share/doc\n");
      std::exit(1);
    }
    std::fprintf(stderr, "page: %zu bytes from %s\n", out.size(), names.c_str());
    return out;
  }();
  return text;
}

// The peak heap of one run of step, above the heap in use before it, per page byte.
// Blocks allocated before the pass and freed during it are not counted when freed.
template <class Step>
double peakPerByte(Step step) {
  liveHeap = 0;
  peakHeap = 0;
  counting = true;
  step();
  counting = false;
  return static_cast<double>(peakHeap) / static_cast<double>(page().size());
}

// The capacity the program reserves for the printed tree of a page (see src/driver/main.cpp).
size_t printCapacity() { return page().size() + page().size() / 8; }

void tokenizeOnce() {
  pagelinks::MarkupTokenizer x;
  x.open(pagelinks::StringStream::overView(page()), "unknown_html_doc", 15);
  int64_t events = 0;
  for (x.next(); x.kind() != pagelinks::xmlEndOfInput; x.next()) ++events;
  x.close();
  benchmark::DoNotOptimize(events);
}

void finish(benchmark::State& state, double peak) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page().size()));
  state.counters["peak_heap_per_byte"] = peak;
}

void BM_Tokenize(benchmark::State& state) {
  for (auto _ : state) tokenizeOnce();
  finish(state, peakPerByte(tokenizeOnce));
}

// A released tree leaves about a million small free blocks; glibc merges them at the next
// large request, which would bill the next parse for the previous release. The program
// parses once, in a fresh heap, so the merge happens outside the timed part.
void releaseFreedBlocks() { malloc_trim(0); }

// The tree is released outside the timed part: the program releases it once at the end.
void BM_ParseHtml(benchmark::State& state) {
  for (auto _ : state) {
    pagelinks::XmlNode root = pagelinks::parseHtml(page());
    benchmark::DoNotOptimize(root.get());
    state.PauseTiming();
    root = nullptr;
    releaseFreedBlocks();
    state.ResumeTiming();
  }
  finish(state, peakPerByte([] { pagelinks::XmlNode root = pagelinks::parseHtml(page()); }));
}

void BM_ParseHtmlAndRender(benchmark::State& state) {
  size_t printed = 0;
  for (auto _ : state) {
    pagelinks::XmlNode root = pagelinks::parseHtml(page());
    std::string out = pagelinks::render(root, printCapacity());
    printed = out.size();
    benchmark::DoNotOptimize(out.data());
    state.PauseTiming();
    root = nullptr;
    out = std::string();
    releaseFreedBlocks();
    state.ResumeTiming();
  }
  finish(state, peakPerByte([] {
           pagelinks::XmlNode root = pagelinks::parseHtml(page());
           std::string out = pagelinks::render(root, printCapacity());
           benchmark::DoNotOptimize(out.data());
         }));
  state.counters["printed_per_byte"] =
      static_cast<double>(printed) / static_cast<double>(page().size());
}

// The same with the release of the tree and the printed text timed as well.
void BM_ParseHtmlRenderAndRelease(benchmark::State& state) {
  for (auto _ : state) {
    pagelinks::XmlNode root = pagelinks::parseHtml(page());
    std::string out = pagelinks::render(root, printCapacity());
    benchmark::DoNotOptimize(out.data());
  }
  finish(state, 0);
}

// On a shared machine the fastest of several runs is the steadiest figure; run with
// --benchmark_repetitions=N to get it beside the mean and median. (Its time column is the
// fastest time; the rate columns of that row are minima too, so they belong to the
// slowest run: divide the page size by the time instead.)
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ParseHtml)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ParseHtmlAndRender)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ParseHtmlRenderAndRelease)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);

}  // namespace

BENCHMARK_MAIN();
