// Reading the fetched page into its tree and its links: a large page while it arrives,
// where a helper can, and its own memory given back behind the reader.
#pragma once

#include <string>

#include "base/trace.h"
#include "driver/pagetree.h"
#include "driver/parseahead.h"
#include "fetch/response.h"

namespace pagelinks {

// Made before the fetch, whose bodies it watches; parseHtml() then takes the page the
// fetch returned.
class PageReader final : public BodyWatcher {
 public:
  // Made in the operation that calls parseHtml(), whose depth the reading ahead takes.
  PageReader() noexcept;

  void watch(const std::shared_ptr<Arrival>& arrival) noexcept override;
  // The tree of page, as parseHtml reads it: the one read ahead where there is one. The
  // tree holds none of the page's bytes, so its room stays the caller's; a large page's
  // pages have gone back to the system. The reading counts as the caller's call of
  // parseHtml, at the depth and the place of this call.
  PageTree parseHtml(std::string& page, CallSite site = {});

 private:
  ParseAhead ahead_;
};

}  // namespace pagelinks
