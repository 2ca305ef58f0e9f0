// pagelinks: asks for a web address, prints the page's document tree and its links.
#include <malloc.h>

#include <limits>
#include <new>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/helpers.h"
#include "base/trace.h"
#include "driver/console.h"
#include "driver/descriptors.h"
#include "driver/guarded.h"
#include "driver/links.h"
#include "driver/pageprinting.h"
#include "driver/pagereading.h"
#include "driver/report.h"
#include "fetch/httpclient.h"
#include "fetch/httpcore.h"
#include "fetch/sslcontext.h"
#include "fetch/ssllib.h"

namespace pagelinks {
namespace {

int runMain() {
  PL_OP("main");
  SslContextPtr tlsContext = getDefaultSSL();
  HttpHeadersPtr headers = newHttpHeaders(false);
  HttpClientPtr client = newHttpClient("Vex httpclient/2.0.4", 5, tlsContext, nullptr, -1, headers);
  echoBinSafe({"URL:"});
  std::string address = readLine(stdin);
  echoBinSafe({"given url is: ", address});
  // From the fetch to the end of the link report the client is closed on the way out,
  // also when a step fails; the failure then travels on.
  runGuarded(
      [&] {
        PageReader reader;
        std::string page = getContent(*client, address, &reader);
        PageTree tree = reader.parseHtml(page);
        printTree(tree, std::move(page));
        reportLinks(std::move(tree));
      },
      [&] { close(*client); });
  return 0;
}

}  // namespace
}  // namespace pagelinks

int main() {
  // First of all: nothing may open a descriptor before the standard ones are held.
  pagelinks::occupyClosedStandardDescriptors();
  pagelinks::registerSignalHandler();
  pagelinks::takeMainStackRoom();
  // A run holds a few blocks as large as the page (the body, which a small page's printed
  // tree takes over, the reader's window, the page's text), one after the other. Kept in the
  // heap and never handed back, a freed one is reused by the next without the kernel clearing
  // and mapping its pages again; on this workload those first touches cost more than the
  // parsing itself. The run ends soon after, so nothing is lost by keeping them; what must not
  // stay resident (a large page's body, once read) is given back page by page instead.
  // Only blocks past kMappedFrom are mapped of their own: a list that doubles up to such a
  // size would otherwise leave each freed copy resident in the heap until the run ends.
  constexpr int kMappedFrom = 32 << 20;
  mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  // One heap for every thread: what a helper frees is then there for the main thread, and
  // no helper holds a heap of its own (see base/helpers.h: a helper may only ever make a
  // run faster, never short of memory). The href copier rests on it: its helper releases
  // the whole tree of a large page and takes blocks of its own (driver/hrefcopies.h).
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  pagelinks::installOutOfMemoryHandler();
  try {
    // Before the driver, so a machine without the TLS library fails before the prompt.
    pagelinks::startTlsLibrary();
    return pagelinks::runMain();
  } catch (const pagelinks::Error& err) {
    pagelinks::reportUnhandledError(err);
  } catch (const std::bad_alloc&) {
    pagelinks::outOfMemory();
  } catch (const std::exception& err) {
    // Only the standard library throws these; report them like our own failed checks.
    pagelinks::reportUnhandledError(pagelinks::Error("InternalError", err.what()));
  }
  return 1;
}
