// pagelinks: asks for a web address, prints the page's document tree and its links.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <limits>
#include <new>
#include <optional>
#include <thread>

#include "base/error.h"
#include "base/hugepages.h"
#include "base/trace.h"
#include "driver/console.h"
#include "driver/guarded.h"
#include "driver/links.h"
#include "driver/parseahead.h"
#include "driver/report.h"
#include "fetch/httpclient.h"
#include "fetch/httpcore.h"
#include "fetch/sslcontext.h"
#include "fetch/ssllib.h"
#include "html/htmlparser.h"
#include "tree/parallelrender.h"
#include "tree/xmlrender.h"

namespace pagelinks {
namespace {

// A standard descriptor that the caller left closed is the lowest free number, so the
// first socket would take it: with standard output closed the printed page would go
// into the connection (beside the TLS stream, in clear text), with standard error closed
// a traceback would. Each closed one is held by /dev/null instead, opened for writing
// only, so that reading a closed standard input still fails with EBADF as it would have.
void occupyClosedStandardDescriptors() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower numbers are taken by now, so the open lands on this one.
    int held = open("/dev/null", O_WRONLY);
    if (held == -1) {
      // Without /dev/null, the write end of a pipe whose read end is closed: writes
      // fail with EPIPE (SIGPIPE is ignored before anything writes), reads with EBADF.
      int ends[2];
      if (pipe(ends) != 0) continue;
      held = ends[1];
      if (ends[0] == fd) {
        held = dup2(ends[1], fd);
        ::close(ends[1]);
      } else {
        ::close(ends[0]);
      }
    }
    if (held != fd && held != -1) {
      dup2(held, fd);
      ::close(held);
    }
  }
}

// Shows the client's bodies to a ParseAhead as they arrive, for as long as it lives.
class BodiesWatched {
 public:
  BodiesWatched(HttpClient& client, ParseAhead& ahead) : client_(client) {
    client.watchBody = [&ahead](const std::shared_ptr<Arrival>& arrival) { ahead.watch(arrival); };
  }
  ~BodiesWatched() { client_.watchBody = nullptr; }
  BodiesWatched(const BodiesWatched&) = delete;
  BodiesWatched& operator=(const BodiesWatched&) = delete;

 private:
  HttpClient& client_;
};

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
        // A large page is read into its tree while it arrives.
        const ActiveOp* here = innermostOp();
        ParseAhead ahead(here != nullptr ? here->depth + 1 : 0);
        const BodiesWatched watched(*client, ahead);
        std::string page = getContent(*client, address);
        // The tree is built from a view of the page, which the reader copies into its
        // window piece by piece; the tree holds none of its bytes. The reader lists the
        // page's links as it makes them.
        std::optional<ParseAhead::Read> read = ahead.take(page);
        const size_t pageSize = page.size();
        // A large page's tree is printed into a few blocks that are written as they fill,
        // by a few threads at once where it is heavy enough to be worth their start, so it
        // needs no room the size of the page: the page's pages go back as the reader
        // passes them, and neither the page nor the whole printed text is held beside the
        // tree. A smaller page's tree, and one that is not printed so (on one core), is
        // printed over the page's room, whose pages are resident since the fetch.
        // From about this size on, too, the tree is released while its links are printed:
        // that then takes longer than a helper thread to start.
        constexpr size_t kLargePage = size_t{1} << 20;
        const bool large = pageSize >= kLargePage;
        std::deque<XmlNodeObj*> listed;
        XmlNode root;
        if (read) {
          root = std::move(read->tree);
          listed = std::move(read->links);
          // Read to its end already; nothing reads the page again.
          discardPages(page.data(), page.size());
        } else {
          const ParseHtmlOptions reading{
              .links = &listed, .pagesGoBack = large, .inputSize = pageSize};
          root = parseHtml(StringStream::overView(page), std::string(kHtmlSourceName), nullptr,
                           reading);
        }
        const unsigned kPrintingThreads =
            std::min(8U, std::max(1U, std::thread::hardware_concurrency()));
        constexpr size_t kPrintInParallelFrom = size_t{512} << 10;
        std::optional<ListedLinks> links;
        if (large) links.emplace(std::move(listed));
        ConsoleLine line;
        if (large && renderInParallelTo(root, line, kPrintingThreads, kPrintInParallelFrom)) {
          line.end();
        } else {
          const RenderedOverString printed = renderOver(root, std::move(page), pageSize / 8);
          echoBinSafe({printed.head(), printed.rest()});
        }
        if (links) {
          links->report(std::move(root), pageSize);
        } else {
          reportLinks(root);
        }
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
  // A run holds a few blocks as large as the page (the body, which a small page's printed
  // tree takes over, the reader's window, the page's text), one after the other. Kept in the
  // heap and never handed back, a freed one is reused by the next without the kernel clearing
  // and mapping its pages again; on this workload those first touches cost more than the
  // parsing itself. The run ends soon after, so nothing is lost by keeping them; what must not
  // stay resident (a large page's body, once read) is given back page by page instead.
  mallopt(M_MMAP_MAX, 0);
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
