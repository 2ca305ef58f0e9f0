#include "html/parsexml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "html/notation.h"

namespace pagelinks {
namespace {

using testing::tokenize;
using Events = std::vector<std::string>;

struct EventCase {
  std::string input;
  Events events;
};

// Each case is also read through tiny windows, which puts a refill at nearly every
// refill character: the events must not change.
void expectEvents(const std::vector<EventCase>& cases) {
  for (const EventCase& c : cases) {
    EXPECT_EQ(tokenize(c.input), c.events) << "input: " << c.input;
    for (int64_t window : {1, 2, 3, 7, 16}) {
      EXPECT_EQ(tokenize(c.input, window), c.events) << "window " << window << ": " << c.input;
    }
  }
}

TEST(MarkupTokenizer, Tags) {
  expectEvents({
      {"<br/>", {"start:br", "end:br"}},
      {"<br />", {"start:br", "end:br"}},
      {"<p>x</p >", {"start:p", "text:x", "end:p"}},
      {"<img src=x />", {"open:img", "attr:src=x", "close", "end:img"}},
      {"<img src=x/>", {"open:img", "attr:src=x/", "close"}},
      {"<a href = 'x y'  b>", {"open:a", "attr:href=x y", "attr:b=", "close"}},
      {"<a v=\"  a \n b  \">", {"open:a", "attr:v= a b", "close"}},
      {"<a v='say \"hi\"' w=\"it's\">", {"open:a", "attr:v=say \"hi\"", "attr:w=it's", "close"}},
      {"<A HREF=X>", {"open:A", "attr:HREF=X", "close"}},
      {"<a x=>t", {"open:a", "attr:x=", "error:attribute value expected", "text:>t"}},
      {"<a 'x'>", {"start:a", "error:'>' expected", "text:'x'>"}},
      {"<a b 'c'>", {"open:a", "attr:b=", "attr:=", "error:'>' expected", "text:'c'>"}},
      {"<input disabled/>", {"open:input", "attr:disabled=", "error:'=' expected", "text:/>"}},
      {"<input disabled>", {"open:input", "attr:disabled=", "close"}},
      {"<a b=c/d e=f>", {"open:a", "attr:b=c/d", "attr:e=f", "close"}},
      {"<a b='c'/x>", {"open:a", "attr:b=c", "attr:b=c", "error:'>' expected", "text:x>"}},
      {"<a b='c'/>t", {"open:a", "attr:b=c", "close", "end:a", "text:t"}},
      {"<3", {"text:<", "error:name expected", "text:3"}},
      {"</>", {"end:", "error:name expected"}},
      {"</a b>", {"end:a", "error:'>' expected", "text:b>"}},
      {"<a b=\"x", {"open:a", "attr:b=x", "error:'\"' or \"'\" expected"}},
      {"<a b=`x`>", {"open:a", "attr:b=", "error:attribute value expected", "text:`x`>"}},
      {"<a b=x\r\nc=d>", {"open:a", "attr:b=x\r", "attr:c=d", "close"}},
  });
}

TEST(MarkupTokenizer, TextSpaceAndReferences) {
  std::string nul(1, '\0');
  expectEvents({
      {" a b", {"space: ", "text:a b"}},
      {"a \t\r\n b", {"text:a \t\n b"}},
      {"x &nbsp; y", {"text:x ", "ref:nbsp", "space: ", "text:y"}},
      {"&#65;&#x42;&#x43", {"text:A", "text:B", "text:C"}},
      {"a&amp;b", {"text:a", "text:&", "text:b"}},
      {"&lt;&gt;&apos;&quot;", {"text:<", "text:>", "text:'", "text:\""}},
      {"&unknown", {"text:&unknown"}},
      {"&copy=2", {"text:&copy", "text:=2"}},
      {"&;", {"text:&", "error:name expected"}},
      {"& x", {"text:&", "error:';' expected", "space: ", "text:x"}},
      {"&#;&#x;", {"text:" + nul, "text:" + nul}},
      {"&#X41;", {"text:" + nul, "text:X41;"}},
      {"&#x10FFFF;", {"text:\xF4\x8F\xBF\xBF"}},
      {"&#2147483647;", {"text:\xFD\xBF\xBF\xBF\xBF\xBF"}},
      // Beyond what a code point can encode: nothing, never a wrapped character.
      {"&#2147483648;", {"text:"}},
      {"&#x100000041;", {"text:"}},
      {"&#99999999999999999999999999965;", {"text:"}},
      {"&#x10000000000000000000000000041;", {"text:"}},
      {"a < b", {"text:a ", "text:<", "error:name expected", "space: ", "text:b"}},
      {"a" + nul + "b<p>", {"text:a"}},
  });
}

TEST(MarkupTokenizer, ReferencesInsideValues) {
  expectEvents({
      {"<a t=\"&lt;&#65;&eacute;&bogus;&copy=2\">",
       {"open:a", "attr:t=<A\xC3\xA9&bogus;&copy=2", "close"}},
      {"<a t=x&amp;y&nbsp;z>", {"open:a", "attr:t=x&y\xC2\xA0z", "close"}},
      {"<a t=' a &amp; b '>", {"open:a", "attr:t= a & b", "close"}},
      // A bare "&" records a missing name as in content, and that error ends the tag: the
      // rest of it is read as content.
      {"<a t=\"Q & A\" h=x>", {"open:a", "attr:t=Q & A", "error:';' expected", "text:h=x>"}},
  });
}

TEST(MarkupTokenizer, CommentsCDataInstructionsDeclarations) {
  expectEvents({
      {"<!---->", {"comment:"}},
      {"<!-- a -- b - -->", {"comment: a -- b - "}},
      {"<!--a\r\nb/c\rd-->", {"comment:a\nb/c\nd"}},
      {"<!-- x", {"comment: x", "error:'-->' expected"}},
      {"<![CDATA[a]b]]c]]>d", {"cdata:a]b]]c", "text:d"}},
      {"<![CDATA[a\r\nb", {"cdata:a\nb", "error:']]>' expected"}},
      {"<![CDATA x>", {"decl:[CDATA x"}},
      {"<?xml version='1.0'?><a>", {"start:a"}},
      {"x<?xml version='1.0'?>", {"text:x", "pi:xml| version='1.0'"}},
      {"<?php a?b ?>", {"pi:php| a?b "}},
      {"<?pi x", {"pi:pi| x", "error:'?>' expected"}},
      {"<? x?>", {"pi:| x", "error:name expected"}},
      {"<!DOCTYPE html>", {"decl:DOCTYPE html"}},
      {"<!x <y> z>", {"decl:x <y> z"}},
      {"<!x/y\r\nz>", {"decl:x/y\nz"}},
      {"<!x", {"decl:x", "error:'>' expected"}},
  });
}

TEST(MarkupTokenizer, CrLfIsOneLineFeedInEveryText) {
  expectEvents({
      {"a\r\nb\rc\nd", {"text:a\nb\nc\nd"}},
      {"\r\n\r\n", {"space:\n\n"}},
      {"<a v='x\r\ny'>", {"open:a", "attr:v=x y", "close"}},
  });
}

TEST(MarkupTokenizer, ErrorMessageNamesSourceLineAndColumn) {
  MarkupTokenizer x;
  x.open(newStringStream("a < b"), "unknown_html_doc", 15);
  std::vector<std::string> messages;
  for (x.next(); x.kind() != xmlEndOfInput; x.next()) {
    if (x.kind() == xmlError) messages.push_back(x.errorMsg());
  }
  EXPECT_EQ(messages, std::vector<std::string>{"unknown_html_doc(1, 3) Error: name expected"});

  MarkupTokenizer y;
  y.open(newStringStream("<p>\n\n  <a 'x'>"), "page", 15);
  for (y.next(); y.kind() != xmlError; y.next()) {
  }
  EXPECT_EQ(y.errorMsg(), "page(3, 5) Error: '>' expected");
  EXPECT_EQ(y.errorMsg("mine"), "page(3, 5) Error: mine");
}

// A refill at a "/" leaves the line start where it was in the old window, so the column
// is the distance to that stale index; a line end read after the refill starts afresh.
TEST(MarkupTokenizer, ErrorColumnAcrossARefill) {
  struct Case {
    const char* page;
    int64_t window;
    const char* message;
  } cases[] = {
      {"abcdef/<3", 8192, "p(1, 8) Error: name expected"},
      {"abcdef/<3", 8, "p(1, 1) Error: name expected"},    // |1 - 0|
      {"x\nabcd/<3", 8, "p(2, 1) Error: name expected"},   // |1 - 2|
      {"ab\r\ncd/<3", 8, "p(2, 3) Error: name expected"},  // |1 - 4|
      {"abc/ef\r\n<3", 8, "p(2, 1) Error: name expected"},
  };
  for (const Case& c : cases) {
    MarkupTokenizer x;
    x.open(newStringStream(c.page), "p", 15, c.window);
    std::vector<std::string> messages;
    for (x.next(); x.kind() != xmlEndOfInput; x.next()) {
      if (x.kind() == xmlError) messages.push_back(x.errorMsg());
    }
    EXPECT_EQ(messages, std::vector<std::string>{c.message}) << c.page << ", window " << c.window;
  }
}

TEST(MarkupTokenizer, ErrorMessageOfAnotherEventIsAFailedCheck) {
  MarkupTokenizer x;
  x.open(newStringStream("x"), "p", 15);
  x.next();
  EXPECT_THROW(x.errorMsg(), AssertionError);
}

TEST(MarkupTokenizer, EndOfInputRepeats) {
  MarkupTokenizer x;
  x.open(newStringStream(""), "p", 15);
  for (int i = 0; i < 3; ++i) {
    x.next();
    EXPECT_EQ(x.kind(), xmlEndOfInput);
    EXPECT_EQ(x.rawData(), "");
  }
}

TEST(MarkupTokenizer, OptionsOff) {
  MarkupTokenizer x;
  x.open(newStringStream("<a b c=d>x <!--c--> y</a> <p e>"), "p", 0);
  Events got;
  for (x.next(); x.kind() != xmlEndOfInput; x.next()) got.push_back(testing::eventText(x));
  // Without space events a space is kept only after text; without comment events
  // comments vanish; bare and unquoted attributes are errors.
  EXPECT_EQ(got, (Events{"open:a", "attr:b=", "error:'=' expected", "text:c=d>x ", "space: ",
                         "text:y", "end:a", "open:p", "attr:e=", "error:'=' expected", "text:>"}));
}

// Texts are scanned in blocks; a stop byte at any offset of a block ends the run there,
// and no other byte does.
TEST(MarkupTokenizer, StopBytesAtEveryBlockOffset) {
  std::string plain;
  for (int c = 1; c < 256; ++c) {
    if (std::string_view("<&/\r\n").find(static_cast<char>(c)) == std::string_view::npos) {
      plain.push_back(static_cast<char>(c));
    }
  }
  EXPECT_EQ(tokenize("x" + plain), Events{"text:x" + plain});
  for (size_t offset = 0; offset < 40; ++offset) {
    std::string run(offset, 'a');
    Events text = tokenize(run + "<b>");
    EXPECT_EQ(text.back(), "start:b") << offset;
    EXPECT_EQ(text.size(), offset == 0 ? 1u : 2u) << offset;
    EXPECT_EQ(tokenize("<a v='" + run + "&amp;" + run + " " + run + "/'>"),
              (Events{"open:a", "attr:v=" + run + "&" + run + " " + run + "/", "close"}))
        << offset;
  }
}

// Texts that cross the 8192-byte window.
TEST(MarkupTokenizer, WindowBoundaries) {
  std::string longRun(20000, 'a');
  EXPECT_EQ(tokenize(longRun), Events{"text:" + longRun});

  // A CR LF whose CR is the last byte of the first window.
  std::string split = std::string(8191, 'a') + "\r\nb";
  MarkupTokenizer x;
  x.open(newStringStream(split), "p", 15);
  x.next();
  EXPECT_EQ(x.rawData(), std::string(8191, 'a') + "\nb");
  EXPECT_EQ(x.getLine(), 2);
  EXPECT_EQ(x.getColumn(), 1);

  // A quoted value and a comment whose whitespace and "/" sit at the window's edge.
  for (int64_t shift = 0; shift < 6; ++shift) {
    std::string pad(static_cast<size_t>(8185 - shift), 'p');
    std::string page = pad + "<a v='x\r\n y/z'><!--q/\r\nr-->";
    Events want{"text:" + pad, "open:a", "attr:v=x y/z", "close", "comment:q/\nr"};
    EXPECT_EQ(tokenize(page), want) << "shift " << shift;
  }
}

// What an event holds, whether it is a view of the window, and the line behind it.
struct ReadEvent {
  std::string text;
  bool inWindow;
  int64_t line;
};

std::vector<ReadEvent> readEvents(std::string_view input, int64_t window) {
  MarkupTokenizer x;
  x.open(newStringStream(std::string(input)), "p", 15, window);
  std::vector<ReadEvent> out;
  for (int guard = 0; guard < 100000; ++guard) {
    x.next();
    if (x.kind() == xmlEndOfInput) break;
    out.push_back({testing::eventText(x), x.rawDataInWindow(), x.getLine()});
  }
  return out;
}

// Runs and tag names that lie whole in the window are views of it; the others go through
// the buffer.
// Either way the event's bytes, and the line count behind it, are those of the buffered
// reading, which a window of one byte forces for every run that holds a refill character.
TEST(MarkupTokenizer, TextViewsOfTheWindow) {
  struct Row {
    std::string input;
    Events events;
    std::vector<bool> inWindow;
  };
  const std::vector<Row> rows = {
      {"ab<b>", {"text:ab", "start:b"}, {true, true}},
      {"a/b\nc&amp;", {"text:a/b\nc", "text:&"}, {true, false}},
      {"a\r\nb<b>", {"text:a\nb", "start:b"}, {false, true}},
      {"a\rb", {"text:a\nb"}, {false}},
      {" \n\t<b>", {"space: \n\t", "start:b"}, {true, true}},
      {" \r\n <b>", {"space: \n ", "start:b"}, {false, true}},
      {"x/", {"text:x/"}, {true}},
      {"\n", {"space:\n"}, {true}},
      {"<br/>x", {"start:br", "end:br", "text:x"}, {true, true, true}},
      {"<p >", {"start:p"}, {true}},
      {"</p\n>", {"end:p"}, {false}},
      {"<a b>", {"open:a", "attr:b=", "close"}, {true, false, false}},
      {"<a b='c'/>", {"open:a", "attr:b=c", "close", "end:a"}, {true, false, false, false}},
  };
  for (const Row& r : rows) {
    std::vector<ReadEvent> got = readEvents(r.input, MarkupTokenizer::kWindowSize);
    std::vector<ReadEvent> buffered = readEvents(r.input, 1);
    ASSERT_EQ(got.size(), r.events.size()) << r.input;
    ASSERT_EQ(buffered.size(), got.size()) << r.input;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, r.events[i]) << r.input << ", event " << i;
      EXPECT_EQ(got[i].inWindow, r.inWindow[i]) << r.input << ", event " << i;
      EXPECT_EQ(buffered[i].text, got[i].text) << r.input << ", event " << i;
      EXPECT_EQ(buffered[i].line, got[i].line) << r.input << ", event " << i;
    }
  }
}

// The same on pseudo-random pages of text, spaces, line ends, "/" and tags: every window
// size gives the events and lines of the large window.
TEST(MarkupTokenizer, TextViewsMatchTheBufferOnRandomPages) {
  const std::string_view alphabet = "ab  \t\n\n\r//<&;x>";
  uint32_t state = 12345;
  auto nextRandom = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  for (int page = 0; page < 400; ++page) {
    std::string input;
    const size_t length = nextRandom() % 60;
    for (size_t i = 0; i < length; ++i) input.push_back(alphabet[nextRandom() % alphabet.size()]);
    std::vector<ReadEvent> want = readEvents(input, MarkupTokenizer::kWindowSize);
    for (int64_t window : {1, 2, 3, 7, 16}) {
      std::vector<ReadEvent> got = readEvents(input, window);
      ASSERT_EQ(got.size(), want.size()) << "window " << window << ": " << input;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].text, want[i].text) << "window " << window << ": " << input;
        EXPECT_EQ(got[i].line, want[i].line) << "window " << window << ": " << input;
      }
    }
  }
}

// Attribute values that lie whole in the window and read as written are views of it;
// the others go through the buffer. Either way the value is that of a one-byte window,
// which puts a refill at every refill character.
TEST(MarkupTokenizer, AttributeValueViewsOfTheWindow) {
  struct Row {
    std::string input;
    std::string value;
    bool inWindow;
  };
  const std::vector<Row> rows = {
      {"<a b='c d'>", "c d", true},      {"<a b=\"c/d 'e'\">", "c/d 'e'", true},
      {"<a b=' c'>", " c", true},        {"<a b=''>", "", true},
      {"<a b='c /d'>", "c /d", true},    {"<a b='c &amp;'>", "c &", false},
      {"<a b=c/d>", "c/d", true},        {"<a b=c\rd>", "c\rd", true},
      {"<a b='c  d'>", "c d", false},    {"<a b='c\td'>", "c d", false},
      {"<a b='c '>", "c", false},        {"<a b='c\r\nd'>", "c d", false},
      {"<a b='c&amp;d'>", "c&d", false}, {"<a b=c&lt;d>", "c<d", false},
      {"<a b='c", "c", false},
  };
  for (const Row& r : rows) {
    for (int64_t window : {MarkupTokenizer::kWindowSize, int64_t{1}}) {
      MarkupTokenizer x;
      x.open(newStringStream(r.input), "p", 15, window);
      x.next();
      x.next();
      ASSERT_EQ(x.kind(), xmlAttr) << r.input;
      const std::string_view v = x.rawData2();
      EXPECT_EQ(v, r.value) << "window " << window << ": " << r.input;
      const char* w = x.reader().data();
      const bool inWindow = v.data() >= w && v.data() < w + x.reader().windowSize();
      if (window == MarkupTokenizer::kWindowSize) {
        EXPECT_EQ(inWindow, r.inWindow) << r.input;
      }
    }
  }
}

// A value that stops being a view of the window is read on in the buffer from where the
// view ended: a run of whitespace of any make-up is one space, also before a "/", the
// other quote or a reference, and none is left before the closing quote.
TEST(MarkupTokenizer, AttributeValuesReadOnInTheBuffer) {
  struct Row {
    std::string input;
    std::string value;
  };
  const Row rows[] = {
      {"<a b='c\t d'>", "c d"},
      {"<a b='\t c'>", " c"},
      {"<a b='c \td'>", "c d"},
      {"<a b='c\t /d'>", "c /d"},
      {"<a b=\"c\t 'd'\">", "c 'd'"},
      {"<a b='c &amp; d'>", "c & d"},
      {"<a b='&amp; \"x\"'>", "& \"x\""},
      {"<a b='c \t&amp;'>", "c &"},
      {"<a b='c\r\n'>", "c"},
      {"<a b=c&amp;d/e\rf>", "c&d/e\rf"},
  };
  for (const Row& r : rows) {
    for (int64_t window : {MarkupTokenizer::kWindowSize, int64_t{1}, int64_t{4}}) {
      MarkupTokenizer x;
      x.open(newStringStream(r.input), "p", 15, window);
      x.next();
      x.next();
      ASSERT_EQ(x.kind(), xmlAttr) << r.input;
      EXPECT_EQ(x.rawData2(), r.value) << "window " << window << ": " << r.input;
      const char* w = x.reader().data();
      const std::string_view v = x.rawData2();
      EXPECT_FALSE(v.data() >= w && v.data() < w + x.reader().windowSize()) << r.input;
    }
  }
}

// Pseudo-random tags whose values hold spaces, tabs, CR, LF, CR LF, references, quotes and
// "/", quoted, unquoted and bare, read through every window size: the events, the second
// text after every event (which stays the last value over the events that follow, also
// across refills) and the lines are those of the large window.
TEST(MarkupTokenizer, AttributeValuesMatchTheBufferOnRandomPages) {
  const std::vector<std::string_view> pieces = {
      "a",       "b",   " ",     "  ",    "\t",    "\r", "\n",  "\r\n",   "/",      "&amp;",
      "&lt",     "&x;", "&#65;", "\"",    "'",     "=",  "<a ", ">",      "<b c='", "'>",
      "<b c=\"", "\">", "d=",    "<e f=", " g h>", "/>", "xy",  "<?p q?>"};
  uint32_t state = 54321;
  auto nextRandom = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  struct Read {
    std::string event;
    std::string value;
    int64_t line;
    bool operator==(const Read&) const = default;
  };
  auto readAll = [](const std::string& input, int64_t window) {
    MarkupTokenizer x;
    x.open(newStringStream(input), "p", 15, window);
    std::vector<Read> out;
    for (int guard = 0; guard < 100000; ++guard) {
      x.next();
      out.push_back({testing::eventText(x), std::string(x.rawData2()), x.getLine()});
      if (x.kind() == xmlEndOfInput) break;
    }
    return out;
  };
  for (int page = 0; page < 600; ++page) {
    std::string input;
    const size_t length = nextRandom() % 40;
    for (size_t i = 0; i < length; ++i) input.append(pieces[nextRandom() % pieces.size()]);
    const std::vector<Read> want = readAll(input, MarkupTokenizer::kWindowSize);
    for (int64_t window : {1, 2, 3, 7, 16}) {
      const std::vector<Read> got = readAll(input, window);
      ASSERT_EQ(got.size(), want.size()) << "window " << window << ": " << input;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].event, want[i].event)
            << "window " << window << ", event " << i << ": " << input;
        EXPECT_EQ(got[i].value, want[i].value)
            << "window " << window << ", event " << i << ": " << input;
        EXPECT_EQ(got[i].line, want[i].line)
            << "window " << window << ", event " << i << ": " << input;
      }
    }
  }
}

}  // namespace
}  // namespace pagelinks
