// The fetch alone: the client's getContent of one address, without the HTML reader, the
// tree print or the link report. bench/fetch_http.py times it beside the floor to show
// what the client adds to the 4000-byte reads. A counted body goes into the room the
// program gives it (driver/pageroom.h), without the reading ahead. Usage:
// bench_fetch_body URL
#include <cstdio>
#include <exception>
#include <memory>

#include "base/error.h"
#include "driver/pageroom.h"
#include "driver/report.h"
#include "fetch/httpclient.h"
#include "fetch/sslcontext.h"
#include "fetch/ssllib.h"

namespace {

// Each counted body in a room as the program's, read by no one while it arrives.
class Rooms final : public pagelinks::BodyWatcher {
 public:
  void newResponse() noexcept override { room_.reset(); }
  pagelinks::BodyRoom* roomFor(size_t length) noexcept override {
    room_ = pagelinks::PageRoom::make(length, /*readAhead=*/false);
    return room_.get();
  }
  // The body of the last response: in its room, or the one the fetch returned.
  size_t size(const std::string& body) const {
    return room_ != nullptr && body.empty() ? room_->bytes().size() : body.size();
  }

 private:
  std::shared_ptr<pagelinks::PageRoom> room_;
};

}  // namespace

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
    Rooms rooms;
    std::string body = getContent(*client, argv[1], &rooms);
    close(*client);
    std::printf("%zu\n", rooms.size(body));
  } catch (const Error& err) {
    reportUnhandledError(err);
    return 1;
  }
  return 0;
}
