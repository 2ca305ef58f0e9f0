// The fetch alone: the client's getContent of one address, without the HTML reader, the
// tree print or the link report. bench/fetch_http.py times it beside the floor to show
// what the client adds to the 4000-byte reads. Usage: bench_fetch_body URL
#include <cstdio>
#include <exception>

#include "base/error.h"
#include "driver/report.h"
#include "fetch/httpclient.h"
#include "fetch/sslcontext.h"
#include "fetch/ssllib.h"

int main(int argc, char** argv) {
  using namespace pagelinks;
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_fetch_body URL\n");
    return 2;
  }
  try {
    startTlsLibrary();
    HttpClientPtr client = newHttpClient("Vex httpclient/2.0.4", 5, getDefaultSSL(), nullptr, -1,
                                         newHttpHeaders(false));
    std::string body = getContent(*client, argv[1]);
    close(*client);
    std::printf("%zu\n", body.size());
  } catch (const Error& err) {
    reportUnhandledError(err);
    return 1;
  }
  return 0;
}
