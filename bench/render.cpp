// Rendering throughput on a page-sized tree, and what nodes cost in memory.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/helpers.h"
#include "driver/pagesizes.h"
#include "tree/parallelrender.h"
#include "tree/xmlrender.h"
#include "tree/xmltree.h"

namespace pagelinks {
namespace {

// About one million nodes shaped like a long article: sections of paragraphs with links,
// inline markup and the line-feed texts between block elements that real pages have.
XmlNode buildPage(int64_t* nodeCount) {
  int64_t count = 0;
  auto made = [&count](XmlNode n) {
    ++count;
    return n;
  };
  XmlNode html = made(newElement("html"));
  XmlNode body = made(newElement("body"));
  add(html, body);
  for (int s = 0; s < 2620; ++s) {
    XmlNode section = made(newElement("section"));
    StringTable sa = newStringTable(StringTableMode::caseSensitive);
    std::string id("s");
    id += std::to_string(s);
    put(sa, "id", id);
    put(sa, "class", "chapter");
    setAttrs(section, sa);
    add(body, section);
    for (int p = 0; p < 20; ++p) {
      add(section, made(newText("\n")));
      XmlNode para = made(newElement("p"));
      add(section, para);
      add(para, made(newText("Some running text with an ampersand & a quote \"here\". ")));
      XmlNode a = made(newElement("a"));
      StringTable aa = newStringTable(StringTableMode::caseSensitive);
      std::string href("/docs/page");
      href += std::to_string(p);
      href += ".html?x=1&y=2";
      put(aa, "href", href);
      put(aa, "title", "it's a link");
      setAttrs(a, aa);
      add(a, made(newText("link text")));
      add(para, a);
      XmlNode b = made(newElement("b"));
      add(b, made(newText("bold")));
      add(para, b);
      add(para, made(newText(" and the end of the sentence.")));
      add(para, made(newComment("note")));
      for (int i = 0; i < 5; ++i) {
        XmlNode span = made(newElement("span"));
        add(span, made(newText("w")));
        add(para, span);
      }
    }
    add(section, made(newText("\n")));
  }
  *nodeCount = count;
  return html;
}

void BM_RenderPage(benchmark::State& state) {
  int64_t nodes = 0;
  XmlNode page = buildPage(&nodes);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = render(page);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.SetItemsProcessed(nodes * state.iterations());
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderPage)->Unit(benchmark::kMillisecond);

// As the program prints: over the room of a string that stands for the fetched page, a
// little shorter than the printed tree and touched already, so only the rest is fresh.
void BM_RenderPageOverString(benchmark::State& state) {
  int64_t nodes = 0;
  XmlNode page = buildPage(&nodes);
  const size_t printed = render(page).size();
  const size_t pageSize = printed - printed / 32;
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string room(pageSize, '#');
    state.ResumeTiming();
    const RenderedOverString out = renderOver(page, std::move(room), pageSize / 8);
    bytes = out.size();
    benchmark::DoNotOptimize(out.head().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.SetItemsProcessed(nodes * state.iterations());
}
BENCHMARK(BM_RenderPageOverString)->Unit(benchmark::kMillisecond);

// As the program prints a large page: on several threads, in blocks handed on in order, to
// a sink that only counts the bytes, so that the printing and the handing on are measured.
void BM_RenderPageInParallel(benchmark::State& state) {
  int64_t nodes = 0;
  XmlNode page = buildPage(&nodes);
  struct Counted final : TextSink {
    size_t bytes = 0;
    void put(std::span<const std::string_view> pieces) override {
      for (std::string_view piece : pieces) bytes += piece.size();
    }
  };
  const unsigned threads = std::min(kMostPrintingThreads, usableCores());
  size_t bytes = 0;
  for (auto _ : state) {
    Counted sink;
    if (!renderInParallelTo(page, sink, threads, 0)) {
      state.SkipWithError("not printed in parallel");
      break;
    }
    bytes = sink.bytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.SetItemsProcessed(nodes * state.iterations());
  state.counters["threads"] = threads;
}
BENCHMARK(BM_RenderPageInParallel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindAllLinks(benchmark::State& state) {
  int64_t nodes = 0;
  XmlNode page = buildPage(&nodes);
  for (auto _ : state) {
    std::vector<XmlNode> links = findAll(page, "a");
    benchmark::DoNotOptimize(links.data());
  }
  state.SetItemsProcessed(nodes * state.iterations());
}
BENCHMARK(BM_FindAllLinks)->Unit(benchmark::kMillisecond);

// Heap bytes in use, as the allocator counts them (chunk overhead included).
size_t heapInUse() { return mallinfo2().uordblks; }

// Memory per node, measured on the heap: a short text node in its parent, and an element
// with three short attributes in its parent.
void BM_NodeMemory(benchmark::State& state) {
  constexpr int kCount = 100000;
  double perText = 0;
  double perElement = 0;
  for (auto _ : state) {
    {
      size_t before = heapInUse();
      XmlNode parent = newElement("p");
      for (int i = 0; i < kCount; ++i) add(parent, newText("short text"));
      perText = static_cast<double>(heapInUse() - before) / kCount;
    }
    {
      size_t before = heapInUse();
      XmlNode parent = newElement("p");
      for (int i = 0; i < kCount; ++i) {
        XmlNode a = newElement("a");
        StringTable t = newStringTable(StringTableMode::caseSensitive);
        put(t, "href", "/x.html");
        put(t, "class", "c");
        put(t, "id", "i");
        setAttrs(a, t);
        add(parent, a);
      }
      perElement = static_cast<double>(heapInUse() - before) / kCount;
    }
  }
  state.counters["bytes_per_text_node"] = perText;
  state.counters["bytes_per_element_3_attrs"] = perElement;
}
BENCHMARK(BM_NodeMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pagelinks

BENCHMARK_MAIN();
