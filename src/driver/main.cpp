// pagelinks: asks for a web address, prints the page's document tree and its links.
#include <cstdio>
#include <new>

#include "driver/console.h"
#include "driver/report.h"

namespace pagelinks {
namespace {

int runMain() {
  PL_OP("main");
  echoBinSafe({"URL:"});
  PL_AT();
  std::string address = readLine(stdin);
  echoBinSafe({"given url is: ", address});
  raise(IOError("fetching pages is not built into this version of pagelinks yet"));
}

}  // namespace
}  // namespace pagelinks

int main() {
  pagelinks::registerSignalHandler();
  pagelinks::installOutOfMemoryHandler();
  try {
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
