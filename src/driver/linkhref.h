// A link's href as the link report reads it out of the tree.
#pragma once

#include <optional>
#include <string_view>

#include "tree/xmltree.h"

namespace pagelinks {

// What is read for a link without an href: a view of the report's own marker, which no
// table can hand out, so that it is told apart by its address and not by its bytes.
inline constexpr char kNoHrefMarker[] = "no href";

inline bool lacksHref(std::string_view href) noexcept { return href.data() == kNoHrefMarker; }

// The href of an `a` element, a view into its table that lives as long as the tree, or
// the marker. The table is read through the element's own reference, so no count is
// taken for it.
inline std::string_view hrefOf(XmlNodeObj* link) {
  const StringTable& table = static_cast<const XmlNodeObj*>(link)->fAttr();
  const std::optional<std::string_view> href = table ? table->find("href") : std::nullopt;
  return href ? *href : std::string_view(kNoHrefMarker);
}

}  // namespace pagelinks
