/*
 * Pins down the JSON exchanged between the target and its helper nodes: the exact text each record
 * encodes to, what the decoder accepts, how its errors read, where it stops reading, and how
 * replies and HTTP errors are formed. Encoding tests compare whole strings, so a change in key
 * order, escaping or number format fails them. Decoding tests go through the Decode helper, which
 * turns a string into a reader and hands back either the record or the decoder's own error. The
 * tests share no state and work on in-memory values.
 */
#include "multipull/assist/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "multipull/assist/assist_fixture.h"

namespace calvane::multipull {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

template <typename T>
Result<T> Decode(const std::string& text) {
  StringReader r(text);
  // Keys absent from the text leave v as it was default-constructed, which is what the "missing
  // keys stay zero" case compares against.
  T v;
  auto res = DecodeProtocolJSON(r, v);
  if (!res) return Fail(res.error());
  return v;
}

TEST(ProtocolJSONTest, RecordsAreWrittenWithTheirKeysInOrder) {
  JoinRequest join{1, "node<1>", {{"direct#1", true}, {"proxy", false}}};
  EXPECT_EQ(EncodeJSON(ProtocolToJson(join)),
            R"({"version":1,"node_id":"node\u003c1\u003e","lanes":[{"id":"direct#1","direct":true},)"
            R"({"id":"proxy","direct":false}]})");

  // Empty containers are not treated alike: an empty ready_gateways is written as null, while an
  // empty gateway_speeds loses its key altogether.
  LeaseRequestBody bare{"n", "l", {}, {}};
  EXPECT_EQ(EncodeJSON(ProtocolToJson(bare)), R"({"node_id":"n","lane_id":"l","ready_gateways":null})");
  // The list keeps the caller's order (gw2, gw1), but the speeds come out sorted by key. 1.5e6
  // must appear as 1500000, without an exponent.
  LeaseRequestBody full{"n", "l", {"gw2", "gw1"}, {{"gw2", 1.5e6}, {"gw1", 0.25}}};
  EXPECT_EQ(EncodeJSON(ProtocolToJson(full)),
            R"({"node_id":"n","lane_id":"l","ready_gateways":["gw2","gw1"],)"
            R"("gateway_speeds":{"gw1":0.25,"gw2":1500000}})");

  // Only four fields are set. The others are still written, with unset times as the year 1
  // timestamp rather than null or a missing key.
  egress::GatewayStatus st;
  st.upstream_disabled = true;
  st.state = egress::HealthState::kDisabled;
  st.failures = 2;
  st.last_error = "401 & more";
  LaneStatusRequest ls{"n", "l", "registry", st};
  EXPECT_EQ(EncodeJSON(ProtocolToJson(ls)),
            R"({"node_id":"n","lane_id":"l","gateway_id":"registry","status":{"upstream_disabled":true,)"
            R"("state":"DISABLED","successes":0,"failures":2,"consecutive_failures":0,"ewma_speed":0,)"
            R"("last_error":"401 \u0026 more","cooldown_until":"0001-01-01T00:00:00Z","cooldown_level":0,)"
            R"("last_success_at":"0001-01-01T00:00:00Z"}})");

  // Unlike ready_gateways above, an empty upstreams list is written as [] and not null.
  JoinResponse resp{1, "img", "linux/arm64", "e", 10, 4, {}};
  EXPECT_EQ(EncodeJSON(ProtocolToJson(resp)),
            R"({"version":1,"image":"img","platform":"linux/arm64","etag":"e","total":10,"chunk_size":4,)"
            R"("upstreams":[]})");
}

TEST(ProtocolJSONTest, RecordsSurviveTheWire) {
  JoinRequest join{1, "n", {{"a", true}, {"b", false}}};
  auto j = Decode<JoinRequest>(EncodeJSON(ProtocolToJson(join)));
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(*j, join);

  // The etag itself contains quotes, so this also covers escaping and unescaping them.
  JoinResponse resp{1, "img", "linux/amd64", "\"x\"", 1 << 30, 8 << 20, assisttest::Descriptors()};
  auto r = Decode<JoinResponse>(EncodeJSON(ProtocolToJson(resp)));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, resp);

  LeaseRequestBody lease{"n", "l", {"a", "b"}, {{"a", 12.5}}};
  auto l = Decode<LeaseRequestBody>(EncodeJSON(ProtocolToJson(lease)));
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(*l, lease);

  egress::GatewayStatus st;
  st.state = egress::HealthState::kReady;
  st.ewma_speed = 1234.5;
  st.successes = 9;
  LaneStatusRequest ls{"n", "l", "gw1", st};
  auto s = Decode<LaneStatusRequest>(EncodeJSON(ProtocolToJson(ls)));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, ls);

  // The last flag is true because false is left out of the text, so only true shows that the key
  // is both written and read. The offset is chunk 3 times the 1 MiB length.
  Task task{"task:e:3:7", 3, 3 << 20, 1 << 20, "gw1", true};
  auto t = Decode<Task>(EncodeJSON(ProtocolToJson(task)));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, task);
}

// A null array element still adds a lane with zero fields, so [null,{"id":"b"}] gives two lanes.
// Keys that differ only in case count as unknown and are skipped. Type errors name the record and
// field, and one inside a lane is prefixed with the path to the list, as in JoinRequest.lanes.
TEST(ProtocolJSONTest, DecodesAsAGoDecoderWould) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // "" means success; else a prefix of the message
    // Compared only when error is empty, so failing cases leave it out.
    JoinRequest want{};
  } cases[] = {
      {"unknown keys ignored", R"({"zzz":{"a":[1]},"version":1,"node_id":"n","lanes":[{"id":"a","x":1}]})", "",
       {1, "n", {{"a", false}}}},
      {"missing keys stay zero", R"({"node_id":"n"})", "", {0, "n", {}}},
      {"nulls stay zero", R"({"version":null,"node_id":null,"lanes":[null,{"id":"b","direct":null}]})", "",
       {0, "", {{"", false}, {"b", false}}}},
      {"top-level null", "null", "", {}},
      {"leading space and trailing data", " \n{\"version\":1} {\"version\":2}", "", {1, "", {}}},
      {"keys match exactly", R"({"Version":1,"NODE_ID":"n"})", "", {}},
      {"empty", "", "decode JSON: EOF"},
      {"blank", "  \n ", "decode JSON: EOF"},
      {"cut off", R"({"version":1,"lanes":[{"id")", "decode JSON: unexpected EOF"},
      {"syntax", "{version:1}", "decode JSON: "},
      {"array", "[1]", "decode JSON: cannot unmarshal array into JoinRequest"},
      {"string version", R"({"version":"1"})",
       "decode JSON: cannot unmarshal string into field JoinRequest.version of type int"},
      {"float version", R"({"version":1.5})", "decode JSON: cannot unmarshal number into field JoinRequest.version"},
      {"huge version", R"({"version":99999999999})", "decode JSON: cannot unmarshal number into field"},
      {"bool node", R"({"node_id":true})", "decode JSON: cannot unmarshal bool into field JoinRequest.node_id"},
      {"lanes object", R"({"lanes":{}})", "decode JSON: cannot unmarshal object into field JoinRequest.lanes"},
      {"lane direct", R"({"lanes":[{"direct":"yes"}]})",
       "decode JSON: JoinRequest.lanes: cannot unmarshal string into field LaneDescriptor.direct of type bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decode<JoinRequest>(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), StartsWith(c.error));
    }
  }
}

// The decoder puts "decode JSON: " in front of the message, yet callers can still tell no input
// from truncated input with Is instead of comparing text.
TEST(ProtocolJSONTest, SentinelsSurviveTheDecodeWrap) {
  auto empty = Decode<LeaseRequestBody>("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(kErrEOF));
  auto cut = Decode<LeaseRequestBody>("{\"node_id\":\"");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(kErrUnexpectedEOF));
}

TEST(ProtocolJSONTest, LeaseRequestFieldTypes) {
  // null reads back as an empty list, matching how an empty one is written, and the whole number 1
  // is accepted as a double.
  auto ok = Decode<LeaseRequestBody>(R"({"node_id":"n","lane_id":"l","ready_gateways":null,"gateway_speeds":{"a":1,"b":2.5}})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->ready_gateways.empty());
  EXPECT_EQ(ok->gateway_speeds, (std::map<std::string, double>{{"a", 1}, {"b", 2.5}}));
  for (const std::string bad : {R"({"ready_gateways":"a"})", R"({"ready_gateways":[1]})",
                                R"({"gateway_speeds":[1]})", R"({"gateway_speeds":{"a":"fast"}})"}) {
    EXPECT_FALSE(Decode<LeaseRequestBody>(bad)) << bad;
  }
  // An unknown state name fails the decode instead of falling back to a default state.
  EXPECT_FALSE(Decode<LaneStatusRequest>(R"({"status":{"state":"NAPPING"}})"));
  EXPECT_FALSE(Decode<LaneStatusRequest>(R"({"status":[]})"));
}

TEST(ProtocolJSONTest, ReadsAtMostOneMebibyte) {
  // head is 12 bytes and tail 2, so a node_id of the cap less 14 makes the document exactly as
  // long as the cap.
  const std::string head = R"({"node_id":")";
  const std::string tail = R"("})";
  // A value that ends exactly at the cap is read; what follows is not.
  std::string fits = head + std::string(kProtocolJSONLimitBytes - head.size() - tail.size(), 'x') + tail;
  // The trailing garbage would be a syntax error if it were parsed, so success shows that decoding
  // ends with the first value.
  auto r = Decode<LeaseRequestBody>(fits + std::string(4 << 20, ' ') + "garbage");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->node_id.size(), kProtocolJSONLimitBytes - head.size() - tail.size());
  // One byte more and the value does not end within the cap.
  std::string over = head + std::string(kProtocolJSONLimitBytes - head.size() - tail.size() + 1, 'x') + tail;
  // Only the closing brace falls past the cap. The decoder sees a cut-off document and reports it
  // like any truncated body, with no separate error for size.
  auto o = Decode<LeaseRequestBody>(over);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "decode JSON: unexpected EOF");
}

TEST(ProtocolJSONTest, WriteSetsStatusTypeAndOneLine) {
  http::ServerResponse resp;
  // Old content shows that the body is replaced, not appended to.
  resp.body = "old";
  WriteProtocolJSON(resp, 201, Json::parse(R"({"a":"<&>","b":[1,2.5]})"));
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(resp.body, "{\"a\":\"\\u003c\\u0026\\u003e\",\"b\":[1,2.5]}\n");

  http::ServerResponse task;
  // A record can be passed directly, without ProtocolToJson. The false flag leaves no key behind.
  WriteProtocolJSON(task, 200, Task{"t", 1, 2, 3, "g", false});
  EXPECT_EQ(task.body, "{\"id\":\"t\",\"chunk_index\":1,\"offset\":2,\"length\":3,\"gateway_id\":\"g\"}\n");
}

// White space is trimmed at both ends but kept inside. In the 502 case 4000 + 3 + 93 = 4096 bytes
// of the body are quoted and the rest is dropped. 599 has no standard reason phrase, so the number
// stands alone.
TEST(ProtocolHTTPErrorTest, QuotesTheStatusLineAndTheStartOfTheBody) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {400, "lane ID is empty\n", "target HTTP 400 Bad Request: lane ID is empty"},
      {404, "  404 page not found\n\n", "target HTTP 404 Not Found: 404 page not found"},
      {500, "", "target HTTP 500 Internal Server Error: "},
      {599, "odd", "target HTTP 599: odd"},
      {502, std::string(4000, 'a') + "   " + std::string(5000, 'b'),
       "target HTTP 502 Bad Gateway: " + std::string(4000, 'a') + "   " + std::string(93, 'b')},
  };
  for (const auto& c : cases) {
    http::Response resp;
    resp.status = c.status;
    resp.body = std::make_unique<StringReader>(c.body);
    EXPECT_EQ(ProtocolHTTPError(resp).message(), c.want) << c.status;
  }
  // No body is set here, and the message must match that of an empty one.
  http::Response nobody;
  nobody.status = 409;
  EXPECT_EQ(ProtocolHTTPError(nobody).message(), "target HTTP 409 Conflict: ");
}

}  // namespace
}  // namespace calvane::multipull
