#include "html/htmltags.h"

#include <gtest/gtest.h>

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
