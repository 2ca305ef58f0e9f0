// MarkupTokenizer: a lenient, XML-style pull tokenizer over the character reader.
//
// It never stops on bad input: it records an error kind, delivers what it has read, and
// delivers an xmlError event at the next call of next(). It decodes the five predefined
// references and numeric references itself; other named references become xmlNamedRef
// events for the caller to decode. CR, LF and CR LF become one LF in every text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/trace.h"
#include "html/lexbase.h"

namespace pagelinks {

enum MarkupEvent : uint8_t {
  xmlError = 0,        // an error recorded while reading the previous event
  xmlEndOfInput = 1,   // the end marker
  xmlText = 2,         // character data, or a decoded character reference
  xmlSpace = 3,        // spaces, tabs and line ends (line ends as LF)
  xmlCommentText = 4,  // a comment's text
  xmlInstruction = 5,  // processing instruction: target in rawData, the rest in rawData2
  xmlStartTag = 6,     // a start tag without attributes
  xmlEndTag = 7,       // an end tag, or the end of a tag closed by "/>"
  xmlTagOpen = 8,      // the name of a start tag whose attributes follow
  xmlAttr = 9,         // one attribute: name in rawData, value in rawData2
  xmlTagClose = 10,    // the ">" or "/>" ending a tag with attributes
  xmlCDataText = 11,   // a CDATA section's content
  xmlNamedRef = 12,    // a named reference other than the predefined five, bare name
  xmlMarkupDecl = 13,  // the text between "<!" and ">"
};

enum class TokenizerPhase : uint8_t { Starting, Content, InTag, SelfClosed, ErrorPending };

enum MarkupOption : uint8_t {
  optSpaceEvents = 1,     // report runs of whitespace
  optCommentEvents = 2,   // report comments
  optUnquotedValues = 4,  // accept attribute values without quotes
  optBareAttributes = 8,  // accept attributes without a value
};

enum MarkupErrorKind : uint8_t {
  errNone = 0,
  errCDataEndExpected = 1,
  errNameExpected = 2,
  errSemicolonExpected = 3,
  errPiEndExpected = 4,
  errGtExpected = 5,
  errEqualsExpected = 6,
  errQuoteExpected = 7,
  errCommentEndExpected = 8,
  errAttrValueExpected = 9,
};

// The message of each error kind, indexed by kind.
extern const std::string_view errorMessages[10];

class MarkupTokenizer {
 public:
  static constexpr int64_t kWindowSize = 8192;

  // windowSize is the reader's initial window; the HTML reader uses kWindowSize. Events
  // do not depend on it (only error columns may), which tests use to put the window's
  // edge everywhere.
  void open(std::shared_ptr<InputStream> input, std::string sourceName, uint8_t options,
            int64_t windowSize = kWindowSize, CallSite site = {});
  void close();

  // Moves to the next event.
  void next();

  MarkupEvent kind() const { return kind_; }
  // The event's text; valid until the next call of next(). A text or space run that lies
  // whole in the reader's window, with no CR to fold, and a tag's name are views of the
  // window rather than copies, so a caller that stores them copies them only once.
  std::string_view rawData() const { return dataInWindow_ ? windowData_ : rawData_; }
  bool rawDataInWindow() const { return dataInWindow_; }
  // An attribute value that lies whole in the window and reads as written is a view of
  // it too. It stays the second text over the events that follow, across refills: the
  // reader copies it into the buffer before a refill moves it.
  std::string_view rawData2() const {
    return reader_.pinned() ? windowData2_ : std::string_view(rawData2_);
  }
  // The texts, for a caller that takes them over; the tokenizer reuses the buffers. The
  // first is empty when rawData() is a view of the window.
  std::string& rawDataBuffer() { return rawData_; }
  std::string& rawData2Buffer() {
    keepValueInBuffer();
    return rawData2_;
  }

  // "name(line, column) Error: message" for the current xmlError event.
  std::string errorMsg() const;
  // The same with the caller's message.
  std::string errorMsg(std::string_view msg) const;

  int64_t getLine() const { return reader_.lineNo; }
  int64_t getColumn() const { return reader_.getColNumber(reader_.cursor); }
  // The input offset behind the current event; unlike the reader's window index it
  // changes whenever input was consumed, also across a refill.
  int64_t inputPosition() const { return reader_.absolutePos(reader_.cursor); }
  TokenizerPhase phase() const { return phase_; }
  MarkupErrorKind errorKind() const { return errorKind_; }
  const CharReader& reader() const { return reader_; }

 private:
  void getTok();
  void rawGetTok();
  void markError(MarkupErrorKind k) {
    errorKind_ = k;
    phase_ = TokenizerPhase::ErrorPending;
  }

  // Scanners take the position to start at and return the position reached; the
  // window pointer is reloaded after every handler call.
  int64_t parseName(int64_t pos, std::string& out);
  int64_t skipWhitespace(int64_t pos);
  int64_t parseWhitespace(int64_t pos);
  int64_t parseCharData(int64_t pos);
  // The scanners of the texts that may stay views of the window, each written once over
  // the two ways of reading a text (see markuptext.cpp); text is the way the text read so
  // far is held.
  template <class Text>
  int64_t scanWhitespace(int64_t pos, Text text);
  template <class Text>
  int64_t scanCharData(int64_t pos, Text text);
  template <class Text>
  int64_t scanQuotedValue(int64_t pos, char quote, Text text);
  template <class Text>
  int64_t scanUnquotedValue(int64_t pos, Text text);
  // Reads a tag's name, which lies whole in the window (no refill character is a name
  // character), as a view of it.
  int64_t parseTagName(int64_t pos);
  // Skips the whitespace behind a tag's name; the name goes into the buffer first when
  // the whitespace holds a line end, whose handling may refill the window.
  int64_t skipWhitespaceBehindName(int64_t pos);
  // Copies a view of the window into the buffer, before a handler call that may refill.
  void keepDataInBuffer() {
    if (!dataInWindow_) return;
    rawData_.assign(windowData_);
    dataInWindow_ = false;
  }
  // Makes rawData() the window's bytes from .. to.
  void setWindowData(int64_t from, int64_t to) {
    windowData_ = std::string_view(reader_.data() + from, static_cast<size_t>(to - from));
    dataInWindow_ = true;
  }
  // Makes the value the window's bytes from .. to, until the next value or refill.
  void setWindowValue(int64_t from, int64_t to) {
    windowData2_ = std::string_view(reader_.data() + from, static_cast<size_t>(to - from));
    reader_.pin(from, to, &rawData2_);
  }
  void keepValueInBuffer() {
    if (!reader_.pinned()) return;
    rawData2_.assign(windowData2_);
    reader_.unpin();
  }
  int64_t parseEntity(int64_t pos, std::string& out, bool inValue);
  int64_t parseTag(int64_t pos);
  int64_t parseEndTag(int64_t pos);
  int64_t parseAttribute(int64_t pos);
  int64_t parseQuotedValue(int64_t pos);
  int64_t parseUnquotedValue(int64_t pos);
  // Reads to the end of a comment, CDATA section or instruction: up to and over
  // terminator, whose first byte is in the stop class; line ends become LF. What comes
  // before it is appended to out unless out is null. At the end of input, records
  // unterminated.
  int64_t readUntilTerminator(int64_t pos, uint16_t stop, std::string_view terminator,
                              std::string* out, MarkupErrorKind unterminated);
  int64_t parseComment(int64_t pos);
  int64_t parseCDATA(int64_t pos);
  int64_t parsePI(int64_t pos);
  int64_t parseSpecial(int64_t pos);
  // Appends one LF for the line end at pos and returns the position behind it.
  int64_t takeLineEnd(int64_t pos, std::string& out);

  CharReader reader_;
  std::string rawData_;
  std::string rawData2_;
  std::string_view windowData_;
  std::string_view windowData2_;  // the value while the reader holds its pin
  bool dataInWindow_ = false;
  std::string savedTag_;
  MarkupEvent kind_ = xmlError;
  MarkupErrorKind errorKind_ = errNone;
  TokenizerPhase phase_ = TokenizerPhase::Starting;
  bool savedTagEmpty_ = true;
  std::string sourceName_;
  uint8_t options_ = 0;
};

}  // namespace pagelinks
