// The tokenizer's texts: character data, whitespace and attribute values, and the
// character references read in them.
//
// A text is read in one of two ways. As long as every byte read stands in the text as
// written and no handler call could refill the window, the text is a view of the window:
// an LF stays an LF, a "/" a "/", a lone space in a value a space. The first byte that
// the text rewrites (a CR, which folds; a run of whitespace in a value, which becomes one
// space; a reference) or that may refill the window (a refill character at the sentinel)
// ends the view: what was read goes into the buffer, and the same scanner reads on there.
// Each scanner is written once, over Text, which is one of the two ways.
#include "base/hex.h"
#include "html/entities.h"
#include "html/markupclasses.h"
#include "html/parsexml.h"

namespace pagelinks {

using namespace markup;

namespace {

// A text that is still a view of the window, from start on: the bytes read stay where
// they are.
struct WindowText {
  static constexpr bool kInWindow = true;
  std::string& buffer;  // where the text goes once it cannot stay a view
  int64_t start;
  void append(const char* /*b*/, int64_t /*from*/, int64_t /*to*/) const {}
  void push(char /*c*/) const {}
};

// A text read into the buffer.
struct BufferText {
  static constexpr bool kInWindow = false;
  std::string& buffer;
  void append(const char* b, int64_t from, int64_t to) const { appendRun(buffer, b, from, to); }
  void push(char c) const { buffer.push_back(c); }
};

// What a view holds up to pos, copied into the buffer, where the text goes on.
BufferText handOver(WindowText text, const char* b, int64_t pos) {
  appendRun(text.buffer, b, text.start, pos);
  return {text.buffer};
}

// A scanner's reading in the buffer, called from its reading in the window. Out of line,
// so that the window's loop, which most texts never leave, stays small, while the
// buffer's loop is still compiled as ordinary code.
template <auto scan, class... Args>
[[gnu::noinline]] int64_t readOnInBuffer(MarkupTokenizer& x, Args... args) {
  return (x.*scan)(args...);
}

// Beyond this a numeric reference has no encoding; the value saturates rather than wrap
// into an unrelated character.
constexpr uint64_t kLargestEncodable = 0x7FFFFFFF;

}  // namespace

// Each scanner takes a run of ordinary bytes, then the bytes that stand in the text as
// written (in the window, only before the sentinel), and ends the text where it ends;
// any other byte hands a view over to the buffer, where the scanner rewrites it.

template <class Text>
int64_t MarkupTokenizer::scanWhitespace(int64_t pos, Text text) {
  for (;;) {
    const char* b = reader_.data();
    const int64_t from = pos;
    pos = runUntil(b, pos, kSpaceStop);
    text.append(b, from, pos);
    const char c = b[pos];
    if (c == '\n' && (!Text::kInWindow || pos != reader_.sentinel())) {
      text.push('\n');
      pos = reader_.handleLF(pos);
      continue;
    }
    if (c != '\r' && c != '\n') break;
    if constexpr (Text::kInWindow)
      return readOnInBuffer<&MarkupTokenizer::scanWhitespace<BufferText>>(*this, pos,
                                                                          handOver(text, b, pos));
    text.push('\n');
    pos = reader_.handleCR(pos);
  }
  if constexpr (Text::kInWindow) setWindowData(text.start, pos);
  return pos;
}

template <class Text>
int64_t MarkupTokenizer::scanCharData(int64_t pos, Text text) {
  for (;;) {
    const char* b = reader_.data();
    const int64_t from = pos;
    pos = textRunUntil(b, pos);
    text.append(b, from, pos);
    const char c = b[pos];
    if ((c == '\n' || c == '/') && (!Text::kInWindow || pos != reader_.sentinel())) {
      text.push(c);
      pos = c == '\n' ? reader_.handleLF(pos) : reader_.handleRefillChar(pos);
      continue;
    }
    if (c != '\r' && c != '\n' && c != '/') break;  // "<", "&" or the end marker
    if constexpr (Text::kInWindow)
      return readOnInBuffer<&MarkupTokenizer::scanCharData<BufferText>>(*this, pos,
                                                                        handOver(text, b, pos));
    text.push('\n');
    pos = reader_.handleCR(pos);
  }
  if constexpr (Text::kInWindow) setWindowData(text.start, pos);
  return pos;
}

template <class Text>
int64_t MarkupTokenizer::scanQuotedValue(int64_t pos, char quote, Text text) {
  // Runs of whitespace become one space, written only when something follows them.
  bool pendingSpace = false;
  for (;;) {
    const char* b = reader_.data();
    if (pendingSpace && !is(b[pos], kQuotedStop)) {
      text.push(' ');
      pendingSpace = false;
    }
    const int64_t from = pos;
    pos = quotedRunUntil(b, pos);
    text.append(b, from, pos);
    const char c = b[pos];
    if (c == quote) {
      if constexpr (Text::kInWindow) setWindowValue(text.start, pos);
      return pos + 1;
    }
    // A space stands as written when something other than whitespace, the closing quote
    // or the end follows; it is no refill character, so that byte is still in the window.
    const char behind = b[pos + 1];
    const bool loneSpace =
        c == ' ' && !pendingSpace && !is(behind, kWhite) && behind != quote && behind != '\0';
    if (loneSpace || c == '"' || c == '\'' || (c == '/' && pos != reader_.sentinel())) {
      if (pendingSpace) {
        text.push(' ');
        pendingSpace = false;
      }
      text.push(c);
      ++pos;
      continue;
    }
    if constexpr (Text::kInWindow)
      return readOnInBuffer<&MarkupTokenizer::scanQuotedValue<BufferText>>(*this, pos, quote,
                                                                           handOver(text, b, pos));
    switch (c) {
      case '\0':
        markError(errQuoteExpected);
        return pos;
      case ' ':
      case '\t':
        ++pos;
        pendingSpace = true;
        break;
      case '\r':
        pos = reader_.handleCR(pos);
        pendingSpace = true;
        break;
      case '\n':
        pos = reader_.handleLF(pos);
        pendingSpace = true;
        break;
      default:
        if (pendingSpace) {
          text.push(' ');
          pendingSpace = false;
        }
        if (c == '&') {
          pos = parseEntity(pos, text.buffer, true);
          kind_ = xmlAttr;
        } else {
          pos = reader_.handleRefillChar(pos);  // a "/" at the sentinel
          text.push('/');
        }
        break;
    }
  }
}

// "/" and CR are value characters here.
template <class Text>
int64_t MarkupTokenizer::scanUnquotedValue(int64_t pos, Text text) {
  for (;;) {
    const char* b = reader_.data();
    const int64_t from = pos;
    pos = runUntil(b, pos, kUnquotedStop);
    text.append(b, from, pos);
    const char c = b[pos];
    if ((c == '/' || c == '\r') && (!Text::kInWindow || pos != reader_.sentinel())) {
      text.push(c);
      // A CR is a value character here, but it may be the sentinel: step over it with
      // the refill step, which neither counts a line nor skips a following LF.
      pos = c == '/' ? reader_.handleRefillChar(pos) : reader_.fillBaseLexer(pos);
      continue;
    }
    if (c != '&' && c != '/' && c != '\r') break;
    if constexpr (Text::kInWindow)
      return readOnInBuffer<&MarkupTokenizer::scanUnquotedValue<BufferText>>(
          *this, pos, handOver(text, b, pos));
    pos = parseEntity(pos, text.buffer, true);
    kind_ = xmlAttr;
  }
  if constexpr (Text::kInWindow) {
    setWindowValue(text.start, pos);
    // Only a view can end before any byte was read: a value read on in the buffer has
    // read at least the byte that ended its view.
    if (pos == text.start) markError(errAttrValueExpected);
  }
  return pos;
}

int64_t MarkupTokenizer::parseWhitespace(int64_t pos) {
  kind_ = xmlSpace;
  return scanWhitespace(pos, WindowText{rawData_, pos});
}

int64_t MarkupTokenizer::parseCharData(int64_t pos) {
  kind_ = xmlText;
  return scanCharData(pos, WindowText{rawData_, pos});
}

int64_t MarkupTokenizer::parseQuotedValue(int64_t pos) {
  const char quote = reader_.data()[pos];
  return scanQuotedValue(pos + 1, quote, WindowText{rawData2_, pos + 1});
}

int64_t MarkupTokenizer::parseUnquotedValue(int64_t pos) {
  return scanUnquotedValue(pos, WindowText{rawData2_, pos});
}

int64_t MarkupTokenizer::parseEntity(int64_t pos, std::string& out, bool inValue) {
  kind_ = xmlText;
  const char* b = reader_.data();
  int64_t p = pos + 1;
  if (b[p] == '#') {
    ++p;
    uint64_t number = 0;
    bool tooLarge = false;
    if (b[p] == 'x') {
      ++p;
      for (int d; (d = hexValue(b[p])) >= 0; ++p) {
        if (!tooLarge) {
          number = number * 16 + static_cast<uint64_t>(d);
          tooLarge = number > kLargestEncodable;
        }
      }
    } else {
      for (; b[p] >= '0' && b[p] <= '9'; ++p) {
        if (!tooLarge) {
          number = number * 10 + static_cast<uint64_t>(b[p] - '0');
          tooLarge = number > kLargestEncodable;
        }
      }
    }
    if (!tooLarge) appendUtf8(out, static_cast<uint32_t>(number));
  } else if (b[p] == 'l' && b[p + 1] == 't' && b[p + 2] == ';') {
    out.push_back('<');
    p += 2;
  } else if (b[p] == 'g' && b[p + 1] == 't' && b[p + 2] == ';') {
    out.push_back('>');
    p += 2;
  } else if (b[p] == 'a' && b[p + 1] == 'm' && b[p + 2] == 'p' && b[p + 3] == ';') {
    out.push_back('&');
    p += 3;
  } else if (b[p] == 'a' && b[p + 1] == 'p' && b[p + 2] == 'o' && b[p + 3] == 's' &&
             b[p + 4] == ';') {
    out.push_back('\'');
    p += 4;
  } else if (b[p] == 'q' && b[p + 1] == 'u' && b[p + 2] == 'o' && b[p + 3] == 't' &&
             b[p + 4] == ';') {
    out.push_back('"');
    p += 4;
  } else {
    int64_t nameStart = p;
    p = parseName(p, out);  // appended to out directly; "&" goes in front when kept
    bool named = p != nameStart && b[p] == ';';
    size_t nameAt = out.size() - static_cast<size_t>(p - nameStart);
    if (named) {
      kind_ = xmlNamedRef;
      if (inValue) {
        // In a value the caller gets no event to decode, so the reference is decoded
        // here; an unknown one stays as written.
        std::string decoded = entityToUtf8(std::string_view(out).substr(nameAt));
        if (!decoded.empty()) {
          out.replace(nameAt, std::string::npos, decoded);
        } else {
          out.insert(nameAt, 1, '&');
          out.push_back(';');
        }
      }
    } else {
      out.insert(nameAt, 1, '&');
    }
  }
  if (b[p] == ';') {
    ++p;
  } else {
    errorKind_ = errSemicolonExpected;
  }
  return p;
}
}  // namespace pagelinks
