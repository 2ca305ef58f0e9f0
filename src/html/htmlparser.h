// parseHtml: page text to document tree.
//
// A lenient recursive-descent builder over the tokenizer's events. It never fails on bad
// markup: elements close by a few fixed rules (see implicitEndRules and childlessTags)
// and by matching end tags, and every problem becomes a message in an error list. There
// are no implied html/head/body elements and no special reading of script or style.
//
// Each open element adds two operations (parse, untilElementEnd) to the active chain,
// so a page nested about a thousand elements deep ends the run at the nesting limit.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/helpers.h"
#include "base/trace.h"
#include "html/htmltags.h"
#include "html/lexbase.h"
#include "html/parsexml.h"
#include "tree/nodearena.h"
#include "tree/strtabs.h"
#include "tree/xmltree.h"

namespace pagelinks {

inline constexpr std::string_view kHtmlSourceName = "unknown_html_doc";

// How parseHtml reads, for callers that need more than the plain reading.
struct ParseHtmlOptions {
  // Where every `a` element goes as it is made: in document order, the elements that a
  // search of the tree for "a" finds, the root included.
  std::deque<XmlNodeObj*>* links = nullptr;
  // The stream's pages go back to the system as the reader passes them: for a stream over
  // room that its owner does not read again (it may still write over it), so that a large
  // page and its tree are not both held.
  bool pagesGoBack = false;
  // The reader's first window. The tree does not depend on it; tests and the fuzz target
  // use small ones to move its edge.
  int64_t window = MarkupTokenizer::kWindowSize;
  // The length of the stream when known (0 when not), from which the memory of the tree is
  // guessed.
  size_t inputSize = 0;
  // For a parse on a thread other than the one it is done for, where the nesting limit
  // applies to that other thread's chain and so cannot be met here: instead of opening an
  // element's operation deeper than this on its chain, the parse gives up (throws
  // HelperGaveUp, base/helpers.h) and the caller does the parse again where the limit
  // applies. The chain's own limit comes
  // first unless this lowers it.
  int depthLimit = kMaxActiveOps;
};

// The page's single top-level node, or an element "document" holding all top-level
// nodes when there are none or several. The text is not copied whole: the reader takes
// it piece by piece into its window, and the tree keeps none of its bytes, so the caller
// may reuse the text's room once the tree is built.
XmlNode parseHtml(std::string_view html, CallSite site = {});
// The same over a stream; error messages are dropped.
XmlNode parseHtml(std::shared_ptr<InputStream> stream, CallSite site = {});
// The same, appending every error message ("name(line, col) Error: ...") to errorList,
// which may be null: the messages are then not even made.
XmlNode parseHtml(std::shared_ptr<InputStream> stream, std::string sourceName,
                  std::vector<std::string>* errorList, const ParseHtmlOptions& options = {},
                  CallSite site = {});

// The steps of the builder. errorList may be null: messages are then not even made.
struct HtmlBuilder {
  // The memory of the tree's nodes, tables and child blocks. The nodes hold on to it
  // themselves (see tree/nodearena.h), so the tree may outlive the builder.
  NodeArena arena{htmlTagStrings()};
  MarkupTokenizer x;
  std::vector<std::string>* errorList = nullptr;
  // The children read so far of every open element, innermost last. Each element gets
  // its own in one block of the right size when it ends, instead of a sequence grown
  // child by child.
  std::vector<XmlNode> openChildren;
  // The attributes of the start tag being read, in their order; its table is made once
  // they are all known, in one block of the right size for the entries and the texts.
  StringTablePairs openAttributes;
  // The tag of the start tag read at input offset startTagAt. An element with implicit
  // end rules looks up each start tag in it, and the element made of that tag needs the
  // same lookup.
  int64_t startTagAt = -1;
  HtmlTag startTag = HtmlTag::unknown;
  // An element whose operation would be deeper than this ends the parse (HelperGaveUp).
  // The chain's own limit comes first unless a parse ahead lowers it.
  int depthLimit = kMaxActiveOps;
  // Where the `a` elements go as they are made, when the caller asked for them.
  std::deque<XmlNodeObj*>* links = nullptr;

  void error(std::string msg) {
    if (errorList != nullptr) errorList->push_back(std::move(msg));
  }
};

// Builds at most one node from the current event.
XmlNode parse(HtmlBuilder& b, CallSite site = {});
// Reads the content of an open element up to its end.
void untilElementEnd(HtmlBuilder& b, const XmlNode& element, CallSite site = {});
// Appends son to father's children when son is present.
void addNode(const XmlNode& father, XmlNode son);
// "</tag> expected" at the tokenizer's position, for the element or the tag named name.
std::string expected(const HtmlBuilder& b, const XmlNode& element);
std::string expected(const HtmlBuilder& b, std::string_view name);

}  // namespace pagelinks
