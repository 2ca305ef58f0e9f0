#include "html/htmltags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "driver/report.h"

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

// The numbers are stored in elements' client data, so the whole order matters, not only
// the spot checks above.
TEST(HtmlTags, EveryNumberInTheListedOrder) {
  std::string_view listed =
      "a abbr acronym address applet area article aside audio b base bdi bdo basefont "
      "big blockquote body br button canvas caption center cite code col colgroup "
      "command datalist dd del details dfn dialog div dir dl dt em embed fieldset "
      "figcaption figure font footer form frame frameset h1 h2 h3 h4 h5 h6 head header "
      "hgroup html hr i iframe img input ins isindex kbd keygen label legend li link "
      "map mark menu meta meter nav nobr noframes noscript object ol optgroup option "
      "output p param pre progress q rp rt ruby s samp script section select small "
      "source span strike strong style sub summary sup table tbody td textarea tfoot "
      "th thead time title tr track tt u ul var video wbr";
  int number = 0;
  for (size_t at = 0; at < listed.size();) {
    size_t end = std::min(listed.find(' ', at), listed.size());
    std::string_view name = listed.substr(at, end - at);
    ++number;
    EXPECT_EQ(static_cast<int>(toHtmlTag(name)), number) << name;
    EXPECT_EQ(htmlTagName(HtmlTag(number)), name) << number;
    at = end + 1;
  }
  EXPECT_EQ(number, kHtmlTagCount);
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
