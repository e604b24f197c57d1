/*
 * Tests fetching blobs straight from a registry: when a signed link expires, which responses
 * answer a requested range, where a redirect may lead, and which slices of the tar archive can be
 * opened. The first three are tables of literal input, with host lookups served from a map, so
 * they need no network. The last two build a small in-memory plan, turn it into an upstream with
 * RestoreDirect, and check its descriptor and ranges. Failures are matched by exact text and also
 * by the flags or kind attached to them.
 */
#include "upstream/direct.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "tarplan/memory_image.h"

namespace calvane::multipull {
namespace {

using namespace std::chrono_literals;
using tarplan::testing::MemoryImage;
using tarplan::testing::MemoryLayer;

Time Unix(int64_t s) { return Time(std::chrono::seconds(s)); }

// Expected times lie 5 seconds before the link's own expiry; a query that can't be parsed gives
// 240 seconds from now. With now at 1700000000 that fallback is 1700000240, far from the first
// row's 1704067200 + 600 - 5 = 1704067795, so no row passes through the wrong branch. The third
// row carries both forms and shows that a plain Expires wins. 30 February has the right shape but
// is no date, so it falls back too.
TEST(PresignedExpiry, Table) {
  const Time now = Unix(1'700'000'000);
  struct Case {
    const char* query;
    Time want;
  };
  // 2024-01-01T00:00:00Z is 1704067200.
  const std::vector<Case> cases = {
      {"X-Amz-Date=20240101T000000Z&X-Amz-Expires=600&X-Amz-Signature=ab", Unix(1704067200 + 600 - 5)},
      {"Expires=1704067200&Signature=x", Unix(1704067200 - 5)},
      {"Expires=1704067200&X-Amz-Date=20240101T000000Z&X-Amz-Expires=600", Unix(1704067200 - 5)},
      {"", now + 240s},
      {"Expires=soon", now + 240s},
      {"X-Amz-Date=20240101T000000Z", now + 240s},
      {"X-Amz-Date=2024-01-01T00:00:00Z&X-Amz-Expires=600", now + 240s},
      {"X-Amz-Date=20240101T000000Z&X-Amz-Expires=ten", now + 240s},
      {"X-Amz-Date=20240230T000000Z&X-Amz-Expires=600", now + 240s},
  };
  for (const auto& c : cases) {
    auto u = http::ParseURL(std::string("https://cdn.example/blob/x") + (*c.query ? "?" : "") + c.query);
    ASSERT_TRUE(u) << c.query;
    EXPECT_EQ(PresignedExpiry(*u, now), c.want) << c.query;
  }
}

http::Response Answer(int status, const std::string& content_range, int64_t content_length) {
  http::Response r;
  r.status = status;
  // An empty string leaves the header out altogether, which the check reports as an empty quoted
  // range.
  if (!content_range.empty()) r.headers.Set("Content-Range", content_range);
  r.content_length = content_length;
  return r;
}

TEST(CheckBlobResponse, Table) {
  struct Case {
    const char* name;
    http::Response resp;
    int64_t first, length, size;
    bool ok;
    std::string text;
    // No row sets both flags, and 401 and 503 set neither. Range and length mismatches keep status
    // at 0, because the 206 itself was acceptable.
    bool protocol, fatal;
    int status;
  };
  std::vector<Case> cases;
  cases.push_back({"206 exact", Answer(206, "bytes 10-19/100", 10), 10, 10, 100, true, "", false, false, 0});
  cases.push_back({"206 unknown length", Answer(206, "bytes 10-19/100", -1), 10, 10, 100, true, "", false, false, 0});
  // A 200 passes here because the request covers the whole blob and the length agrees. The later
  // 200 rows are refused for a partial request and for a length of 99.
  cases.push_back({"200 whole blob for whole request", Answer(200, "", 100), 0, 100, 100, true, "", false, false, 0});
  cases.push_back({"206 other complete length", Answer(206, "bytes 10-19/999", 10), 10, 10, 100, false,
                   R"(invalid registry range "bytes 10-19/999" (want bytes 10-19/100))", true, false, 0});
  // 0-9 also spans ten bytes, so the Content-Length of 10 agrees and only the position is wrong.
  cases.push_back({"206 other first byte", Answer(206, "bytes 0-9/100", 10), 10, 10, 100, false,
                   R"(invalid registry range "bytes 0-9/100" (want bytes 10-19/100))", true, false, 0});
  // Only the first byte differs: the end and the length are right.
  cases.push_back({"206 starting one byte late", Answer(206, "bytes 11-19/100", -1), 10, 10, 100, false,
                   R"(invalid registry range "bytes 11-19/100" (want bytes 10-19/100))", true, false, 0});
  cases.push_back({"206 starting one byte early", Answer(206, "bytes 9-19/100", -1), 10, 10, 100, false,
                   R"(invalid registry range "bytes 9-19/100" (want bytes 10-19/100))", true, false, 0});
  // The range is right; the body's length is the error.
  cases.push_back({"206 wrong length", Answer(206, "bytes 10-19/100", 9), 10, 10, 100, false,
                   "registry Content-Length 9 != requested 10", true, false, 0});
  cases.push_back({"206 whole blob range, wrong length", Answer(206, "bytes 0-99/100", 101), 0, 100, 100, false,
                   "registry Content-Length 101 != requested 100", true, false, 0});
  // Both checks would fail here; the expected text shows that the range is compared before the
  // length.
  cases.push_back({"206 wrong range and wrong length", Answer(206, "bytes 0-9/100", 9), 10, 10, 100, false,
                   R"(invalid registry range "bytes 0-9/100" (want bytes 10-19/100))", true, false, 0});
  cases.push_back({"206 without Content-Range", Answer(206, "", 10), 10, 10, 100, false,
                   R"(invalid registry range "" (want bytes 10-19/100))", true, false, 0});
  cases.push_back({"200 for a partial range", Answer(200, "", 100), 10, 10, 100, false,
                   "registry range returned HTTP 200", false, true, 200});
  // A short 200 gets the status error and the fatal flag, not the Content-Length text that a 206
  // gets.
  cases.push_back({"200 whole blob with wrong length", Answer(200, "", 99), 0, 100, 100, false,
                   "registry range returned HTTP 200", false, true, 200});
  cases.push_back({"403", Answer(403, "", 0), 0, 10, 100, false, "registry range returned HTTP 403", false, true, 403});
  cases.push_back({"404", Answer(404, "", 0), 0, 10, 100, false, "registry range returned HTTP 404", false, true, 404});
  cases.push_back({"401", Answer(401, "", 0), 0, 10, 100, false, "registry range returned HTTP 401", false, false, 401});
  cases.push_back({"503", Answer(503, "", 0), 0, 10, 100, false, "registry range returned HTTP 503", false, false, 503});
  for (const auto& c : cases) {
    auto r = CheckBlobResponse(c.resp, c.first, c.length, c.size);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) continue;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
    const RangeError* re = As<RangeError>(r.error());
    ASSERT_NE(re, nullptr) << c.name;
    EXPECT_EQ(re->protocol, c.protocol) << c.name;
    EXPECT_EQ(re->upstream_fatal, c.fatal) << c.name;
    EXPECT_EQ(re->status_code, c.status) << c.name;
  }
}

// Addresses by name, and a classification where the test decides what is
// public.
AddressRules FakeAddresses(std::map<std::string, std::vector<std::string>> hosts) {
  AddressRules rules;
  // The map is captured by copy because lookups happen after this function has returned and its
  // parameter is gone.
  rules.lookup = [hosts](const std::string& host) -> Result<std::vector<std::string>> {
    auto it = hosts.find(host);
    if (it == hosts.end()) return Fail("lookup " + host + ": no such host");
    return it->second;
  };
  return rules;  // classification stays the platform's
}

TEST(CheckRedirectTarget, Table) {
  struct Case {
    const char* name;
    std::string registry;
    std::string target;
    bool insecure;
    std::optional<std::string> pin;  // when ok
    std::string error;               // empty: ok
    bool fatal;
  };
  // IP literals are listed as themselves, so looking one up gives the same address. mixed.example
  // has its public address first, which catches a check that stops at the first answer.
  const std::map<std::string, std::vector<std::string>> hosts = {
      {"registry.example", {"203.0.113.7"}},
      {"cdn.example", {"198.51.100.9", "198.51.100.10"}},
      {"private.example", {"10.0.0.5"}},
      {"mixed.example", {"198.51.100.9", "127.0.0.1"}},
      {"192.168.1.10", {"192.168.1.10"}},
      {"192.168.1.11", {"192.168.1.11"}},
      {"198.51.100.20", {"198.51.100.20"}},
  };
  // A public registry may lead only to a host whose addresses are all public, and the first of
  // them is pinned: cdn.example gives 198.51.100.9. A registry on a private address may lead to
  // another private one, without a pin. The insecure option drops the address check but still
  // refuses user information in the URL.
  const std::vector<Case> cases = {
      {"public target pinned to its first address", "registry.example", "https://cdn.example/b?x=1", false,
       "198.51.100.9", "", false},
      {"public registry to private", "registry.example", "https://private.example/b", false, std::nullopt,
       "public registry redirected to a private address", true},
      {"one private address is enough", "registry.example", "https://mixed.example/b", false, std::nullopt,
       "public registry redirected to a private address", true},
      {"local registry within its network", "192.168.1.10:5000", "http://192.168.1.11:9000/b", false, std::nullopt,
       "", false},
      {"public IP literal is checked and pinned", "registry.example", "https://198.51.100.20/b", false,
       "198.51.100.20", "", false},
      {"user information", "registry.example", "https://u:p@cdn.example/b", false, std::nullopt,
       "invalid registry redirect", true},
      {"other scheme", "registry.example", "ftp://cdn.example/b", false, std::nullopt, "invalid registry redirect",
       true},
      {"insecure skips the check", "registry.example", "https://private.example/b", true, std::nullopt, "", false},
      {"insecure still refuses user information", "registry.example", "https://u@cdn.example/b", true, std::nullopt,
       "invalid registry redirect", true},
      {"lookup failure is returned", "registry.example", "https://unknown.example/b", false, std::nullopt,
       "lookup unknown.example: no such host", false},
  };
  for (const auto& c : cases) {
    DirectUpstream::Options opts;
    opts.repo = {c.registry, "library/app"};
    opts.insecure = c.insecure;
    opts.addresses = FakeAddresses(hosts);
    auto up = DirectUpstream::New(std::move(opts));
    auto u = http::ParseURL(c.target);
    ASSERT_TRUE(u) << c.name;
    auto r = up->CheckRedirectTarget(*u);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      // Both sides are optional, so this also tells an allowed target without a pin from a pinned
      // one.
      EXPECT_EQ(*r, c.pin) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // A false flag only demands some other kind; a failed lookup, for one, must not count as
    // fatal.
    EXPECT_EQ(ClassifyError(r.error()) == egress::kFailureUpstreamFatal, c.fatal) << c.name;
  }
}

tarplan::Plan SmallPlan() {
  MemoryImage img;
  img.layers.push_back(MemoryLayer::FromData(std::string(1000, 'a')));
  img.layers.push_back(MemoryLayer::FromData(std::string(700, 'b')));
  auto p = tarplan::Build({"registry.example/owner/app:1.2", false}, "linux/amd64", img);
  EXPECT_TRUE(p) << p.error().message();
  return *p;
}

TEST(RestoreDirect, DescriptorAndShareable) {
  auto plan = SmallPlan();
  auto up = RestoreDirect("oci:registry.example", 2, "registry.example", "registry.example/owner/app", plan);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ((*up)->ID(), "oci:registry.example");
  EXPECT_EQ((*up)->Name(), "registry.example");
  EXPECT_EQ((*up)->Priority(), 2);
  EXPECT_TRUE((*up)->Shareable());
  EXPECT_EQ((*up)->Kind(), UpstreamKind::kDirect);
  auto d = (*up)->Descriptor();
  EXPECT_EQ(d.type, "direct");
  EXPECT_EQ(d.repository, "registry.example/owner/app");
  ASSERT_TRUE(d.tar_plan.has_value());
  // Comparing encoded bytes also catches a changed key order, which comparing parsed values could
  // miss.
  EXPECT_EQ(EncodeJSON(*d.tar_plan), tarplan::MarshalPlan(plan));

  // The repository must be bare: one with a tag is refused, and so is an empty one.
  EXPECT_FALSE(RestoreDirect("x", 1, "x", "registry.example/owner/app:1.2", plan));
  EXPECT_FALSE(RestoreDirect("x", 1, "x", "", plan));

  struct Case {
    bool auth, insecure, want;
  };
  // Credentials and the insecure option each prevent sharing on their own, so each gets a row with
  // the other turned off.
  for (auto c : {Case{false, false, true}, Case{true, false, false}, Case{false, true, false}}) {
    DirectUpstream::Options opts;
    opts.repo = {"registry.example", "owner/app"};
    if (c.auth) opts.auth = oci::Credentials{"u", "p"};
    opts.insecure = c.insecure;
    EXPECT_EQ(DirectUpstream::New(std::move(opts))->Shareable(), c.want);
  }
}

TEST(DirectOpenRange, BoundsAndMemoryOnlyRanges) {
  auto plan = SmallPlan();
  const std::string layer0 = std::string(1000, 'a');
  auto up = RestoreDirect("oci:registry.example", 1, "registry.example", "registry.example/owner/app", plan);
  ASSERT_TRUE(up);
  const int64_t total = plan.total;
  struct Case {
    int64_t offset, length;
    bool ok;
  };
  // A range must start at 0 or later, have a positive length and end no later than total. From
  // total - 1, length 1 is the last byte, while length 2 would end at total + 1 and is refused.
  // total itself is no valid start.
  for (auto c : {Case{0, 1, true}, Case{total - 1, 1, true}, Case{0, total, true}, Case{total - 1, 2, false},
                 Case{-1, 5, false}, Case{0, 0, false}, Case{5, -1, false}, Case{total, 1, false}}) {
    auto r = (*up)->OpenRange(Background(), nullptr, c.offset, c.length, 1s);
    EXPECT_EQ(r.has_value(), c.ok) << c.offset << "+" << c.length;
    if (r) {
      // Closed unread, so these rows test the bounds and not the content.
      EXPECT_TRUE((*r)->Close());
      continue;
    }
    EXPECT_EQ(r.error().message(), "invalid tar offset or length");
    EXPECT_EQ(ClassifyError(r.error()), egress::kFailureProtocol);
  }
  // The config entry and the trailer come from the plan alone: no request.
  auto head = (*up)->OpenRange(Background(), nullptr, 0, 512, 1s);
  ASSERT_TRUE(head);
  StringWriter out;
  ASSERT_TRUE(Copy(out, **head));
  EXPECT_EQ(out.str(), plan.config_header);
  // A tar archive ends with two zero blocks of 512 bytes, hence the last 1024 bytes.
  auto tail = (*up)->OpenRange(Background(), nullptr, total - 1024, 1024, 1s);
  ASSERT_TRUE(tail);
  StringWriter zeros;
  ASSERT_TRUE(Copy(zeros, **tail));
  EXPECT_EQ(zeros.str(), std::string(1024, '\0'));
}

}  // namespace
}  // namespace calvane::multipull
