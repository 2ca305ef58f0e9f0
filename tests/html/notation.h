// Compact texts for tokenizer events and trees, so that tests compare one line each.
//
// Events: "text:a", "space: ", "start:br", "end:br", "open:a", "attr:href=x", "close",
// "ref:nbsp", "comment:x", "cdata:x", "pi:xml| v", "decl:DOCTYPE html" and
// "error:<message>". Trees: tag, tag(key=value ...) for attributes in table order,
// tag [children], texts in double quotes, <!--x--> and <![CDATA[x]]>.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "html/lexbase.h"
#include "html/parsexml.h"
#include "tree/xmltree.h"

namespace pagelinks::testing {

inline std::string eventText(const MarkupTokenizer& x) {
  const std::string d(x.rawData());
  switch (x.kind()) {
    case xmlError:
      return "error:" + std::string(errorMessages[x.errorKind()]);
    case xmlEndOfInput:
      return "eof";
    case xmlText:
      return "text:" + d;
    case xmlSpace:
      return "space:" + d;
    case xmlCommentText:
      return "comment:" + d;
    case xmlInstruction:
      return "pi:" + d + "|" + std::string(x.rawData2());
    case xmlStartTag:
      return "start:" + d;
    case xmlEndTag:
      return "end:" + d;
    case xmlTagOpen:
      return "open:" + d;
    case xmlAttr:
      return "attr:" + d + "=" + std::string(x.rawData2());
    case xmlTagClose:
      return "close";
    case xmlCDataText:
      return "cdata:" + d;
    case xmlNamedRef:
      return "ref:" + d;
    case xmlMarkupDecl:
      return "decl:" + d;
  }
  return "?";
}

// Every event up to (not including) the end of input.
inline std::vector<std::string> tokenize(std::string_view input,
                                         int64_t window = MarkupTokenizer::kWindowSize) {
  MarkupTokenizer x;
  x.open(newStringStream(std::string(input)), "unknown_html_doc", 15, window);
  std::vector<std::string> out;
  for (int guard = 0; guard < 100000; ++guard) {
    x.next();
    if (x.kind() == xmlEndOfInput) break;
    out.push_back(eventText(x));
  }
  x.close();
  return out;
}

inline void appendNotation(std::string& out, const XmlNode& n) {
  switch (kind(n)) {
    case xnElement: {
      out += tag(n);
      StringTable t = attrs(n);
      if (t) {
        out += "(";
        bool first = true;
        for (const StringTableEntry& e : *t) {
          if (!first) out += " ";
          first = false;
          out += e.key;
          out += "=";
          out += e.value;
        }
        out += ")";
      }
      if (len(n) > 0) {
        out += " [";
        for (int64_t i = 0; i < len(n); ++i) {
          if (i > 0) out += ", ";
          appendNotation(out, child(n, i));
        }
        out += "]";
      }
      break;
    }
    case xnComment:
      out += "<!--" + std::string(text(n)) + "-->";
      break;
    case xnCData:
      out += "<![CDATA[" + std::string(text(n)) + "]]>";
      break;
    default:
      out += "\"" + std::string(text(n)) + "\"";
      break;
  }
}

inline std::string notation(const XmlNode& n) {
  std::string out;
  appendNotation(out, n);
  return out;
}

}  // namespace pagelinks::testing
