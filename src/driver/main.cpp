// pagelinks: asks for a web address, prints the page's document tree and its links.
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
#include "driver/pagesizes.h"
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
  pagelinks::takeMainStackMemory();
  pagelinks::applyHeapPolicy();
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
