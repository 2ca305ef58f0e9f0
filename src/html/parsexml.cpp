/*
 * Turns the reader's characters into a stream of markup events, one for each call of next(), once
 * open() has set the input. next() chooses by phase: in content, getTok() filters what rawGetTok()
 * reads, and inside a tag the next attribute or the tag's end is read directly. The scanners take
 * a window position and return the one reached, which becomes the cursor. Carriage returns, line
 * feeds and slashes must be passed through reader handlers that may refill the window, so
 * pointers, indices and views taken before such a call may no longer hold. An error changes the
 * phase, so the current event is still delivered and the error follows it.
 */
#include "html/parsexml.h"

#include "base/error.h"
#include "base/trace.h"
#include "html/markupclasses.h"

namespace pagelinks {

using namespace markup;

// The order must follow MarkupErrorKind, since errorMsg() indexes without a lookup:
// errPiEndExpected is 4 and picks "'?>' expected".
const std::string_view errorMessages[10] = {
    "no error",       "']]>' expected",
    "name expected",  "';' expected",
    "'?>' expected",  "'>' expected",
    "'=' expected",   "'\"' or \"'\" expected",
    "'-->' expected", "attribute value expected",
};

namespace {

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
  // getTok() takes this as the event before the first one; a kind left from an earlier input, such
  // as xmlText, would make leading whitespace be reported.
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
  // The fixed punctuation takes 12 bytes, which leaves 28 for the two numbers; longer ones merely
  // make the string grow.
  out.reserve(sourceName_.size() + msg.size() + 40);
  out.append(sourceName_);
  out.append("(");
  // Line and column are those of the cursor now. Delivering xmlError moves nothing, so they point
  // behind the event that recorded the error.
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
      // Set before getTok(), which may itself move the phase to InTag, SelfClosed or ErrorPending;
      // setting it afterwards would lose that.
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
      // parseTag() and parseAttribute() leave the cursor behind any whitespace, so this byte alone
      // tells a tag end from another attribute.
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
          // The end tag becomes an event of its own: <a b="c"/> gives xmlTagOpen, xmlAttr,
          // xmlTagClose and then xmlEndTag.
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
      // After attributes the buffer holds the last attribute's name, so the tag's name is
      // restored. For <br/> nothing was read since the start tag, and rawData() still gives "br".
      if (!savedTagEmpty_) {
        rawData_ = savedTag_;
        dataInWindow_ = false;
      }
      break;
    case TokenizerPhase::ErrorPending:
      kind_ = xmlError;
      // Reading resumes in content even when the error arose inside a tag, so the rest of that tag
      // is read as content.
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
    // Taken on each round, so a skipped comment counts too: without options, the space in
    // "a<!--x--> b" is still reported, while one directly behind a start tag is dropped.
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
  // A placeholder that each branch has to replace, as the assertion at the end checks. The second
  // text is left alone here because an attribute's value outlives later events.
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
        // "[CDATA[" is tried first, then "--"; anything else is a declaration, so <!DOCTYPE html>
        // arrives as "DOCTYPE html".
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
      // The cursor stays on the NUL, so further calls deliver the end marker again.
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
  // On failure the position comes back unchanged, which is how parseAttribute() notices a missing
  // name.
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
    // A "<" without a name behind it is plain text: "1 < 2" gives "<" as text, then the recorded
    // error, then the rest as content.
    kind_ = xmlText;
    rawData_.assign("<");
    return pos;
  }
  pos = skipWhitespaceBehindName(pos);
  const char* b = reader_.data();
  if (is(b[pos], kNameStart)) {
    kind_ = xmlTagOpen;
    phase_ = TokenizerPhase::InTag;
    // A copy, because attributes overwrite the buffer and refills move the window before a closing
    // "/>" is reached.
    savedTag_ = rawData();
    savedTagEmpty_ = false;
    return pos;
  }
  kind_ = xmlStartTag;
  if (b[pos] == '/') {
    // A slash at the sentinel makes the handler refill, which would invalidate the name's view;
    // elsewhere the view can stay.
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
    // Also reached by a slash without ">" behind it: <a/b> gives the start tag "a", an error, and
    // then "b>" as content.
    markError(errGtExpected);
  }
  return pos;
}

int64_t MarkupTokenizer::parseEndTag(int64_t pos) {
  pos = reader_.handleRefillChar(pos + 1);  // the "/" behind "<"
  // A missing name does not stop the end tag: </> gives xmlEndTag with an empty name, then the
  // error. A later markError() replaces the kind recorded here.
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
  // Without this, rawData2() would go on showing the previous attribute's value for an attribute
  // that has none.
  reader_.unpin();
  int64_t nameStart = pos;
  pos = parseName(pos, rawData_);
  if (pos == nameStart) {
    // parseName() has already switched the phase to ErrorPending, so replacing the kind is enough.
    errorKind_ = errGtExpected;  // a tag that cannot go on, rather than a missing name
    return pos;
  }
  // Absolute positions: the whitespace may run over a refill, after which window
  // indices before and after cannot be compared.
  int64_t beforeSpace = reader_.absolutePos(pos);
  pos = skipWhitespace(pos);
  const char* b = reader_.data();
  if (b[pos] != '=') {
    // A bare name needs ">" or whitespace behind it. In <input disabled value="1"> at offset 0,
    // the name ends at 15 and the next one starts at 16, so the difference shows the space.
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
    // The unquoted bytes are kept as the value: <a b=1 c="2"> delivers b with "1", then the error,
    // and c="2"> is read as content.
    markError(errQuoteExpected);
    for (;;) {
      b = reader_.data();
      c = b[pos];
      // The unsigned comparison keeps bytes from 0x80 up in the value; the NUL at the end of input
      // and line ends stop the loop.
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

int64_t MarkupTokenizer::readUntilTerminator(int64_t pos, uint16_t stop,
                                             std::string_view terminator, std::string* out,
                                             MarkupErrorKind unterminated) {
  for (;;) {
    const char* b = reader_.data();
    int64_t start = pos;
    pos = runUntil(b, pos, stop);
    // The run is copied before any handler call, while b and start still describe the same window.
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
      // A failed match gives up one byte, not all those compared, so overlapping starts are found:
      // "a--->" closes a comment whose text is "a-".
      if (out != nullptr) out->push_back(c);
      ++pos;
    } else if (c == '\r' || c == '\n') {
      pos = c == '\r' ? reader_.handleCR(pos) : reader_.handleLF(pos);
      if (out != nullptr) out->push_back('\n');
    } else if (c == '/') {
      pos = reader_.handleRefillChar(pos);
      if (out != nullptr) out->push_back('/');
    } else {
      // What was read so far stays in out and is delivered before the error.
      markError(unterminated);
      return pos;
    }
  }
}

int64_t MarkupTokenizer::parseComment(int64_t pos) {
  kind_ = xmlCommentText;
  // With no buffer the text is not copied, but its line ends and slashes still go through the
  // reader's handlers.
  std::string* out = (options_ & optCommentEvents) != 0 ? &rawData_ : nullptr;
  return readUntilTerminator(pos + 4, kCommentStop, "-->", out, errCommentEndExpected);  // "<!--"
}

int64_t MarkupTokenizer::parseCDATA(int64_t pos) {
  kind_ = xmlCDataText;
  return readUntilTerminator(pos + 9, kCDataStop, "]]>", &rawData_,
                             errCDataEndExpected);  // behind "<![CDATA["
}

int64_t MarkupTokenizer::parsePI(int64_t pos) {
  // Whitespace behind the target is kept: <?xml version="1.0"?> gives "xml" and a second text that
  // starts with a space. If the name is missing, the error is recorded and reading goes on to
  // "?>".
  pos = parseName(pos + 2, rawData_);  // behind "<?"
  rawData2_.clear();
  reader_.unpin();
  kind_ = xmlInstruction;
  return readUntilTerminator(pos, kPIStop, "?>", &rawData2_, errPiEndExpected);
}

int64_t MarkupTokenizer::parseSpecial(int64_t pos) {
  pos += 2;  // "<!"
  kind_ = xmlMarkupDecl;
  // Counts inner "<" still open, so an internal subset does not end the declaration early: in
  // <!DOCTYPE a [<!ELEMENT b ANY>]> the first ">" takes it from 1 to 0 and is kept as text, and
  // the second ends the event.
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
