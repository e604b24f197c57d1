// The catalog in-process: the web APIs played by a stand-in on loopback,
// registries by docker-registry (or by the stand-in where no real registry
// misbehaves the way a case needs).
#include "oci/catalog.h"

#include <gtest/gtest.h>

#include <set>

#include "base/sha256.h"
#include "oci/registry.h"
#include "support/catalog_server.h"
#include "support/process.h"
#include "support/registry_fixture.h"

namespace calvane::oci {
namespace {

using namespace calvane::testing;

// Calls Catalog directly and compares the rows or error messages it returns, without a client
// process or printed tables. The API tests use two CatalogServers, one for each web API, so that
// requests to the first and to the fallback can be counted apart. The registry tests push images
// to a RegistryFixture and compare names, digests and exact byte sizes, and the last test lets a
// CatalogServer play a faulty registry. Catalog's fields, such as limit and user, are changed
// between calls on the same object, so a value stays in force until it is set again.
http::ClientPtr PlainClient(const std::string& ca_file = "") {
  return std::make_shared<http::Client>(http::TransportOptions{.ca_file = ca_file});
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// GoogleTest finds PrintTo through the namespace of its argument, so these functions must stand in
// calvane::oci itself. That is why the unnamed namespace is closed before them and opened again
// after them.
void PrintTo(const RepositoryInfo& r, std::ostream* os) {
  *os << "{" << r.name << " | " << r.stars << " | " << r.pulls << " | " << r.updated << " | " << r.description << "}";
}
void PrintTo(const PlatformInfo& p, std::ostream* os) {
  *os << "{" << p.platform << " " << p.digest << " " << p.size << "}";
}
// Printing the platforms goes back through GoogleTest, which uses the PrintTo for PlatformInfo on
// each element.
void PrintTo(const TagInfo& t, std::ostream* os) {
  *os << "{" << t.name << " | " << t.updated << " | " << ::testing::PrintToString(t.platforms) << "}";
}

namespace {

// Compared with PlatformInfo's size to the byte, so counting the config or the manifest as well
// would make the tests fail.
int64_t LayerSum(const TestImage& img) {
  int64_t n = 0;
  for (const auto& l : img.layers) n += static_cast<int64_t>(l.bytes.size());
  return n;
}

class CatalogAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.Start());
    ASSERT_TRUE(hub_.Start());
    catalog_.client = PlainClient();
    catalog_.catalog_api = provider_.url();
    // This base address ends in a slash and the provider's does not. Requests must arrive under
    // the same kind of path for both, so joining base and path may not double the slash.
    catalog_.hub_api = hub_.url() + "/";
  }
  CatalogServer provider_, hub_;
  Catalog catalog_;
};

TEST_F(CatalogAPITest, QueryReadsBothShapesAndNamesEveryFailure) {
  const Json recs = Json::array({Json::object({{"name", "a"}})});
  // An empty error means that the call must succeed with the given number of records. Otherwise
  // the error message has to contain the text, which leaves room for wording that comes from the
  // JSON parser.
  struct Case {
    const char* what;
    CatalogAnswer answer;
    std::string error;  // "" when records are expected
    size_t records = 0;
  } cases[] = {
      {"code, data and list", {200, CodeDataList(recs)}, "", 1},
      {"code as text", {200, CodeDataList(recs, "0")}, "", 1},
      {"empty list counts as present", {200, R"({"data":{"list":[]},"results":[{"name":"b"}]})"}, "", 0},
      {"results", {200, HubResults(Json::array({Json::object(), Json::object()}))}, "", 2},
      {"no code, null list: results", {200, R"({"data":{"list":null},"results":[null]})"}, "", 1},
      {"API code", {200, CodeDataList(recs, 500)}, "API code 500"},
      {"API code as a float keeps its text", {200, R"({"code":4.0e2})"}, "API code 4.0e2"},
      {"neither list", {200, R"({"code":0,"data":{},"message":"ok"})"}, "unrecognized catalog response"},
      {"not an object", {200, "[1,2]"}, "unrecognized catalog response"},
      {"non-200", {503, "{}"}, "HTTP 503 Service Unavailable"},
      {"not found", {404, "nope", "text/plain"}, "HTTP 404 Not Found"},
      {"malformed", {200, R"({"code":0,"data":{"list":[{"name":"x",}]}})"}, "parse error"},
      {"list entry not an object", {200, R"({"results":["x"]})"}, "a list entry is not an object"},
      {"over the cap", {200, std::string(8388609, ' ')}, "body exceeds 8388608 bytes"},
  };
  // Some cases settle which part of the answer wins. An empty data.list beats a filled results
  // list and gives 0 records, a null list gives way to results, and a non-zero code is an error
  // even when a list is there. The code 4.0e2 is quoted as it was sent, not as 400.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case replaces the answer stored under the same path, while the requests are kept for
    // the check after the loop.
    provider_.Set("/q", c.answer);
    auto r = catalog_.query(Background(), provider_.url() + "/q", {{"b", "x y"}, {"a", "1/2&3"}});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->size(), c.records);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Has(r.error().message(), c.error)) << r.error().message();
    }
  }
  // Keys in sorted order, values URL-encoded.
  for (const auto& req : provider_.Requests("/q")) EXPECT_EQ(req.query, "a=1%2F2%263&b=x+y");
}

TEST_F(CatalogAPITest, SearchTurnsRecordsIntoRowsAndFallsThroughToDockerHub) {
  // With a limit of 2 the result is the first and the third record: the second has no name and
  // does not use up a place, and "third" comes after the limit is reached. "team/app" keeps its
  // name despite the namespace, since it already has a slash, and 1.50 stars are shown as "1.5".
  const Json provider_rows = Json::array({
      Json::object({{"repository_name", "redis"}, {"namespace", "bitnami"}, {"star_count", 12},
                    {"pull_count", "1.2M"}, {"last_updated", "2024-05-01T10:00:00Z"}, {"description", "Redis"}}),
      Json::object({{"description", "a record without a name"}}),
      Json::object({{"name", "team/app"}, {"namespace", "other"}, {"stars", 1.50}, {"short_description", "x"}}),
      Json::object({{"repo_name", "third"}}),
  });
  const Json hub_rows = Json::array({Json::object(
      {{"repo_name", "nginx"}, {"star_count", 20000}, {"pull_count", 1000000000}, {"short_description", "web"}})});
  // A record without any name field and one with an empty name are equally useless, so a list made
  // up of such records counts as no answer.
  const Json nameless = Json::array({Json::object({{"star_count", 3}}), Json::object({{"name", ""}})});
  const std::vector<RepositoryInfo> from_provider = {
      {"bitnami/redis", "12", "1.2M", "2024-05-01T10:00:00Z", "Redis"},
      {"team/app", "1.5", "", "", "x"},
  };
  const std::vector<RepositoryInfo> from_hub = {{"nginx", "20000", "1000000000", "", "web"}};
  // In the last case valid JSON is followed by 8 MiB of newlines. White space after a JSON value
  // is allowed, so the size limit is the one thing that can reject that body.
  struct Case {
    const char* what;
    CatalogAnswer provider;
    bool hub_asked;
    std::vector<RepositoryInfo> rows;
  } cases[] = {
      {"provider answers; the limit stops at 2 rows", {200, CodeDataList(provider_rows)}, false, from_provider},
      {"provider's empty list: no rows, no fall-through", {200, CodeDataList(Json::array())}, false, {}},
      {"only records without names", {200, CodeDataList(nameless)}, true, from_hub},
      {"API code", {200, CodeDataList(provider_rows, 1001)}, true, from_hub},
      {"non-200", {502, "bad gateway", "text/plain"}, true, from_hub},
      {"malformed", {200, "{\"code\":0,"}, true, from_hub},
      {"over the cap", {200, CodeDataList(provider_rows) + std::string(8 << 20, '\n')}, true, from_hub},
  };
  // Stored once, ahead of the loop: Clear forgets requests but not answers, so Docker Hub is ready
  // to answer in every case, and hub_asked tells whether it may be used.
  hub_.Set(kHubSearch, {200, HubResults(hub_rows)});
  catalog_.limit = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    provider_.Clear();
    hub_.Clear();
    provider_.Set(kCatalogSearch, c.provider);
    auto rows = catalog_.Search(Background(), "nginx");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(*rows, c.rows);
    // Exactly one request, in the failing cases too: the search moves on to Docker Hub and does
    // not ask the provider again.
    ASSERT_EQ(provider_.Requests(kCatalogSearch).size(), 1u);
    EXPECT_EQ(provider_.Requests(kCatalogSearch)[0].query, "page=1&page_size=2&query=nginx");
    EXPECT_EQ(hub_.Requests(kHubSearch).size(), c.hub_asked ? 1u : 0u);
    if (c.hub_asked) {
      EXPECT_EQ(hub_.Requests(kHubSearch)[0].query, "page=1&page_size=2&query=nginx");
    }
  }

  // Both fail: one sentence that points elsewhere.
  provider_.Set(kCatalogSearch, {500, "{}"});
  // Docker Hub replies with status 200 here, but with nameless records alone. That has to count as
  // a failure as well, and not as an empty result.
  hub_.Set(kHubSearch, {200, HubResults(nameless)});
  auto none = catalog_.Search(Background(), "nginx");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "search unavailable on 1ms and Docker Hub; try 'tags IMAGE' or 'pull IMAGE' directly");

  // A cancelled context ends the search with its own error.
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the search starts. The caller must be able to recognise the cancellation, so
  // it may not be turned into the general sentence about both APIs being unavailable.
  cancel();
  auto cancelled = catalog_.Search(ctx, "nginx");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(kErrCanceled)) << cancelled.error().message();
}

TEST_F(CatalogAPITest, HubTagsKeepSupportedPlatformsAndTheNewestPush) {
  // The s390x image carries the latest push date, 2030, but its platform is not supported, so it
  // must not set the tag's date. A list entry that is no object is skipped, the size "big" becomes
  // 0, images given as a text yield no platforms, and the record without a name is dropped.
  const Json records = Json::array({
      Json::object({{"tag_name", "1.27-alpine"},
                    {"last_updated", "2024-05-01T00:00:00Z"},
                    {"images", Json::array({
                                   Json::object({{"os", "linux"}, {"architecture", "amd64"}, {"digest", "sha256:aa"},
                                                 {"size", 3145728}, {"last_pushed", "2024-06-02T00:00:00Z"}}),
                                   Json::object({{"os", "linux"}, {"architecture", "s390x"}, {"size", 1},
                                                 {"last_pushed", "2030-01-01T00:00:00Z"}}),
                                   "not an object",
                                   Json::object({{"os", "linux"}, {"architecture", "arm64"}, {"digest", "sha256:bb"},
                                                 {"size", "1048576"}}),
                               })}}),
      Json::object({{"name", "latest"}, {"images", Json::array({Json::object(
                                                      {{"os", "linux"}, {"architecture", "amd64"}, {"size", "big"}})})}}),
      Json::object({{"name", "1.27-alpine-slim"}, {"last_pushed", "2024-01-01"}, {"images", "none"}}),
      Json::object({{"last_updated", "2024-01-01"}}),
  });
  provider_.Set(kCatalogTags, {200, CodeDataList(records)});
  struct Case {
    std::string filter;
    int limit;
    std::vector<TagInfo> want;
  } cases[] = {
      {"",
       0,
       {{"1.27-alpine",
         "2024-06-02T00:00:00Z",
         {{"linux/amd64", "sha256:aa", 3145728}, {"linux/arm64", "sha256:bb", 1048576}}},
        {"latest", "", {{"linux/amd64", "", 0}}},
        {"1.27-alpine-slim", "2024-01-01", {}}}},
      {"alpine", 1, {{"1.27-alpine", "2024-06-02T00:00:00Z",
                      {{"linux/amd64", "sha256:aa", 3145728}, {"linux/arm64", "sha256:bb", 1048576}}}}},
      {"nothing", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    provider_.Clear();
    catalog_.limit = c.limit;
    auto rows = catalog_.HubTags(Background(), "library/nginx", c.filter);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(*rows, c.want);
    auto reqs = provider_.Requests(kCatalogTags);
    ASSERT_EQ(reqs.size(), 1u);
    // A limit of 0 means no limit on the rows, but the request still needs a page size, which is
    // then 30. The slash in the repository name is sent as %2F.
    EXPECT_EQ(reqs[0].query, "page=1&page_size=" + std::to_string(c.limit > 0 ? c.limit : 30) +
                                 "&repositories=library%2Fnginx&search=" + c.filter +
                                 "&sort_by=last_updated&sort_order=DESC");
  }
  // The HTTP status is 200 and the records are valid, but the code inside the body is not 0, so
  // the records must not be used.
  provider_.Set(kCatalogTags, {200, CodeDataList(records, 429)});
  auto refused = catalog_.HubTags(Background(), "library/nginx", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "API code 429");
}

// Holds no state. It checks that the tools for a real registry are there, and a failure here keeps
// the test body from running.
class CatalogRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"docker-registry", "curl", "openssl"}) {
      ASSERT_TRUE(HaveTool(t)) << t << " is installed by scripts/install-deps.sh";
    }
  }
};

TEST_F(CatalogRegistryTest, OneTagShowsItsSupportedPlatformsWithSizesAndDigests) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start());
  auto amd = MakeImage(ManifestKind::kOCI, "amd64", {RandomLayer(3000), RandomLayer(5000, false)});
  auto arm = MakeImage(ManifestKind::kOCI, "arm64", {RandomLayer(2000)});
  auto s390 = MakeImage(ManifestKind::kOCI, "s390x", {RandomLayer(1000)});
  auto index = MakeIndex(ManifestKind::kOCI, {amd, s390, arm}, /*attestation=*/true);
  ASSERT_TRUE(reg.PushIndex("team/multi", "v1", index));
  // An index in the Docker format with one image. The image is made in place, so its digest and
  // layers are read back from the index further down.
  auto list = MakeIndex(ManifestKind::kDocker, {MakeImage(ManifestKind::kDocker, "arm64", {RandomLayer(700)})});
  ASSERT_TRUE(reg.PushIndex("team/list", "v1", list));
  auto arm_only = MakeImage(ManifestKind::kDocker, "arm64", {RandomLayer(4000), RandomLayer(100)});
  ASSERT_TRUE(reg.PushImage("team/armonly", "v2", arm_only));
  ASSERT_TRUE(reg.PushImage("team/s390", "v1", s390));

  const std::vector<PlatformInfo> both = {{"linux/amd64", amd.digest, LayerSum(amd)},
                                          {"linux/arm64", arm.digest, LayerSum(arm)}};
  const auto& list_arm = list.images[0];
  // For a reference by digest the row's name is the digest itself. With a single tag the limit
  // counts platforms: a limit of 1 on the index with two supported images leaves amd64, the first
  // of them.
  struct Case {
    std::string ref;
    int limit;
    std::vector<TagInfo> want;
  } cases[] = {
      {"team/multi:v1", 0, {{"v1", "", both}}},
      {"team/multi@" + index.digest, 0, {{index.digest, "", both}}},
      {"team/multi:v1", 1, {{"v1", "", {both[0]}}}},
      {"team/list:v1", 0, {{"v1", "", {{"linux/arm64", list_arm.digest, LayerSum(list_arm)}}}}},
      {"team/armonly:v2", 0, {{"v2", "", {{"linux/arm64", arm_only.digest, LayerSum(arm_only)}}}}},
  };
  Catalog catalog;
  catalog.client = PlainClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    catalog.limit = c.limit;
    auto rows = catalog.Tags(Background(), reg.host() + "/" + c.ref, "");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(*rows, c.want);
  }

  // The limit of the last case would still be in force, so it is reset. An image for s390x alone
  // gives an error and not an empty list, because the tag exists but has nothing to offer.
  catalog.limit = 0;
  auto none = catalog.Tags(Background(), reg.host() + "/team/s390:v1", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "cannot list tags for " + reg.host() +
                                        "/team/s390:v1: no linux/amd64 or linux/arm64 image for this tag");
  auto missing = catalog.Tags(Background(), reg.host() + "/team/none:v1", "");
  ASSERT_FALSE(missing);
  // The rest of the message depends on what the registry replies, so the fixed beginning is all
  // that is compared.
  EXPECT_TRUE(missing.error().message().starts_with("cannot list tags for " + reg.host() + "/team/none:v1: "))
      << missing.error().message();
}

TEST_F(CatalogRegistryTest, TagListKeepsRegistryOrderFilterAndLimit) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start());
  auto img = MakeImage(ManifestKind::kOCI, "amd64", {RandomLayer(100)});
  for (const auto* t : {"1.0", "1.0-alpine", "2.0", "2.0-alpine", "latest"}) ASSERT_TRUE(reg.PushImage("team/app", t, img));
  Catalog catalog;
  catalog.client = PlainClient();
  // The registry's own order, whatever it is, is the order of every answer.
  auto all = catalog.Tags(Background(), reg.host() + "/team/app", "");
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> order, alpine;
  for (const auto& r : *all) order.push_back(r.name);
  for (const auto& t : order) {
    if (t.ends_with("-alpine")) alpine.push_back(t);
  }
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()),
            (std::set<std::string>{"1.0", "1.0-alpine", "2.0", "2.0-alpine", "latest"}));
  // The set above would hide a tag that was listed twice, so the count is checked as well. It also
  // makes order[0] and order[1] below valid.
  ASSERT_EQ(order.size(), 5u);
  // A filter that matches no tag is a success with no rows, unlike the tag without a supported
  // platform, which is an error.
  struct Case {
    std::string filter;
    int limit;
    std::vector<std::string> want;
  } cases[] = {
      {"alpine", 0, alpine},
      {"", 2, {order[0], order[1]}},
      {"zzz", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter + "/" + std::to_string(c.limit));
    catalog.limit = c.limit;
    auto rows = catalog.Tags(Background(), reg.host() + "/team/app", c.filter);
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<std::string> names;
    for (const auto& r : *rows) {
      names.push_back(r.name);
      // A registry's tag list holds names and nothing else, so date and platforms stay empty and
      // no further lookups are made to fill them.
      EXPECT_TRUE(r.updated.empty() && r.platforms.empty());
    }
    EXPECT_EQ(names, c.want);
  }
}

TEST_F(CatalogRegistryTest, CredentialsGoOnlyOverHTTPS) {
  RegistryFixture tls, plain;
  ASSERT_TRUE(tls.Start({.tls = true, .htpasswd = true}));
  ASSERT_TRUE(plain.Start({.htpasswd = true}));
  auto img = MakeImage(ManifestKind::kOCI, "amd64", {RandomLayer(100)});
  ASSERT_TRUE(tls.PushImage("team/private", "v1", img));
  ASSERT_TRUE(plain.PushImage("team/private", "v1", img));

  Catalog catalog;
  // The client trusts the TLS registry's CA for the whole test, so the failures below are not
  // caused by its certificate.
  catalog.client = PlainClient(tls.ca_file());
  catalog.user = tls.user();
  catalog.password = tls.password();
  auto rows = catalog.Tags(Background(), tls.host() + "/team/private", "");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], (TagInfo{"v1", "", {}}));
  // Asking for one tag needs the manifest as well as the login, and with both the platform, digest
  // and size are filled in.
  auto one = catalog.Tags(Background(), tls.host() + "/team/private:v1", "");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ((*one)[0].platforms, (std::vector<PlatformInfo>{{"linux/amd64", img.digest, LayerSum(img)}}));

  // Switched to the plain registry's own login, so that the refusal is due to the missing HTTPS
  // and not to a wrong password.
  catalog.user = plain.user();
  catalog.password = plain.password();
  auto refused = catalog.Tags(Background(), plain.host() + "/team/private", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Has(refused.error().message(), "authenticated registry requests require HTTPS"))
      << refused.error().message();
  EXPECT_EQ(refused.error().message().find(plain.password()), std::string::npos);

  // The password is now wrong for the TLS registry, where credentials may be sent. The registry's
  // 401 has to reach the caller.
  catalog.password = "wrong";
  catalog.user = tls.user();
  auto wrong = catalog.Tags(Background(), tls.host() + "/team/private", "");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Has(wrong.error().message(), "401")) << wrong.error().message();
}

// Registries that misbehave in ways docker-registry never does.
TEST(CatalogBadRegistryTest, EndlessPagesAndManifestsThatAreNotJSONAreClearErrors) {
  CatalogServer reg;
  ASSERT_TRUE(reg.Start());
  ServeEndlessTagList(reg, "team/endless");
  const std::string not_json = "<html>maintenance</html>";
  // The index entry uses the true digest and length of the body, so the content matches its
  // digest, and the one thing wrong with it is that it is not JSON.
  const std::string not_json_digest = Sha256Digest(not_json);
  // Two ways for the same bad body to arrive: under a proper manifest type and as text/html. Both
  // must end in a parse error that names the reference.
  reg.Set("/v2/team/broken/manifests/v1", {200, not_json, std::string(kMediaTypeOCIManifest)});
  reg.Set("/v2/team/generic/manifests/v1", {200, not_json, "text/html"});
  reg.Set("/v2/team/badlist/tags/list", {200, "{\"tags\":[\"a\",", "application/json"});
  // An index whose only entry's manifest is not JSON: the platform is still
  // shown, its size is unknown.
  const std::string index = EncodeJSON(Json::object(
      {{"schemaVersion", 2},
       {"mediaType", kMediaTypeOCIIndex},
       {"manifests", Json::array({Json::object({{"mediaType", kMediaTypeOCIManifest},
                                                {"digest", not_json_digest},
                                                {"size", not_json.size()},
                                                {"platform", {{"os", "linux"}, {"architecture", "amd64"}}}})})}}));
  reg.Set("/v2/team/index/manifests/v1", {200, index, std::string(kMediaTypeOCIIndex)});
  reg.Set("/v2/team/index/manifests/" + not_json_digest, {200, not_json, std::string(kMediaTypeOCIManifest)});

  Catalog catalog;
  catalog.client = PlainClient();
  // A thousand pages on a loaded machine may take a while; the bound under
  // test is the page count, not the clock.
  catalog.timeout = std::chrono::minutes(5);
  const std::string host = reg.host();
  // No tag matches this filter, so the listing cannot stop for having enough rows and runs on to
  // the page limit.
  auto endless = catalog.Tags(Background(), host + "/team/endless", "no-such-tag");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(), "cannot list tags for " + host + "/team/endless: list tags of " + host +
                                           "/team/endless: the registry kept paging after 1000 pages");
  // The limit must hold exactly: as many requests as kMaxTagListPages allows, and not one more to
  // find out whether the list goes on.
  EXPECT_EQ(reg.Requests("/v2/team/endless/tags/list").size(), static_cast<size_t>(kMaxTagListPages));
  // With enough matches the listing stops early.
  reg.Clear();
  // Three rows cost three requests, as each page adds one match, so the paging has to stop as soon
  // as the limit is reached and not read on to the last page.
  catalog.limit = 3;
  auto first = catalog.Tags(Background(), host + "/team/endless", "build");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 3u);
  EXPECT_EQ(reg.Requests("/v2/team/endless/tags/list").size(), 3u);

  for (const char* repo : {"broken", "generic"}) {
    SCOPED_TRACE(repo);
    auto r = catalog.Tags(Background(), host + "/team/" + repo + ":v1", "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("cannot list tags for " + host + "/team/" + repo + ":v1: "));
    EXPECT_TRUE(Has(r.error().message(), "parse")) << r.error().message();
  }
  // The list breaks off inside the array. The one complete tag "a" must not be returned as if it
  // were the whole list.
  auto bad_list = catalog.Tags(Background(), host + "/team/badlist", "");
  ASSERT_FALSE(bad_list);
  EXPECT_TRUE(Has(bad_list.error().message(), "parse tag list")) << bad_list.error().message();

  auto sized = catalog.Tags(Background(), host + "/team/index:v1", "");
  ASSERT_TRUE(sized) << sized.error().message();
  // A size of 0 stands for unknown. One unreadable manifest costs its row the size, while platform
  // and digest come from the index and the call still succeeds.
  EXPECT_EQ(*sized, (std::vector<TagInfo>{{"v1", "", {{"linux/amd64", not_json_digest, 0}}}}));
}

}  // namespace
}  // namespace calvane::oci
