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

// The page's single top-level node, or an element "document" holding all top-level
// nodes when there are none or several. The text is not copied whole: the reader takes
// it piece by piece into its window, and the tree keeps none of its bytes, so the caller
// may reuse the text's room once the tree is built.
XmlNode parseHtml(std::string_view html, CallSite site = {});
// The same, also appending every `a` element to links as it is made: in document order,
// the elements that a search of the tree for "a" finds, the root included.
XmlNode parseHtml(std::string_view html, std::deque<XmlNodeObj*>& links, CallSite site = {});
// The same, and the pages of html go back to the system as the reader passes them: for
// a text in room that the caller does not read again (it may still write over it), so
// that a large page and its tree are not both held.
XmlNode parseHtmlDiscarding(std::string_view html, std::deque<XmlNodeObj*>& links,
                            CallSite site = {});
// The same over a stream; error messages are dropped.
XmlNode parseHtml(std::shared_ptr<InputStream> stream, CallSite site = {});
// The same, appending every error message ("name(line, col) Error: ...") to errorList.
XmlNode parseHtml(std::shared_ptr<InputStream> stream, std::string sourceName,
                  std::vector<std::string>& errorList, CallSite site = {});

// parseHtml for a thread other than the one the parse is done for, over a stream of
// inputSize bytes. The nesting limit applies to the chain of that other thread, so this
// parse cannot meet it on its own: it gives up (throws HelperGaveUp, base/helpers.h)
// instead of opening an element's operation deeper than depthLimit on its chain, and the
// caller does the parse again where the limit applies.
// When links is given, the `a` elements go there as parseHtml lists them.
XmlNode parseHtmlAhead(std::shared_ptr<InputStream> stream, size_t inputSize, int depthLimit,
                       std::deque<XmlNodeObj*>* links = nullptr, CallSite site = {});

namespace detail {
// parseHtml through a reader whose window starts at window bytes. The tree does not
// depend on the window; tests and the fuzz target use small ones to move its edge.
XmlNode parseHtmlWithWindow(std::string_view html, int64_t window, CallSite site = {});
}  // namespace detail

// The steps of the builder. errorList may be null: messages are then not even made.
struct HtmlBuilder {
  // The room of the tree's nodes, tables and child blocks. The nodes hold on to it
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
// "</tag> expected" at the tokenizer's position.
std::string expected(const HtmlBuilder& b, const XmlNode& element);

}  // namespace pagelinks
