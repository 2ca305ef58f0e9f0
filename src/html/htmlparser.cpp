#include "html/htmlparser.h"

#include <algorithm>
#include <span>
#include <utility>

#include "base/error.h"
#include "base/pagememory.h"
#include "base/sizes.h"
#include "base/trace.h"
#include "html/entities.h"
#include "html/htmltags.h"
#include "tree/xmlnodes.h"

namespace pagelinks {

namespace {

constexpr uint8_t kHtmlOptions =
    optSpaceEvents | optCommentEvents | optUnquotedValues | optBareAttributes;

// Whether the event is the end tag of the open element whose tag is name.
bool isEndTagOf(const MarkupTokenizer& x, std::string_view name) {
  if (x.kind() != xmlEndTag) return false;
  const std::string_view read = x.rawData();
  // Names of different lengths never match; most end tags met are of other elements.
  // Tag names are short, and this runs for every end tag met, so the bytes are compared
  // here rather than in a call.
  if (read.size() != name.size()) return false;
  for (size_t i = 0; i < read.size(); ++i) {
    if (lowerAscii(read[i]) != lowerAscii(name[i])) return false;
  }
  return true;
}

// The table of the attribute list of a start tag, read up to its close. Kept out of parse
// so that the recursive frames stay small.
[[gnu::noinline]] StringTable readAttributes(HtmlBuilder& b) {
  MarkupTokenizer& x = b.x;
  StringTablePairs& read = b.openAttributes;
  read.clear();
  bool closed = false;
  while (!closed) {
    switch (x.kind()) {
      case xmlAttr:
        read.add(x.rawData(), x.rawData2());
        break;
      case xmlTagClose:
        closed = true;
        break;
      case xmlError:
        b.error(x.errorMsg());
        closed = true;
        break;
      default:
        b.error(x.errorMsg("'>' expected"));
        closed = true;
        break;
    }
    x.next();
  }
  StringTable table = newStringTableIn(b.arena, StringTableMode::caseSensitive, read);
  read.clear();
  return table;
}

// A node for the event's text. A long text read into the tokenizer's buffer whose buffer
// holds little slack is taken over rather than copied, so a page of one long run is not
// held twice; any other text, a view of the reader's window included, is copied into the
// node and the tokenizer keeps its buffer.
XmlNode newNodeOfText(HtmlBuilder& b, XmlNodeKind kind) {
  if (b.x.rawDataInWindow()) return readCharacterNodeIn(b.arena, kind, b.x.rawData());
  std::string& raw = b.x.rawDataBuffer();
  if (raw.size() >= kTakeOverTextFrom && raw.capacity() - raw.size() <= raw.size() / 8) {
    return newCharacterNode(kind, std::exchange(raw, std::string()));
  }
  return readCharacterNodeIn(b.arena, kind, raw);
}

[[gnu::noinline]] XmlNode makeTextNode(HtmlBuilder& b) {
  MarkupTokenizer& x = b.x;
  XmlNode n;
  switch (x.kind()) {
    case xmlCommentText:
      n = newNodeOfText(b, xnComment);
      break;
    case xmlCDataText:
      n = newNodeOfText(b, xnCData);
      break;
    case xmlNamedRef: {
      std::string u = entityToUtf8(x.rawData());
      if (!u.empty()) n = readCharacterNodeIn(b.arena, xnText, u);
      break;
    }
    default:
      n = newNodeOfText(b, xnText);
      break;
  }
  x.next();
  return n;
}

// The tag of the current start tag event.
HtmlTag startTagOf(HtmlBuilder& b) {
  const int64_t at = b.x.inputPosition();
  if (b.startTagAt != at) {
    b.startTag = htmlTag(b.x.rawData());
    b.startTagAt = at;
  }
  return b.startTag;
}

// Reads the content of the element of tag t named name whose start tag was just read;
// its children go to openChildren from the place returned.
size_t untilElementEnd(HtmlBuilder& b, HtmlTag t, std::string_view name, CallSite site = {});

// The same, called by the operation op that read the start tag. An element of a childless
// tag whose own end tag does not follow has no content, and reading it would only enter
// and leave an operation that reads nothing. Far from the nesting limit, where entering
// it could not end the run, op just moves on to the call as it would have, and the
// element stays empty. Most elements of some pages (a run of <br>, of <img>) are such.
// (An element followed by its own end tag is not: reading that end tag may refill the
// reader's window, an operation one deeper.)
inline size_t untilElementEnd(HtmlBuilder& b, ActiveOp& op, HtmlTag t, std::string_view name,
                              CallSite site = {}) {
  if (childlessTags()[static_cast<size_t>(t)] &&
      op.depth + 1 < std::min(b.depthLimit, kMaxActiveOps) && !isEndTagOf(b.x, name)) {
    noteCallSite(&op, site);
    return b.openChildren.size();
  }
  return untilElementEnd(b, t, name, site);
}

[[gnu::noinline]] void reportEvent(HtmlBuilder& b) {
  MarkupTokenizer& x = b.x;
  if (b.errorList == nullptr) return;
  switch (x.kind()) {
    case xmlError:
      b.error(x.errorMsg());
      break;
    case xmlEndTag:
      b.error(x.errorMsg("unexpected ending tag: " + std::string(x.rawData())));
      break;
    default:
      b.error(x.errorMsg("<some_tag> expected"));
      break;
  }
}

void reportExpected(HtmlBuilder& b, std::string_view name) {
  if (b.errorList != nullptr) b.error(expected(b, name));
}

}  // namespace

void addNode(const XmlNode& father, XmlNode son) {
  if (son) add(father, std::move(son));
}

std::string expected(const HtmlBuilder& b, std::string_view name) {
  std::string msg = "</";
  msg += name;
  msg += "> expected";
  return b.x.errorMsg(msg);
}

std::string expected(const HtmlBuilder& b, const XmlNode& element) {
  return expected(b, std::string_view(tag(element)));
}

XmlNode parse(HtmlBuilder& b, CallSite site) {
  PL_FUNC_AT(site);
  MarkupTokenizer& x = b.x;
  switch (x.kind()) {
    case xmlError:
    case xmlAttr:
    case xmlTagClose:
      reportEvent(b);
      x.next();
      return {};
    case xmlText:
    case xmlSpace:
      // Most texts of a page are views of the reader's window. They are copied into their
      // node here, saving the call and the second switch on the kind of makeTextNode on
      // the builder's most frequent path.
      if (x.rawDataInWindow()) {
        XmlNode n = readCharacterNodeIn(b.arena, xnText, x.rawData());
        x.next();
        return n;
      }
      return makeTextNode(b);
    case xmlCommentText:
    case xmlCDataText:
    case xmlNamedRef:
      return makeTextNode(b);
    case xmlInstruction:
    case xmlMarkupDecl:
      x.next();
      return {};
    case xmlStartTag:
    case xmlTagOpen: {
      bool withAttributes = x.kind() == xmlTagOpen;
      const HtmlTag t = startTagOf(b);
      // Known tags share one string per name, named by its number in the arena; the tag
      // number is stored right away, as htmlTag would.
      std::string ownTag;
      if (t == HtmlTag::unknown) ownTag = toLowerAscii(x.rawData());
      // Every element made here ends up in the tree: a parent before its children, a child
      // before its later siblings is the order of a search. The element is made once its
      // content is read, so its place in the list is taken now. Tags are known whatever
      // their case, so every `a` has its number.
      size_t linkAt = 0;
      const bool isLink = t == HtmlTag::a && b.links != nullptr;
      if (isLink) {
        linkAt = b.links->size();
        b.links->push_back(nullptr);
      }
      x.next();
      StringTable table;
      if (withAttributes) table = readAttributes(b);
      const size_t first = untilElementEnd(
          b, plOpGuard_.rec, t, t == HtmlTag::unknown ? std::string_view(ownTag) : htmlTagName(t));
      std::span<XmlNode> read(b.openChildren.data() + first, b.openChildren.size() - first);
      const auto number =
          static_cast<uint16_t>(t == HtmlTag::unknown ? 0 : static_cast<size_t>(t) + 1);
      // The children's room in openChildren is not read again, and is where the list will
      // take fresh pages if it grows as far again.
      XmlNode e = readElementIn(b.arena, number, std::move(ownTag), read, std::move(table),
                                static_cast<uint8_t>(t), true);
      b.openChildren.resize(first);
      if (isLink) (*b.links)[linkAt] = e.get();
      return e;
    }
    case xmlEndTag:
      // Not consumed: the caller decides what an unexpected end tag ends.
      reportEvent(b);
      return {};
    case xmlEndOfInput:
      return {};
  }
  return {};
}

namespace {

// The list of read children grows by doubling and, under an element of very many
// children, becomes a large block of fresh memory each time: those blocks are asked for
// huge pages, which fault in at a fraction of the cost of small ones.
[[gnu::noinline]] void growOpenChildren(std::vector<XmlNode>& open) {
  open.reserve(std::max<size_t>(64, 2 * open.capacity()));
  adviseHugePages(open.data(), open.capacity() * sizeof(XmlNode));
}

inline void collect(HtmlBuilder& b, XmlNode&& son) {
  if (!son) return;
  if (b.openChildren.size() == b.openChildren.capacity()) growOpenChildren(b.openChildren);
  b.openChildren.push_back(std::move(son));
}

// The content of an open element of tag t named name up to its end, read in an operation
// of that depth; its children go to openChildren.
void readContent(HtmlBuilder& b, HtmlTag t, std::string_view name, int depth) {
  MarkupTokenizer& x = b.x;
  // A text of the reader's window is the most frequent event of a page, and its node is
  // made here rather than in a call of parse: the operation parse would enter only
  // matters where it would meet the nesting limit, and there parse is called.
  const bool textsHere = depth + 1 < kMaxActiveOps;
  if (childlessTags()[static_cast<size_t>(t)] && !isEndTagOf(x, name)) return;
  const HtmlTagSet& endedBy = implicitEndRules(t);
  for (;;) {
    switch (x.kind()) {
      case xmlStartTag:
      case xmlTagOpen:
        if (endedBy.any() && endedBy[static_cast<size_t>(startTagOf(b))]) {
          reportExpected(b, name);
          return;  // the start tag is read next by the parent
        }
        collect(b, parse(b));
        break;
      case xmlEndTag:
        if (isEndTagOf(x, name)) {
          x.next();
          return;
        }
        // Any other end tag ends this element too; it is swallowed together with the
        // end tags and whitespace that follow, up to one that names this element.
        reportExpected(b, name);
        while (x.kind() == xmlEndTag || x.kind() == xmlSpace) {
          if (isEndTagOf(x, name)) break;
          x.next();
        }
        x.next();
        return;
      case xmlEndOfInput:
        reportExpected(b, name);
        return;
      case xmlText:
      case xmlSpace:
        if (textsHere && x.rawDataInWindow()) {
          collect(b, readCharacterNodeIn(b.arena, xnText, x.rawData()));
          x.next();
          break;
        }
        collect(b, parse(b));
        break;
      default:
        collect(b, parse(b));
        break;
    }
  }
}

// Gives the children that readContent collected to the element.
void adoptChildren(HtmlBuilder& b, const XmlNode& element, HtmlTag t, std::string_view name,
                   int depth) {
  const size_t first = b.openChildren.size();
  readContent(b, t, name, depth);
  if (b.openChildren.size() == first) return;
  std::span<XmlNode> read(b.openChildren.data() + first, b.openChildren.size() - first);
  if (len(element) == 0) {
    setChildrenIn(b.arena, element, read);
  } else {
    for (XmlNode& c : read) add(element, std::move(c));  // children given beforehand
  }
  b.openChildren.resize(first);
}

// untilElementEnd for an element not made yet, whose tag number and name parse has at
// hand: every element of a page passes here, so they are not looked up again.
size_t untilElementEnd(HtmlBuilder& b, HtmlTag t, std::string_view name, CallSite site) {
  PL_FUNC_AT(site);
  if (plOpGuard_.rec.depth >= b.depthLimit) [[unlikely]]
    throw HelperGaveUp{};
  const size_t first = b.openChildren.size();
  readContent(b, t, name, plOpGuard_.rec.depth);
  return first;
}

}  // namespace

void untilElementEnd(HtmlBuilder& b, const XmlNode& element, CallSite site) {
  PL_FUNC_AT(site);
  adoptChildren(b, element, htmlTag(element), tag(element), plOpGuard_.rec.depth);
}

namespace {

XmlNode buildDocument(std::shared_ptr<InputStream> stream, std::string sourceName,
                      std::vector<std::string>* errorList, const ParseHtmlOptions& options) {
  HtmlBuilder b;
  b.errorList = errorList;
  b.depthLimit = options.depthLimit;
  b.links = options.links;
  b.arena.expect(options.inputSize / 10 * kTreeTenthsPerInputByte);
  if (options.pagesGoBack) stream->givePagesBack();
  MarkupTokenizer& x = b.x;
  x.open(std::move(stream), std::move(sourceName), kHtmlOptions, options.window);
  x.next();
  if (x.kind() == xmlMarkupDecl) x.next();
  XmlNode root = newElement("document");
  // A page of many top-level nodes adds each here, so the list is at hand.
  ChildList& top = asElement(root.get())->changeChildren();
  auto addTop = [&top](XmlNode&& son) {
    if (son) top.push_back(std::move(son));
  };
  addTop(parse(b));
  while (x.kind() != xmlEndOfInput) {
    // Progress is measured in input offsets: window indices before and after can
    // coincide after a refill although input was consumed.
    int64_t before = x.inputPosition();
    addTop(parse(b));
    if (x.inputPosition() == before) x.next();  // an end tag met at the top level
  }
  x.close();
  if (len(root) == 1) return child(root, 0);
  return root;
}

}  // namespace

XmlNode parseHtml(std::shared_ptr<InputStream> stream, std::string sourceName,
                  std::vector<std::string>* errorList, const ParseHtmlOptions& options,
                  CallSite site) {
  PL_FUNC_AT(site);
  return buildDocument(std::move(stream), std::move(sourceName), errorList, options);
}

XmlNode parseHtml(std::shared_ptr<InputStream> stream, CallSite site) {
  PL_FUNC_AT(site);
  // The messages would be dropped unread, so they are not made at all.
  return buildDocument(std::move(stream), std::string(kHtmlSourceName), nullptr, {});
}

XmlNode parseHtml(std::string_view html, CallSite site) {
  PL_FUNC_AT(site);
  return buildDocument(StringStream::overView(html), std::string(kHtmlSourceName), nullptr,
                       {.inputSize = html.size()});
}

}  // namespace pagelinks
