#include "html/parsexml.h"

#include <array>

#include "base/error.h"
#include "base/hex.h"
#include "base/scan.h"
#include "base/trace.h"
#include "html/entities.h"

namespace pagelinks {

const std::string_view errorMessages[10] = {
    "no error",       "']]>' expected",
    "name expected",  "';' expected",
    "'?>' expected",  "'>' expected",
    "'=' expected",   "'\"' or \"'\" expected",
    "'-->' expected", "attribute value expected",
};

namespace {

// Character classes, one bit each. The *Stop classes are the bytes at which a scanner's
// fast run ends: its delimiters plus the refill characters and the end marker, so no run
// ever steps over the window's sentinel.
enum : uint16_t {
  kNameStart = 1 << 0,
  kNameChar = 1 << 1,
  kWhite = 1 << 2,
  kTextStop = 1 << 3,      // character data: < & and the refill characters
  kQuotedStop = 1 << 4,    // quoted value: whitespace, & / both quotes
  kUnquotedStop = 1 << 5,  // unquoted value: its enders, & / CR
  kCommentStop = 1 << 6,   // - and the refill characters
  kCDataStop = 1 << 7,     // ] and the refill characters
  kPIStop = 1 << 8,        // ? and the refill characters
  kDeclStop = 1 << 9,      // < > and the refill characters
  kSpaceStop = 1 << 10,    // everything but space and tab
};

constexpr std::array<uint16_t, 256> makeClasses() {
  std::array<uint16_t, 256> t{};
  auto add = [&t](std::string_view chars, uint16_t bits) {
    for (char c : chars) t[static_cast<uint8_t>(c)] |= bits;
  };
  for (size_t c = 0; c < 256; ++c) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter || c == '_' || c == ':' || c >= 128) t[c] |= kNameStart | kNameChar;
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') t[c] |= kNameChar;
    if (c != ' ' && c != '\t') t[c] |= kSpaceStop;
  }
  constexpr std::string_view refill("\r\n/\0", 4);
  add(" \t\r\n", kWhite);
  add(refill,
      kTextStop | kQuotedStop | kUnquotedStop | kCommentStop | kCDataStop | kPIStop | kDeclStop);
  add("<&", kTextStop);
  add(" \t&\"'", kQuotedStop);
  add(std::string_view("\t\n\f \"'<=>`&", 11), kUnquotedStop);
  add("-", kCommentStop);
  add("]", kCDataStop);
  add("?", kPIStop);
  add("<>", kDeclStop);
  return t;
}

constexpr std::array<uint16_t, 256> kClass = makeClasses();

inline bool is(char c, uint16_t bits) { return (kClass[static_cast<uint8_t>(c)] & bits) != 0; }

// Moves pos over the bytes outside the class stop; they never include a refill character.
inline int64_t runUntil(const char* b, int64_t pos, uint16_t stop) {
  while (!is(b[pos], stop)) ++pos;
  return pos;
}

// The same for a stop class listed as bytes, 16 bytes at a time. The loads may reach
// behind the sentinel into the window's padding (CharReader::kScanPadding), but the first
// stop byte found lies at the sentinel at the latest, because every stop set holds the
// refill characters and the end marker.
template <char... Stops>
struct StopList {
  static_assert(CharReader::kScanPadding >= static_cast<int64_t>(scan::kPaddedReach));

  static int64_t runUntil(const char* b, int64_t pos) {
    return scan::firstOfPadded<Stops...>(b + pos) - b;
  }

  // The list must hold exactly the bytes of the class that the other scanners test.
  static constexpr bool listsClass(uint16_t stop) {
    for (size_t c = 0; c < 256; ++c) {
      const bool inClass = (kClass[c] & stop) != 0;
      if (inClass != scan::plain::isOneOf<Stops...>(static_cast<char>(c))) return false;
    }
    return true;
  }
};

using TextStops = StopList<'<', '&', '\0', '\r', '\n', '/'>;
using QuotedStops = StopList<' ', '\t', '&', '"', '\'', '\0', '\r', '\n', '/'>;
static_assert(TextStops::listsClass(kTextStop));
static_assert(QuotedStops::listsClass(kQuotedStop));

inline int64_t textRunUntil(const char* b, int64_t pos) { return TextStops::runUntil(b, pos); }

inline int64_t quotedRunUntil(const char* b, int64_t pos) { return QuotedStops::runUntil(b, pos); }

inline void appendRun(std::string& out, const char* b, int64_t from, int64_t to) {
  out.append(b + from, static_cast<size_t>(to - from));
}

// Beyond this a numeric reference has no encoding; the value saturates rather than wrap
// into an unrelated character.
constexpr uint64_t kLargestEncodable = 0x7FFFFFFF;

CharSet refillSet() {
  CharSet s;
  s.set('\r');
  s.set('\n');
  s.set('/');
  return s;
}

}  // namespace

void MarkupTokenizer::open(std::shared_ptr<InputStream> input, std::string sourceName,
                           uint8_t options, int64_t windowSize, CallSite site) {
  PL_FUNC_AT(site);
  reader_.open(std::move(input), windowSize, refillSet());
  sourceName_ = std::move(sourceName);
  phase_ = TokenizerPhase::Starting;
  kind_ = xmlError;
  rawData_.clear();
  rawData2_.clear();
  windowData2_ = {};
  dataInWindow_ = false;
  savedTag_.clear();
  savedTagEmpty_ = true;
  options_ = options;
  errorKind_ = errNone;
}

void MarkupTokenizer::close() { reader_.close(); }

std::string MarkupTokenizer::errorMsg() const {
  if (kind_ != xmlError) assertionFailed("kind == xmlError", "");
  return errorMsg(errorMessages[errorKind_]);
}

std::string MarkupTokenizer::errorMsg(std::string_view msg) const {
  std::string out;
  out.reserve(sourceName_.size() + msg.size() + 40);
  out.append(sourceName_);
  out.append("(");
  out.append(std::to_string(getLine()));
  out.append(", ");
  out.append(std::to_string(getColumn()));
  out.append(") Error: ");
  out.append(msg);
  return out;
}

void MarkupTokenizer::next() {
  // Most events are read in content; the phase switch is left for the others.
  if (phase_ == TokenizerPhase::Content) [[likely]] {
    getTok();
    return;
  }
  switch (phase_) {
    case TokenizerPhase::Starting:
      phase_ = TokenizerPhase::Content;
      getTok();
      // An XML declaration at the very start says nothing the reader uses.
      if (kind_ == xmlInstruction && rawData_ == "xml") getTok();
      break;
    case TokenizerPhase::Content:
      getTok();
      break;
    case TokenizerPhase::InTag: {
      // The name read before may be a view; an attribute, read next, goes into the buffer.
      dataInWindow_ = false;
      int64_t pos = reader_.cursor;
      char c = reader_.data()[pos];
      if (c == '>') {
        kind_ = xmlTagClose;
        reader_.cursor = pos + 1;
        phase_ = TokenizerPhase::Content;
      } else if (c == '/') {
        pos = reader_.handleRefillChar(pos);
        if (reader_.data()[pos] == '>') {
          kind_ = xmlTagClose;
          ++pos;
          phase_ = TokenizerPhase::SelfClosed;
        } else {
          // The previous event (an attribute) is delivered once more.
          markError(errGtExpected);
        }
        reader_.cursor = pos;
      } else {
        reader_.cursor = parseAttribute(pos);
      }
      break;
    }
    case TokenizerPhase::SelfClosed:
      phase_ = TokenizerPhase::Content;
      kind_ = xmlEndTag;
      if (!savedTagEmpty_) {
        rawData_ = savedTag_;
        dataInWindow_ = false;
      }
      break;
    case TokenizerPhase::ErrorPending:
      kind_ = xmlError;
      phase_ = TokenizerPhase::Content;
      break;
  }
}

void MarkupTokenizer::getTok() {
  // A reader that takes every event (the HTML reader does) skips nothing.
  constexpr uint8_t kAll = optSpaceEvents | optCommentEvents;
  if ((options_ & kAll) == kAll) {
    rawGetTok();
    return;
  }
  for (;;) {
    MarkupEvent before = kind_;
    rawGetTok();
    if (kind_ == xmlSpace) {
      if ((options_ & optSpaceEvents) != 0 || before == xmlText || before == xmlCommentText ||
          before == xmlNamedRef) {
        return;
      }
    } else if (kind_ == xmlCommentText) {
      if ((options_ & optCommentEvents) != 0) return;
    } else {
      return;
    }
  }
}

void MarkupTokenizer::rawGetTok() {
  kind_ = xmlError;
  rawData_.clear();
  dataInWindow_ = false;
  int64_t pos = reader_.cursor;
  const char* b = reader_.data();
  switch (b[pos]) {
    case '<':
      // Look-ahead compares only against bytes that are not refill characters, so it
      // stops at the sentinel at the latest.
      switch (b[pos + 1]) {
        case '/':
          pos = parseEndTag(pos);
          break;
        case '?':
          pos = parsePI(pos);
          break;
        case '!': {
          static constexpr std::string_view kCData = "[CDATA[";
          size_t i = 0;
          while (i < kCData.size() && b[pos + 2 + static_cast<int64_t>(i)] == kCData[i]) ++i;
          if (i == kCData.size()) {
            pos = parseCDATA(pos);
          } else if (b[pos + 2] == '-' && b[pos + 3] == '-') {
            pos = parseComment(pos);
          } else {
            pos = parseSpecial(pos);
          }
          break;
        }
        default:
          pos = parseTag(pos);
          break;
      }
      break;
    case ' ':
    case '\t':
    case '\r':
    case '\n':
      pos = parseWhitespace(pos);
      break;
    case '&':
      pos = parseEntity(pos, rawData_, false);
      break;
    case '\0':
      kind_ = xmlEndOfInput;
      break;
    default:
      pos = parseCharData(pos);
      break;
  }
  reader_.cursor = pos;
  if (kind_ == xmlError) assertionFailed("kind != xmlError", "");
}

int64_t MarkupTokenizer::takeLineEnd(int64_t pos, std::string& out) {
  out.push_back('\n');
  return reader_.data()[pos] == '\r' ? reader_.handleCR(pos) : reader_.handleLF(pos);
}

int64_t MarkupTokenizer::parseName(int64_t pos, std::string& out) {
  const char* b = reader_.data();
  if (!is(b[pos], kNameStart)) {
    markError(errNameExpected);
    return pos;
  }
  int64_t start = pos;
  ++pos;
  while (is(b[pos], kNameChar)) ++pos;
  appendRun(out, b, start, pos);
  return pos;
}

int64_t MarkupTokenizer::skipWhitespace(int64_t pos) {
  for (;;) {
    const char* b = reader_.data();
    pos = runUntil(b, pos, kSpaceStop);
    char c = b[pos];
    if (c == '\r') {
      pos = reader_.handleCR(pos);
    } else if (c == '\n') {
      pos = reader_.handleLF(pos);
    } else {
      return pos;
    }
  }
}

// Text and space runs are read in two steps. As long as the run lies in the window and
// holds no CR, its bytes are the event's bytes (an LF stays an LF, a "/" a "/"), so the
// event is a view of the window. Only a run that reaches the sentinel, where a refill
// would move the window, or meets a CR, which folds, is copied into the buffer and read
// on there as before.
int64_t MarkupTokenizer::parseWhitespace(int64_t pos) {
  kind_ = xmlSpace;
  const char* b = reader_.data();
  const int64_t start = pos;
  for (;;) {
    pos = runUntil(b, pos, kSpaceStop);
    if (b[pos] != '\n' || pos == reader_.sentinel()) break;
    pos = reader_.handleLF(pos);  // before the sentinel: no refill
  }
  if (b[pos] != '\r' && b[pos] != '\n') {
    setWindowData(start, pos);
    return pos;
  }
  appendRun(rawData_, b, start, pos);
  return parseWhitespaceBuffered(pos);
}

int64_t MarkupTokenizer::parseWhitespaceBuffered(int64_t pos) {
  for (;;) {
    const char* b = reader_.data();
    int64_t start = pos;
    pos = runUntil(b, pos, kSpaceStop);
    appendRun(rawData_, b, start, pos);
    char c = b[pos];
    if (c != '\r' && c != '\n') return pos;
    pos = takeLineEnd(pos, rawData_);
  }
}

int64_t MarkupTokenizer::parseCharData(int64_t pos) {
  kind_ = xmlText;
  const char* b = reader_.data();
  const int64_t start = pos;
  for (;;) {
    pos = textRunUntil(b, pos);
    const char c = b[pos];
    if (c != '\n' && c != '/') break;
    if (pos == reader_.sentinel()) break;
    pos = c == '\n' ? reader_.handleLF(pos) : pos + 1;  // before the sentinel: no refill
  }
  const char c = b[pos];
  if (c != '\r' && c != '\n' && c != '/') {
    setWindowData(start, pos);
    return pos;  // "<", "&" or the end marker
  }
  appendRun(rawData_, b, start, pos);
  return parseCharDataBuffered(pos);
}

int64_t MarkupTokenizer::parseCharDataBuffered(int64_t pos) {
  for (;;) {
    const char* b = reader_.data();
    int64_t start = pos;
    pos = textRunUntil(b, pos);
    appendRun(rawData_, b, start, pos);
    char c = b[pos];
    if (c == '\r' || c == '\n') {
      pos = takeLineEnd(pos, rawData_);
    } else if (c == '/') {
      pos = reader_.handleRefillChar(pos);
      rawData_.push_back('/');
    } else {
      return pos;  // "<", "&" or the end marker
    }
  }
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

int64_t MarkupTokenizer::parseTagName(int64_t pos) {
  const char* b = reader_.data();
  if (!is(b[pos], kNameStart)) {
    markError(errNameExpected);
    return pos;
  }
  const int64_t start = pos;
  ++pos;
  while (is(b[pos], kNameChar)) ++pos;
  setWindowData(start, pos);
  return pos;
}

int64_t MarkupTokenizer::skipWhitespaceBehindName(int64_t pos) {
  const char* b = reader_.data();
  pos = runUntil(b, pos, kSpaceStop);
  if (b[pos] != '\r' && b[pos] != '\n') return pos;
  keepDataInBuffer();
  return skipWhitespace(pos);
}

int64_t MarkupTokenizer::parseTag(int64_t pos) {
  ++pos;  // "<"
  int64_t nameStart = pos;
  pos = parseTagName(pos);
  if (pos == nameStart) {
    kind_ = xmlText;
    rawData_.assign("<");
    return pos;
  }
  pos = skipWhitespaceBehindName(pos);
  const char* b = reader_.data();
  if (is(b[pos], kNameStart)) {
    kind_ = xmlTagOpen;
    phase_ = TokenizerPhase::InTag;
    savedTag_ = rawData();
    savedTagEmpty_ = false;
    return pos;
  }
  kind_ = xmlStartTag;
  if (b[pos] == '/') {
    if (pos == reader_.sentinel()) keepDataInBuffer();
    pos = reader_.handleRefillChar(pos);
    b = reader_.data();
    if (b[pos] == '>') {
      ++pos;
      phase_ = TokenizerPhase::SelfClosed;
      savedTag_.clear();
      savedTagEmpty_ = true;
      return pos;
    }
  }
  if (b[pos] == '>') {
    ++pos;
  } else {
    markError(errGtExpected);
  }
  return pos;
}

int64_t MarkupTokenizer::parseEndTag(int64_t pos) {
  pos = reader_.handleRefillChar(pos + 1);  // the "/" behind "<"
  pos = parseTagName(pos);
  pos = skipWhitespaceBehindName(pos);
  if (reader_.data()[pos] == '>') {
    ++pos;
  } else {
    markError(errGtExpected);
  }
  kind_ = xmlEndTag;
  return pos;
}

int64_t MarkupTokenizer::parseAttribute(int64_t pos) {
  kind_ = xmlAttr;
  rawData_.clear();
  rawData2_.clear();
  reader_.unpin();
  int64_t nameStart = pos;
  pos = parseName(pos, rawData_);
  if (pos == nameStart) {
    errorKind_ = errGtExpected;  // a tag that cannot go on, rather than a missing name
    return pos;
  }
  // Absolute positions: the whitespace may run over a refill, after which window
  // indices before and after cannot be compared.
  int64_t beforeSpace = reader_.absolutePos(pos);
  pos = skipWhitespace(pos);
  const char* b = reader_.data();
  if (b[pos] != '=') {
    if ((options_ & optBareAttributes) != 0 &&
        (b[pos] == '>' || reader_.absolutePos(pos) != beforeSpace)) {
      return pos;
    }
    markError(errEqualsExpected);
    return pos;
  }
  pos = skipWhitespace(pos + 1);
  b = reader_.data();
  char c = b[pos];
  if (c == '"' || c == '\'') {
    pos = parseQuotedValue(pos);
  } else if ((options_ & optUnquotedValues) != 0) {
    pos = parseUnquotedValue(pos);
  } else {
    markError(errQuoteExpected);
    for (;;) {
      b = reader_.data();
      c = b[pos];
      if (c == '>' || static_cast<uint8_t>(c) <= 32) break;
      if (c == '/') {
        pos = reader_.handleRefillChar(pos);
      } else {
        ++pos;
      }
      rawData2_.push_back(c);
    }
  }
  return skipWhitespace(pos);
}

// Values are read like text runs: as long as the value lies in the window and every byte
// reads as written (a space with no other whitespace next to it, a "/" or the other quote
// before the sentinel), it is a view of the window. The first byte that is rewritten or
// may refill hands over to the buffered reading, which goes on from there as before.
int64_t MarkupTokenizer::parseQuotedValue(int64_t pos) {
  const char* b = reader_.data();
  const char quote = b[pos];
  ++pos;
  const int64_t start = pos;
  for (;;) {
    pos = quotedRunUntil(b, pos);
    const char c = b[pos];
    if (c == quote) {
      setWindowValue(start, pos);
      return pos + 1;
    }
    // A space reads as written when something other than whitespace, the closing quote
    // or the end follows; it is no refill character, so that byte is still in the window.
    const char behind = b[pos + 1];
    const bool plainSpace = c == ' ' && !is(behind, kWhite) && behind != quote && behind != '\0';
    if (plainSpace || ((c == '"' || c == '\'') && c != quote) ||
        (c == '/' && pos != reader_.sentinel())) {
      ++pos;
      continue;
    }
    break;
  }
  appendRun(rawData2_, b, start, pos);
  return parseQuotedValueBuffered(pos, quote);
}

int64_t MarkupTokenizer::parseQuotedValueBuffered(int64_t pos, char quote) {
  // Runs of whitespace become one space, written only when something follows them.
  bool pendingSpace = false;
  for (;;) {
    const char* b = reader_.data();
    if (pendingSpace && !is(b[pos], kQuotedStop)) {
      rawData2_.push_back(' ');
      pendingSpace = false;
    }
    int64_t start = pos;
    pos = quotedRunUntil(b, pos);
    appendRun(rawData2_, b, start, pos);
    char c = b[pos];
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
        if (c == quote) return pos + 1;
        if (pendingSpace) {
          rawData2_.push_back(' ');
          pendingSpace = false;
        }
        if (c == '&') {
          pos = parseEntity(pos, rawData2_, true);
          kind_ = xmlAttr;
        } else if (c == '/') {
          pos = reader_.handleRefillChar(pos);
          rawData2_.push_back('/');
        } else {
          rawData2_.push_back(c);  // the other quote
          ++pos;
        }
        break;
    }
  }
}

// The same two steps as for quoted values; "/" and CR are value characters here.
int64_t MarkupTokenizer::parseUnquotedValue(int64_t pos) {
  const char* b = reader_.data();
  const int64_t start = pos;
  for (;;) {
    pos = runUntil(b, pos, kUnquotedStop);
    const char c = b[pos];
    if ((c == '/' || c == '\r') && pos != reader_.sentinel()) {
      ++pos;
      continue;
    }
    if (c == '&' || c == '/' || c == '\r') break;
    setWindowValue(start, pos);
    if (pos == start) markError(errAttrValueExpected);
    return pos;
  }
  appendRun(rawData2_, b, start, pos);
  // Something was read before the hand-over unless the value starts with a rewritten byte;
  // either way the buffered reading consumes at least that byte.
  return parseUnquotedValueBuffered(pos);
}

int64_t MarkupTokenizer::parseUnquotedValueBuffered(int64_t pos) {
  for (;;) {
    const char* b = reader_.data();
    int64_t runStart = pos;
    pos = runUntil(b, pos, kUnquotedStop);
    appendRun(rawData2_, b, runStart, pos);
    char c = b[pos];
    if (c == '&') {
      pos = parseEntity(pos, rawData2_, true);
      kind_ = xmlAttr;
    } else if (c == '/') {
      pos = reader_.handleRefillChar(pos);
      rawData2_.push_back('/');
    } else if (c == '\r') {
      // A CR is a value character here, but it may be the sentinel: step over it with
      // the refill step, which neither counts a line nor skips a following LF.
      rawData2_.push_back('\r');
      pos = reader_.fillBaseLexer(pos);
    } else {
      return pos;
    }
  }
}

int64_t MarkupTokenizer::readUntilTerminator(int64_t pos, uint16_t stop,
                                             std::string_view terminator, std::string* out,
                                             MarkupErrorKind unterminated) {
  for (;;) {
    const char* b = reader_.data();
    int64_t start = pos;
    pos = runUntil(b, pos, stop);
    if (out != nullptr) appendRun(*out, b, start, pos);
    const char c = b[pos];
    if (c == terminator[0]) {
      // The terminator's other bytes are no refill characters, so the comparison stops
      // at the sentinel at the latest.
      size_t matched = 1;
      while (matched < terminator.size() &&
             b[pos + static_cast<int64_t>(matched)] == terminator[matched]) {
        ++matched;
      }
      if (matched == terminator.size()) return pos + static_cast<int64_t>(matched);
      if (out != nullptr) out->push_back(c);
      ++pos;
    } else if (c == '\r' || c == '\n') {
      pos = c == '\r' ? reader_.handleCR(pos) : reader_.handleLF(pos);
      if (out != nullptr) out->push_back('\n');
    } else if (c == '/') {
      pos = reader_.handleRefillChar(pos);
      if (out != nullptr) out->push_back('/');
    } else {
      markError(unterminated);
      return pos;
    }
  }
}

int64_t MarkupTokenizer::parseComment(int64_t pos) {
  kind_ = xmlCommentText;
  std::string* out = (options_ & optCommentEvents) != 0 ? &rawData_ : nullptr;
  return readUntilTerminator(pos + 4, kCommentStop, "-->", out, errCommentEndExpected);  // "<!--"
}

int64_t MarkupTokenizer::parseCDATA(int64_t pos) {
  kind_ = xmlCDataText;
  return readUntilTerminator(pos + 9, kCDataStop, "]]>", &rawData_,
                             errCDataEndExpected);  // behind "<![CDATA["
}

int64_t MarkupTokenizer::parsePI(int64_t pos) {
  pos = parseName(pos + 2, rawData_);  // behind "<?"
  rawData2_.clear();
  reader_.unpin();
  kind_ = xmlInstruction;
  return readUntilTerminator(pos, kPIStop, "?>", &rawData2_, errPiEndExpected);
}

int64_t MarkupTokenizer::parseSpecial(int64_t pos) {
  pos += 2;  // "<!"
  kind_ = xmlMarkupDecl;
  int64_t nesting = 0;
  for (;;) {
    const char* b = reader_.data();
    int64_t start = pos;
    pos = runUntil(b, pos, kDeclStop);
    appendRun(rawData_, b, start, pos);
    switch (b[pos]) {
      case '<':
        ++nesting;
        rawData_.push_back('<');
        ++pos;
        break;
      case '>':
        if (nesting <= 0) return pos + 1;
        --nesting;
        rawData_.push_back('>');
        ++pos;
        break;
      case '\r':
      case '\n':
        pos = takeLineEnd(pos, rawData_);
        break;
      case '/':
        pos = reader_.handleRefillChar(pos);
        rawData_.push_back('/');
        break;
      default:
        markError(errGtExpected);
        return pos;
    }
  }
}

}  // namespace pagelinks
