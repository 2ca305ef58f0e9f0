// Reading the fetched page into its tree and its links: a large page while it arrives,
// where a helper can, and its own memory given back behind the reader.
#pragma once

#include <memory>
#include <string>

#include "base/trace.h"
#include "driver/pageroom.h"
#include "driver/pagetree.h"
#include "driver/parseahead.h"
#include "fetch/response.h"

namespace pagelinks {

// Made before the fetch, whose responses it watches: it gives each counted body a room of
// its own (driver/pageroom.h), in which a large page is read while it arrives.
// parseHtml() then takes the page the fetch returned, from the room of the last response
// where its body went there.
class PageReader final : public BodyWatcher {
 public:
  // Made in the operation that calls parseHtml(), whose depth the reading ahead takes.
  PageReader() noexcept;
  ~PageReader() override;

  void newResponse() noexcept override;
  BodyRoom* roomFor(size_t length) noexcept override;
  // The tree of page, as parseHtml reads it: the one read ahead where there is one. page
  // is what the fetch returned, and holds the page once this returns, also when its bytes
  // were in a room. The tree holds none of the page's bytes, so its room stays the
  // caller's; a large page's pages have gone back to the system. The reading counts as
  // the caller's call of parseHtml, at the depth and the place of this call.
  PageTree parseHtml(std::string& page, CallSite site = {});

 private:
  // Lets go of the room and of the reading of its page.
  void forget() noexcept;

  std::shared_ptr<PageRoom> room_;
  // After the room, so that its helper stops before the room goes.
  ParseAhead ahead_;
};

}  // namespace pagelinks
