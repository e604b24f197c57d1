// Decoding of web catalog answers: numbers keep their text, and field picks
// the first key with a usable value.
#include "oci/catalog.h"

#include <gtest/gtest.h>

namespace calvane::oci {
namespace {

// Numbers are decoded into strings holding their source text. As a double, 1.50 would lose its
// last zero and the 30-digit value its precision. Booleans and null keep their own JSON kind, and
// the rule holds at any depth shown here, as in obj.a[1].b.
TEST(CatalogJSONTest, NumbersKeepTheirTextAndOtherValuesTheirKind) {
  auto doc = DecodeCatalogJson(
      R"({"int":42,"neg":-7,"float":1.50,"exp":2E3,"big":123456789012345678901234567890,)"
      R"("str":"x","t":true,"n":null,"obj":{"a":[1,{"b":2.5}]}} trailing bytes are left unread)");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ((*doc)["int"], "42");
  EXPECT_EQ((*doc)["neg"], "-7");
  EXPECT_EQ((*doc)["float"], "1.50");
  EXPECT_EQ((*doc)["exp"], "2E3");
  EXPECT_EQ((*doc)["big"], "123456789012345678901234567890");
  EXPECT_EQ((*doc)["str"], "x");
  EXPECT_TRUE((*doc)["t"].is_boolean());
  EXPECT_TRUE((*doc)["n"].is_null());
  EXPECT_EQ((*doc)["obj"]["a"][0], "1");
  EXPECT_EQ((*doc)["obj"]["a"][1]["b"], "2.5");
}

TEST(CatalogJSONTest, BadInputIsAnErrorNeverACrash) {
  // Nesting this deep would exhaust the stack of a parser that recurses without a limit.
  std::string deep(100000, '[');
  // One byte more than the limit allows.
  std::string over(static_cast<size_t>(kCatalogBodyLimitBytes) + 1, ' ');
  over.front() = '{';
  for (std::string_view text : {std::string_view(""), std::string_view("{\"a\":"), std::string_view("{\"a\":nul}"),
                                std::string_view("[1,]"), std::string_view("\"\\ud800"), std::string_view(deep),
                                std::string_view(over)}) {
    SCOPED_TRACE(std::string(text.substr(0, 20)));
    auto doc = DecodeCatalogJson(text);
    ASSERT_FALSE(doc);
    EXPECT_FALSE(doc.error().message().empty());
  }
  // The oversized text is also incomplete JSON and would fail in any case, so the message is
  // checked to show that the size was the reason.
  auto over_cap = DecodeCatalogJson(over);
  ASSERT_FALSE(over_cap);
  EXPECT_EQ(over_cap.error().message(), "catalog response exceeds 8388608 bytes");
}

// One record with bytes that are not UTF-8 must not cost the others.
TEST(CatalogJSONTest, InvalidUTF8MarksOnlyTheObjectsAroundIt) {
  // The bytes c3 a9 form a complete character. By contrast, ff is never valid, c3 before a quote
  // lacks its second byte, and e2 80 lacks its third.
  auto doc = DecodeCatalogJson("{\"list\":[{\"name\":\"ok \\\"\xc3\xa9\\\"\"},"
                               "{\"name\":\"bad \\\"\xff\"},"
                               "{\"name\":\"deep\",\"images\":[{\"os\":\"\xc3\"}]},"
                               "{\"k\xe2\x80\":1},"
                               "{\"name\":\"after\",\"n\":2}]}");
  ASSERT_TRUE(doc) << doc.error().message();
  const Json& list = (*doc)["list"];
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0]["name"], "ok \"\xc3\xa9\"");
  EXPECT_FALSE(HeldInvalidUTF8(list[0]));
  EXPECT_TRUE(HeldInvalidUTF8(list[1]));
  // The bad byte is replaced by U+FFFD, whose UTF-8 form is ef bf bd; the rest of the string
  // survives.
  EXPECT_EQ(list[1]["name"], "bad \"\xef\xbf\xbd");
  EXPECT_TRUE(HeldInvalidUTF8(list[2])) << "a nested string marks its record";
  EXPECT_TRUE(HeldInvalidUTF8(list[2]["images"][0]));
  EXPECT_TRUE(HeldInvalidUTF8(list[3])) << "so does a key";
  EXPECT_FALSE(HeldInvalidUTF8(list[4]));
  EXPECT_EQ(list[4]["n"], "2");
  // Outside a string such a byte is still no JSON.
  EXPECT_FALSE(DecodeCatalogJson("{\"a\":1\xff}"));
}

TEST(CatalogJSONTest, FieldTakesTheFirstNumberOrNonEmptyString) {
  auto r = DecodeCatalogJson(
      R"({"empty":"","zero":0,"flag":true,"obj":{},"list":[1],"none":null,"name":"redis","size":"12"})");
  ASSERT_TRUE(r);
  struct Case {
    // Tried in order until one has a usable value. Decoded numbers are non-empty text, so zero
    // yields "0" where an empty string is skipped.
    std::initializer_list<std::string_view> keys;
    std::string want;
  } cases[] = {
      {{"empty", "name"}, "redis"},          // an empty string is passed over
      {{"zero", "name"}, "0"},               // a number counts whatever it is
      {{"flag", "obj", "list", "none", "size"}, "12"},  // other kinds are skipped
      {{"missing"}, ""},
      {{"flag"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Field(*r, c.keys), c.want) << *c.keys.begin();
  }
  // A value that is not an object has no fields and gives empty text, not an error.
  EXPECT_EQ(Field(Json::array(), {"name"}), "");
}

TEST(CatalogJSONTest, BaseURLFallsBackAndLosesTrailingSlashes) {
  EXPECT_EQ(CatalogBaseUrl("", kHubAPIDefault), "https://hub.docker.com");
  // Blanks alone count as no address at all.
  EXPECT_EQ(CatalogBaseUrl("  ", kHubAPIDefault), "https://hub.docker.com");
  // Surrounding blanks go first, then both trailing slashes; the path /base stays.
  EXPECT_EQ(CatalogBaseUrl(" http://127.0.0.1:8080/base// ", kHubAPIDefault), "http://127.0.0.1:8080/base");
}

}  // namespace
}  // namespace calvane::oci
