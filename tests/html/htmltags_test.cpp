#include "html/htmltags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tree/hashes.h"

namespace pagelinks {
namespace {

TEST(HtmlTags, NumbersFollowTheListedOrder) {
  struct Case {
    const char* name;
    int tag;
  } cases[] = {
      {"a", 1},           {"bdi", 12}, {"bdo", 13}, {"basefont", 14}, {"big", 15},
      {"h1", 48},         {"h6", 53},  {"tr", 116}, {"wbr", 123},     {"blockquote", 16},
      {"figcaption", 41}, {"TR", 0},   {"", 0},     {"main", 0},      {"template", 0},
      {"svg", 0},         {"math", 0}, {"divx", 0}, {"d", 0},         {"blockquotes", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(toHtmlTag(c.name)), c.tag) << c.name;
  }
  for (int i = 1; i <= kHtmlTagCount; ++i) {
    EXPECT_EQ(toHtmlTag(htmlTagName(HtmlTag(i))), HtmlTag(i)) << i;
  }
}

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Every known tag is found by its own name, through both lookups and in any case for the
// page's lookup, and its name is one the reader can meet: short, lower-case, distinct.
TEST(HtmlTags, EveryKnownNameRoundTrips) {
  std::set<std::string_view> seen;
  for (int i = 1; i <= kHtmlTagCount; ++i) {
    const HtmlTag t = HtmlTag(i);
    std::string_view name = htmlTagName(t);
    ASSERT_FALSE(name.empty()) << i;
    EXPECT_LE(name.size(), 10u) << name;
    for (char c : name) {
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '1' && c <= '6')) << name;
    }
    EXPECT_TRUE(seen.insert(name).second) << "named twice: " << name;
    EXPECT_EQ(htmlTagString(t), name) << i;
    EXPECT_EQ(toHtmlTag(name), t) << name;
    EXPECT_EQ(htmlTag(name), t) << name;
    std::string upper = upperAscii(name);
    EXPECT_EQ(htmlTag(upper), t) << upper;
    EXPECT_EQ(toHtmlTag(upper), HtmlTag::unknown) << upper;
    EXPECT_EQ(htmlTag(newElement(std::string(name))), t) << name;
  }
  EXPECT_EQ(htmlTagName(HtmlTag::unknown), "");
  EXPECT_EQ(htmlTagString(HtmlTag::unknown), "");
}

// The numbers are stored in elements' client data, so the whole order matters: it is
// alphabetical but for three names placed one late, the count is fixed, and the names
// that the tree builder's rules and the other anchors name sit at their numbers.
TEST(HtmlTags, NumbersKeepTheirFixedOrder) {
  EXPECT_EQ(kHtmlTagCount, 123);
  EXPECT_EQ(sizeof(HtmlTag), 1u);

  std::string_view previous;
  for (int i = 1; i <= kHtmlTagCount; ++i) {
    std::string_view name = htmlTagName(HtmlTag(i));
    if (name == "basefont" || name == "dir" || name == "hr") continue;
    EXPECT_LT(previous, name) << "out of order at " << i;
    previous = name;
  }

  struct Anchor {
    const char* name;
    int tag;
  } anchors[] = {
      {"a", 1},         {"area", 6},    {"base", 11},     {"bdi", 12},     {"bdo", 13},
      {"basefont", 14}, {"big", 15},    {"br", 18},       {"col", 25},     {"dd", 29},
      {"div", 34},      {"dir", 35},    {"dl", 36},       {"dt", 37},      {"frame", 46},
      {"h1", 48},       {"h6", 53},     {"head", 54},     {"html", 57},    {"hr", 58},
      {"i", 59},        {"img", 61},    {"input", 62},    {"isindex", 64}, {"li", 69},
      {"link", 70},     {"meta", 74},   {"optgroup", 82}, {"option", 83},  {"p", 85},
      {"param", 86},    {"source", 99}, {"td", 109},      {"tfoot", 111},  {"th", 112},
      {"thead", 113},   {"tr", 116},    {"wbr", 123},
  };
  for (const Anchor& a : anchors) {
    EXPECT_EQ(static_cast<int>(toHtmlTag(a.name)), a.tag) << a.name;
  }

  // Pins the names between the anchors too (a misspelt or swapped entry of the list):
  // the hash of all names in number order, each followed by a space.
  std::string all;
  for (int i = 1; i <= kHtmlTagCount; ++i) {
    all += htmlTagName(HtmlTag(i));
    all += ' ';
  }
  EXPECT_EQ(hash(all), 0x9fde28df) << all;
}

TEST(HtmlTags, NameLookupFoldsCase) {
  EXPECT_EQ(htmlTag(std::string_view("TR")), HtmlTag::tr);
  EXPECT_EQ(htmlTag(std::string_view("H1")), HtmlTag::h1);
  EXPECT_EQ(htmlTag(std::string_view("h1")), HtmlTag::h1);
  EXPECT_EQ(htmlTag(std::string_view("BlockQuote")), HtmlTag::blockquote);
  EXPECT_EQ(htmlTag(std::string_view("BLOCKQUOTES")), HtmlTag::unknown);
  EXPECT_TRUE(allLower(""));
  EXPECT_FALSE(allLower("h1"));
  EXPECT_FALSE(allLower("Div"));
}

// Names from the page are matched whole after A-Z alone is folded; nothing else is
// folded, trimmed or cut short.
TEST(HtmlTags, PageNameLookupFoldsOnlyAsciiLetters) {
  struct Case {
    std::string name;
    HtmlTag tag;
  } cases[] = {
      {"bR", HtmlTag::br},
      {"FIGCAPTION", HtmlTag::figcaption},
      {"BaseFont", HtmlTag::basefont},
      {"H6", HtmlTag::h6},
      {"H7", HtmlTag::unknown},
      {"TR ", HtmlTag::unknown},
      {" tr", HtmlTag::unknown},
      {"t", HtmlTag::unknown},
      {"TBOD", HtmlTag::unknown},
      {"FIGCAPTIONS", HtmlTag::unknown},
      {"d\xC4\xB0V", HtmlTag::unknown},  // a dotted capital I is not folded
      {std::string("tr\0", 3), HtmlTag::unknown},
      {std::string("\0", 1), HtmlTag::unknown},
      {"", HtmlTag::unknown},
      {"MAIN", HtmlTag::unknown},
      {"Template", HtmlTag::unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(htmlTag(std::string_view(c.name)), c.tag) << c.name;
  }
}

// The builder looks tags up by the names it reads, so the tables are checked through
// those names; and only the listed tags end an element or stay without children.
// The plain form of both lookups: a walk over every known name.
HtmlTag plainLookup(std::string_view name, bool foldCase) {
  for (int i = 1; i <= kHtmlTagCount; ++i) {
    std::string_view known = htmlTagName(HtmlTag(i));
    if (known.size() != name.size()) continue;
    bool same = true;
    for (size_t j = 0; j < name.size() && same; ++j) {
      char c =
          foldCase && name[j] >= 'A' && name[j] <= 'Z' ? static_cast<char>(name[j] + 32) : name[j];
      same = c == known[j];
    }
    if (same) return HtmlTag(i);
  }
  return HtmlTag::unknown;
}

TEST(HtmlTags, TableLookupMatchesAWalkOverTheNames) {
  std::vector<std::string> names;
  for (int i = 1; i <= kHtmlTagCount; ++i) {
    std::string name(htmlTagName(HtmlTag(i)));
    names.push_back(name);
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    names.push_back(upper);
    names.push_back(name + "x");
    names.push_back(name.substr(0, name.size() - 1));
    std::string changed = name;
    changed[changed.size() / 2] ^= 1;
    names.push_back(changed);
  }
  // Random names over the bytes that matter: letters of both cases, digits, and bytes
  // that only differ from a letter in the bit that case folding changes.
  const std::string_view alphabet = "abcdehilmnoprstuvwxyzABDHILPRTU0123456789@[`{\x80\xc1";
  uint32_t state = 12345;
  auto nextRandom = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int n = 0; n < 20000; ++n) {
    std::string name(nextRandom() % 12, ' ');
    for (char& c : name) c = alphabet[nextRandom() % alphabet.size()];
    names.push_back(name);
  }
  for (const std::string& name : names) {
    EXPECT_EQ(toHtmlTag(name), plainLookup(name, false)) << name;
    EXPECT_EQ(htmlTag(std::string_view(name)), plainLookup(name, true)) << name;
  }
}

TEST(HtmlTags, BuilderTablesByName) {
  const char* childlessNames[] = {"area", "base",    "basefont", "br",   "col",   "frame",  "hr",
                                  "img",  "isindex", "link",     "meta", "param", "source", "wbr"};
  HtmlTagSet childless;
  for (const char* name : childlessNames) childless.set(static_cast<size_t>(htmlTag(name)));
  EXPECT_EQ(childlessTags(), childless);

  struct Row {
    const char* open;
    const char* enders;
  } rows[] = {
      {"p", "li p dt dd input option"},
      {"input", "li p dt dd input option"},
      {"option", "li p dt dd input option"},
      {"dd", "li dt dd input option"},
      {"dt", "li dt dd input option"},
      {"li", "li dt dd input option"},
      {"td", "tr td th tfoot thead"},
      {"th", "tr td th tfoot thead"},
      {"tr", "tr"},
      {"optgroup", "option optgroup"},
  };
  std::vector<HtmlTagSet> want(kHtmlTagCount + 1);
  for (const Row& r : rows) {
    HtmlTag open = htmlTag(r.open);
    ASSERT_NE(open, HtmlTag::unknown) << r.open;
    std::string_view enders = r.enders;
    for (size_t at = 0; at < enders.size();) {
      size_t end = std::min(enders.find(' ', at), enders.size());
      HtmlTag t = htmlTag(enders.substr(at, end - at));
      ASSERT_NE(t, HtmlTag::unknown) << enders.substr(at, end - at);
      want[static_cast<size_t>(open)].set(static_cast<size_t>(t));
      at = end + 1;
    }
  }
  for (int i = 0; i <= kHtmlTagCount; ++i) {
    EXPECT_EQ(implicitEndRules(HtmlTag(i)), want[static_cast<size_t>(i)])
        << htmlTagName(HtmlTag(i));
  }
}

TEST(HtmlTags, ElementLookupIsCachedInClientData) {
  XmlNode td = newElement("td");
  EXPECT_EQ(clientData(td), 0);
  EXPECT_EQ(htmlTag(td), HtmlTag::td);
  EXPECT_EQ(clientData(td), 109);

  // The element lookup does not fold case; unknown tags leave the cache empty.
  XmlNode upper = newElement("TD");
  EXPECT_EQ(htmlTag(upper), HtmlTag::unknown);
  EXPECT_EQ(clientData(upper), 0);

  // The cached value is trusted over the tag.
  setClientData(upper, 116);
  EXPECT_EQ(htmlTag(upper), HtmlTag::tr);
}

TEST(HtmlTags, ClientDataOutOfRangeFails) {
  XmlNode e = newElement("p");
  setClientData(e, 124);
  EXPECT_THROW(htmlTag(e), RangeError);
}

TEST(HtmlTags, ChildlessTagsAndImplicitEnds) {
  using T = HtmlTag;
  const HtmlTagSet& childless = childlessTags();
  EXPECT_EQ(childless.count(), 14u);
  for (T t : {T::area, T::base, T::basefont, T::br, T::col, T::frame, T::hr, T::img, T::isindex,
              T::link, T::meta, T::param, T::source, T::wbr}) {
    EXPECT_TRUE(childless[static_cast<size_t>(t)]) << htmlTagName(t);
  }
  for (T t : {T::embed, T::input, T::keygen, T::track, T::unknown}) {
    EXPECT_FALSE(childless[static_cast<size_t>(t)]) << htmlTagName(t);
  }

  struct Rule {
    T open;
    std::vector<T> enders;
  } rules[] = {
      {T::p, {T::li, T::p, T::dt, T::dd, T::input, T::option}},
      {T::input, {T::li, T::p, T::dt, T::dd, T::input, T::option}},
      {T::option, {T::li, T::p, T::dt, T::dd, T::input, T::option}},
      {T::li, {T::li, T::dt, T::dd, T::input, T::option}},
      {T::dd, {T::li, T::dt, T::dd, T::input, T::option}},
      {T::dt, {T::li, T::dt, T::dd, T::input, T::option}},
      {T::td, {T::tr, T::td, T::th, T::tfoot, T::thead}},
      {T::th, {T::tr, T::td, T::th, T::tfoot, T::thead}},
      {T::tr, {T::tr}},
      {T::optgroup, {T::option, T::optgroup}},
      {T::div, {}},
      {T::table, {}},
      {T::unknown, {}},
  };
  for (const Rule& r : rules) {
    HtmlTagSet want;
    for (T t : r.enders) want.set(static_cast<size_t>(t));
    EXPECT_EQ(implicitEndRules(r.open), want) << htmlTagName(r.open);
  }
}

}  // namespace
}  // namespace pagelinks
