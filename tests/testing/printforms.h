// Print forms that the program has no use for, kept for the benchmarks and the tests:
// they print exactly what render prints, into sinks the program does not take, and are
// measured and checked against the program's own forms.
#pragma once

#include <cstddef>
#include <string>

#include "base/trace.h"
#include "tree/mappedsink.h"
#include "tree/printer.h"
#include "tree/xmlrender.h"
#include "tree/xmltree.h"

namespace pagelinks {

// render with capacity for expectedSize bytes taken at once: a caller that can guess the
// size (a page prints at about its own size) saves the buffer's doublings, each of which
// copies it and touches fresh memory. The guess changes nothing in the result.
inline std::string render(const XmlNode& n, size_t expectedSize, CallSite site = {}) {
  PL_OP_AT("render", site);
  std::string result;
  result.reserve(expectedSize);
  addImpl(result, n, 0, detail::kRenderStep, true, false);
  return result;
}

// render into a RenderedText. expectedSize: the memory taken at first; growing past it
// moves no bytes, so the guess only saves system calls.
inline RenderedText renderMapped(const XmlNode& n, size_t expectedSize, CallSite site = {}) {
  PL_OP_AT("render", site);
  RenderedText result;
  {
    detail::MappedSink sink(result, expectedSize);
    detail::Printer out(sink, 0);
    detail::addImpl(out, n, 0, detail::kRenderStep, true, false);
  }
  return result;
}

}  // namespace pagelinks
