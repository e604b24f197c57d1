/*
 * Pins the exact output of the text, time, encoding, hash, random ID and JSON helpers, so a change
 * in one escaped character or dropped zero shows up here. Table tests run their rows through one
 * loop with EXPECT, so a failing row does not hide the rows after it. A parsed time is checked
 * with ASSERT_TRUE before it is dereferenced. The tests share no state and need no order.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/time_format.h"

namespace calvane {
namespace {

using namespace std::chrono_literals;

// Invalid UTF-8 and unprintable characters take different forms: the lone byte 0xff stays a byte
// escape, while the valid sequence e2 80 a8 is decoded first and escaped as the code point U+2028.
// Printable text outside ASCII passes unchanged.
TEST(Text, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\t", "\"line\\nnext\\t\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"镜像", "\"镜像\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Text, DurationLikeGo) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {20s, "20s"},          {90s, "1m30s"},       {1h, "1h0m0s"},
      {1500ms, "1.5s"},     {100ms, "100ms"},      {1500us, "1.5ms"},    {999ns, "999ns"},
      {2us, "2\xc2\xb5s"},  {-90s, "-1m30s"},      {3723s + 5ms, "1h2m3.005s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want);
}

TEST(Text, RFC3339NanoRoundTripAndZero) {
  // A default Time is the first instant of year 1, not the Unix epoch.
  EXPECT_EQ(FormatRFC3339NanoUTC(Time{}), "0001-01-01T00:00:00Z");
  auto t = ParseRFC3339("2024-03-05T06:07:08.120000000Z");
  ASSERT_TRUE(t);
  // Trailing zeros of the fraction are dropped: .120000000 becomes .12.
  EXPECT_EQ(FormatRFC3339NanoUTC(*t), "2024-03-05T06:07:08.12Z");
  auto t2 = ParseRFC3339("2024-03-05T08:07:08+02:00");
  ASSERT_TRUE(t2);
  // The offset is subtracted to reach UTC: 08:07:08 at +02:00 is 06:07:08Z.
  EXPECT_EQ(FormatRFC3339NanoUTC(*t2), "2024-03-05T06:07:08Z");
  EXPECT_FALSE(ParseRFC3339("2024-03-05 06:07:08"));
}

// Lane status arrives from other machines; a field out of range must not be
// carried into some other date.
TEST(Text, RFC3339FieldRanges) {
  // After the first string, which breaks several fields at once, each one breaks a single field,
  // so a missing range check points to its own row. Hour 24 and second 60 are refused too.
  for (const char* bad : {"2024-13-45T25:61:61Z", "2024-13-01T00:00:00Z", "2024-00-10T00:00:00Z",
                          "2024-04-31T00:00:00Z", "2023-02-29T00:00:00Z", "2024-01-01T24:00:00Z",
                          "2024-01-01T00:60:00Z", "2024-01-01T00:00:60Z", "2024-01-01T00:00:00+24:00",
                          "2024-01-01T00:00:00+01:60"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  // 2000 is a leap year because it divides by 400. The last row has the largest negative offset:
  // midnight plus 23:59 stays on the same UTC day.
  struct Case {
    const char* in;
    const char* utc;
  } good[] = {
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"2024-12-31T00:00:00-23:59", "2024-12-31T23:59:00Z"},
  };
  for (const auto& c : good) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatRFC3339NanoUTC(*t), c.utc);
  }
}

TEST(Text, EscapeControlLeavesNoControlCharacter) {
  // The third column is the result with the second argument true, which spares "\n" alone; "\r"
  // and "\t" are still escaped. Literals such as "\xc2\x9b" "31m" are split because a hex escape
  // would otherwise swallow the digits that follow it.
  struct Case {
    std::string in, want, want_keeping_newlines;
  } cases[] = {
      {"plain text, \xc3\xa9t\xc3\xa9 \xe4\xb8\xad", "plain text, \xc3\xa9t\xc3\xa9 \xe4\xb8\xad",
       "plain text, \xc3\xa9t\xc3\xa9 \xe4\xb8\xad"},
      {"a\nb\r\tc", "a\\nb\\r\\tc", "a\nb\\r\\tc"},
      {"\x1b[2J\x07\x7f", "\\x1b[2J\\x07\\x7f", "\\x1b[2J\\x07\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end", "nul\\x00end"},
      {"c1 \xc2\x9b" "31m", "c1 \\u009b31m", "c1 \\u009b31m"},
      {"bad \xff\x9b", "bad \xef\xbf\xbd\xef\xbf\xbd", "bad \xef\xbf\xbd\xef\xbf\xbd"},
      // Line and paragraph separators break lines in some terminals.
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\u2028b\\u2029c", "a\\u2028b\\u2029c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControl(c.in), c.want) << c.in;
    EXPECT_EQ(EscapeControl(c.in, true), c.want_keeping_newlines) << c.in;
  }
}

// Bytes that are not valid UTF-8 stay in their field as they are, and input of nothing but white
// space gives an empty list, not one empty field.
TEST(Text, UnicodeFieldsSplitAtEveryKindOfWhiteSpace) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"  a \t b\n", {"a", "b"}},
      {"no\xc2\xa0" "break", {"no", "break"}},             // U+00A0
      {"\xe5\x85\xa8\xe3\x80\x80\xe8\xa7\x92", {"\xe5\x85\xa8", "\xe8\xa7\x92"}},  // U+3000
      {"l\xe2\x80\xa8p\xe2\x80\xa9" "e\xc2\x85n", {"l", "p", "e", "n"}},  // U+2028, U+2029, U+0085
      {"thin\xe2\x80\x89x\xe2\x80\xafy\xe1\x9a\x80z", {"thin", "x", "y", "z"}},  // U+2009, U+202F, U+1680
      {"zero\xe2\x80\x8bwidth", {"zero\xe2\x80\x8bwidth"}},  // U+200B is no white space
      {"bad\xff \xc2", {"bad\xff", "\xc2"}},
      {"\xe3\x80\x80 \xc2\xa0", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(UnicodeFields(c.in), c.want) << c.in;
}

TEST(Text, SplitFieldsTrim) {
  // Split keeps empty fields, so empty input still gives one; Fields drops them.
  EXPECT_EQ(Split("", ","), std::vector<std::string>{""});
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Fields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(TrimSpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(ParseInt64("-12"), -12);
  EXPECT_FALSE(ParseInt64("1.5"));
  EXPECT_FALSE(ParseInt64(""));
}

TEST(Text, Encodings) {
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(*Base64Decode("aGVsbG8="), "hello");
  EXPECT_FALSE(Base64Decode("a$=="));
  // No padding is written: 4 bytes are 32 bits, which need 7 characters of 5 bits.
  EXPECT_EQ(Base32Encode(std::string(4, '\0')), "AAAAAAA");
  EXPECT_EQ(Base32Encode("foobar"), "MZXW6YTBOI");
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(Sha256Digest(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Text, RandomIDLengthsAndAlphabet) {
  // The argument counts random bytes, and the length is 8n/5 rounded up: 8 bytes are 64 bits, 12.8
  // rounded up to 13 characters.
  for (auto [n, len] : {std::pair{4, 7}, {8, 13}, {12, 20}}) {
    auto id = RandomID(n);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), static_cast<size_t>(len));
    for (char c : *id) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << *id;
  }
  EXPECT_NE(*RandomID(8), *RandomID(8));
}

TEST(Json, EncodedForms) {
  Json v = Json::object();
  v["b"] = "<a&b>";
  v["a"] = 100.0;
  v["f"] = 0.25;
  v["n"] = int64_t{-3};
  v["e"] = Json::array();
  v["o"] = Json::object();
  v["tiny"] = 1e-7;
  v["big"] = 1e21;
  // Keys come out in the order they were inserted, not sorted, and a whole double such as 100.0
  // has no fraction.
  EXPECT_EQ(EncodeJSON(v),
            R"({"b":"\u003ca\u0026b\u003e","a":100,"f":0.25,"n":-3,"e":[],"o":{},"tiny":1e-7,"big":1e+21})");
  Json w = Json::object();
  w["x"] = Json::array({1, 2});
  w["s"] = std::string("\x01\xff");
  // The byte 0xff is not valid UTF-8 and is replaced by U+FFFD instead of failing the encoding.
  EXPECT_EQ(EncodeJSONIndented(w, "", "  "), "{\n  \"x\": [\n    1,\n    2\n  ],\n  \"s\": \"\\u0001\\ufffd\"\n}");
  EXPECT_FALSE(ParseJSON("{bad"));
}

}  // namespace
}  // namespace calvane
