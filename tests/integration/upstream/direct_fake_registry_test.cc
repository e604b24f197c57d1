// The direct upstream against a scripted registry and storage server on
// loopback: authentication, the blob redirect cache, the private-address
// rule, pinning, probes and bad answers.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "integration/upstream/fake_registry.h"
#include "oci/reference.h"
#include "support/fake_upstream.h"
#include "support/manual_clock.h"
#include "support/process.h"
#include "support/proxy_fixture.h"
#include "support/tools.h"
#include "upstream/direct.h"

namespace calvane::multipull {
namespace {

using namespace std::chrono_literals;
using upstreamtest::Cert;
using upstreamtest::FakeRegistry;
using upstreamtest::MakeImage;
using upstreamtest::TestImage;

// cdn.test resolves to loopback, and every address counts as public.
DirectUpstream::Options CdnIsPublicLoopback() {
  DirectUpstream::Options opts;
  // Names other than cdn.test fall through to the system lookup, so only that one redirect host
  // behaves differently from production.
  opts.addresses.lookup = [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "cdn.test") return std::vector<std::string>{"127.0.0.1"};
    return platform::LookupHost(host);
  };
  opts.addresses.classify = [](std::string_view) -> Result<platform::AddressClass> {
    return platform::AddressClass::kGlobalUnicast;
  };
  return opts;
}

// Holds the servers, certificate, client and clock that the tests share. The calls build on each
// other: StartRegistry comes first, because NewUpstream and Resolve read the host from reg_;
// Resolve comes before any read, because the offsets passed to ReadRange are taken from its plan.
class DirectFakeRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOLS("openssl");
    std::string err;
    cert_ = upstreamtest::MakeCert(dir_.path(), &err);
    ASSERT_TRUE(cert_) << err;
    http::TransportOptions o;
    // The test certificate is trusted only through this file, so cert_ has to exist before the
    // client is built. Clients that a test makes for itself need the same ca_file to reach a TLS
    // registry.
    o.ca_file = cert_->cert_file;
    client_ = std::make_shared<http::Client>(o);
  }

  // Starts the registry with opts (TLS unless plain) and one image.
  void StartRegistry(FakeRegistry::Options opts, const std::vector<int64_t>& layers, bool plain = false) {
    // The registry gets a pointer into cert_, not a certificate of its own. cert_ is declared
    // before reg_ and therefore destroyed after it, which keeps the pointer valid while the server
    // runs.
    if (!plain) opts.cert = &*cert_;
    std::string err;
    // Tests that loop call this once per case. The assignment destroys the previous registry, so
    // request and token counters start again from zero, and any upstream still in use would be
    // left with the old host.
    reg_ = FakeRegistry::Start(std::move(opts), &err);
    ASSERT_TRUE(reg_) << err;
    image_ = MakeImage(layers);
    reg_->AddImage("test/app", "v1", image_);
  }

  // The id, label, repo and clock are overwritten whatever the caller set; the other options pass
  // through. The upstream keeps a raw pointer to the clock, so a test that wants a new clock has
  // to replace clock_ before this call and must not replace it while the upstream is in use.
  std::shared_ptr<DirectUpstream> NewUpstream(DirectUpstream::Options opts = {}) {
    opts.id = "oci:" + reg_->host();
    opts.label = reg_->host();
    opts.repo = {reg_->host(), "test/app"};
    opts.clock = clock_.get();
    return DirectUpstream::New(std::move(opts));
  }

  // The same reference serves as the canonical name and as the mirror. The test that needs them to
  // differ calls up.Resolve itself.
  Result<ArchiveSummary> Resolve(DirectUpstream& up) {
    auto ref = oci::CanonicalReference(reg_->host() + "/test/app:v1");
    EXPECT_TRUE(ref);
    auto platform = oci::ParsePlatform("linux/amd64");
    EXPECT_TRUE(platform);
    return up.Resolve(Background(), client_, *ref, *ref, *platform);
  }

  // Static because it uses no fixture state: threads can call it side by side, each with its own
  // client. Offsets count from the start of the whole tar archive, not of a layer, so callers add
  // tar_data_offset to reach layer bytes.
  static Result<std::string> ReadRange(DirectUpstream& up, const http::ClientPtr& client, int64_t offset,
                                       int64_t length, Duration stall = 5s) {
    return calvane::testing::ReadUpstreamRange(up, client, offset, length, stall);
  }

  calvane::testing::TempDir dir_;
  std::optional<Cert> cert_;
  std::unique_ptr<FakeRegistry> reg_;
  http::ClientPtr client_;  // destroyed before the servers, so they stop at once
  TestImage image_;
  // The upstream's clock; it stands still unless a test moves it.
  std::unique_ptr<calvane::testing::ManualClock> clock_ = std::make_unique<calvane::testing::ManualClock>();
};

TEST_F(DirectFakeRegistry, RangesOverTLSWithBearerTokenMatchTheBlobs) {
  // The 5-byte layer in the middle makes the archive mostly padding around it, so an error in
  // rounding sizes up to tar blocks would shift the third layer.
  StartRegistry({.bearer = true, .token_expires_in = 3600}, {300000, 5, 70000});
  auto up = NewUpstream();
  auto plan = Resolve(*up);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->layers.size(), 3u);
  EXPECT_EQ(plan->resolved_digest, image_.manifest_digest);

  // This one read crosses tar headers, padding and all three layers. It is checked against the
  // image's own bytes below and then serves as the reference for the smaller ranges.
  auto whole = ReadRange(*up, client_, 0, plan->total);
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_EQ(static_cast<int64_t>(whole->size()), plan->total);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(plan->layers[i].digest, image_.layer_digests[i]);
    EXPECT_EQ(whole->substr(plan->layers[i].tar_data_offset, image_.layers[i].size()), image_.layers[i]) << i;
  }
  const auto& l0 = plan->layers[0];
  const auto& l2 = plan->layers[2];
  struct Sub {
    int64_t offset, length;
  };
  // The ranges in order: 4096 bytes inside the first layer; its last 10 bytes and the 1990 that
  // follow it; the 512 bytes before the third layer's data, which is one tar block, with the first
  // 88 bytes of that data; the last byte of the archive; the first byte.
  for (auto s : {Sub{l0.tar_data_offset + 1000, 4096}, Sub{l0.tar_data_offset + l0.size - 10, 2000},
                 Sub{l2.tar_data_offset - 512, 600}, Sub{plan->total - 1, 1}, Sub{0, 1}}) {
    auto part = ReadRange(*up, client_, s.offset, s.length);
    ASSERT_TRUE(part) << s.offset << ": " << part.error().message();
    EXPECT_EQ(*part, whole->substr(s.offset, s.length)) << s.offset;
  }
  // One exchange serves every request within the token's reuse time.
  EXPECT_EQ(reg_->TokenExchanges(), 1);
  // Resolve and the six reads above together account for a single ping, so its result is kept as
  // well as the token.
  EXPECT_EQ(reg_->pings(), 1);
}

TEST_F(DirectFakeRegistry, PlanIsNamedByTheCanonicalReferenceNotTheMirror) {
  StartRegistry({}, {1000});
  auto up = NewUpstream();
  // Nothing is fetched from registry.example. The manifest comes from the local registry named by
  // the second reference, and only the names in the plan come from this one.
  auto canonical = oci::CanonicalReference("registry.example/test/app:v1");
  auto mirror = oci::CanonicalReference(reg_->host() + "/test/app:v1");
  ASSERT_TRUE(canonical && mirror);
  auto plan = up->Resolve(Background(), client_, *canonical, *mirror, *oci::ParsePlatform("linux/amd64"));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->reference, canonical->Name());
  EXPECT_EQ(plan->platform, "linux/amd64");
  // The entity tag is the manifest digest inside double quotes, the form HTTP gives an ETag, so it
  // changes whenever the manifest does.
  EXPECT_EQ(plan->etag, "\"" + image_.manifest_digest + "\"");
  ASSERT_TRUE(up->TarPlan());
  // The canonical name is also written into the manifest stored in the archive. Taking the
  // mirror's name here would make the archive bytes depend on which mirror served them.
  EXPECT_NE(up->TarPlan()->manifest_bytes.find("registry.example/test/app:v1"), std::string::npos);
  for (const auto& l : up->TarPlan()->layers) EXPECT_EQ(l.layer, nullptr);  // bytes come only through OpenBlob
}

TEST_F(DirectFakeRegistry, PlainHTTPRegistryNeedsInsecure) {
  StartRegistry({}, {1000}, /*plain=*/true);
  auto strict = NewUpstream();
  // Refusal is the default. It already happens in Resolve, so no plan exists that a range could be
  // read from.
  auto refused = Resolve(*strict);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("HTTP registry requires -insecure"), std::string::npos)
      << refused.error().message();

  DirectUpstream::Options opts;
  // With this set, the same server that was just refused is accepted, so the refusal came from the
  // missing option and not from the registry.
  opts.insecure = true;
  auto insecure = NewUpstream(std::move(opts));
  auto plan = Resolve(*insecure);
  ASSERT_TRUE(plan) << plan.error().message();
  auto data = ReadRange(*insecure, client_, plan->layers[0].tar_data_offset, 1000);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(*data, image_.layers[0]);
}

TEST_F(DirectFakeRegistry, TokenReuseFollowsTheLifetime) {
  struct Case {
    int64_t expires_in;
    std::chrono::seconds reused;  // still reused this long after the exchange
  };
  // A token valid for 3600 s is reused for 300 s, one valid for 60 s for 30 s, and a lifetime of 0
  // is treated like the 60 s one. The two clock steps below land one second on each side of the
  // limit, at 299 s and 301 s for the first case.
  for (auto c : {Case{3600, 300s}, Case{60, 30s}, Case{0, 30s}}) {
    StartRegistry({.bearer = true, .token_expires_in = c.expires_in}, {1000});
    // Each case starts at a fresh time. The swap is made before NewUpstream takes the pointer, and
    // the upstream of the previous case has already gone out of scope.
    clock_ = std::make_unique<calvane::testing::ManualClock>();
    auto up = NewUpstream();
    auto plan = Resolve(*up);
    ASSERT_TRUE(plan) << plan.error().message();
    const int64_t off = plan->layers[0].tar_data_offset;
    ASSERT_EQ(reg_->TokenExchanges(), 1) << c.expires_in;
    clock_->Advance(c.reused - 1s);
    ASSERT_TRUE(ReadRange(*up, client_, off, 10));
    EXPECT_EQ(reg_->TokenExchanges(), 1) << c.expires_in;
    // This brings the total to one second past the limit, so the next read must fetch a new token:
    // 29 s and then 31 s when the limit is 30 s.
    clock_->Advance(2s);
    ASSERT_TRUE(ReadRange(*up, client_, off, 10));
    EXPECT_EQ(reg_->TokenExchanges(), 2) << c.expires_in;
  }
}

TEST_F(DirectFakeRegistry, RefusedTokenIsRenewedOnceAndNeverReachesStorage) {
  StartRegistry({.bearer = true, .token_expires_in = 3600, .redirect = true}, {200000});
  auto up = NewUpstream();
  auto plan = Resolve(*up);
  ASSERT_TRUE(plan) << plan.error().message();
  const int64_t off = plan->layers[0].tar_data_offset;
  ASSERT_TRUE(ReadRange(*up, client_, off, 100));
  // Only the registry knows about the revocation. The upstream still holds the old token, and at
  // 241 s it is inside the 300 s reuse time of a 3600 s token, so the second exchange counted
  // below is caused by the refusal and not by age.
  reg_->RevokeTokens();
  clock_->Advance(241s);  // the redirect URL is stale, so the registry is asked again
  auto data = ReadRange(*up, client_, off + 100, 100);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(*data, image_.layers[0].substr(100, 100));
  EXPECT_EQ(reg_->TokenExchanges(), 2);
  EXPECT_GE(reg_->StorageRequests(), 2);
  EXPECT_FALSE(reg_->StorageSawAuthorization());
}

// The hop itself strips credentials, whatever the request that reaches it carries.
TEST_F(DirectFakeRegistry, RedirectHopSendsNoCredentials) {
  StartRegistry({.redirect = true}, {1000}, /*plain=*/true);
  DirectUpstream::Options opts;
  opts.insecure = true;
  auto up = NewUpstream(std::move(opts));
  auto plain = std::make_shared<http::Client>(http::TransportOptions{});
  // Credentials can travel in two ways, as a ready Authorization header or in the basic_auth field
  // that the client turns into one. Each is tried, since removing the header alone would leave the
  // second.
  for (bool basic : {false, true}) {
    http::Request req;
    // The URL points straight at the storage server, so the registry takes no part and nothing
    // upstream of RedirectHop could have removed the credentials.
    req.url = fmt::format("http://127.0.0.1:{}/blob/{}", reg_->StoragePort(), image_.layer_digests[0]);
    if (basic) {
      req.basic_auth = std::make_pair("user", "secret");
    } else {
      req.headers.Set("Authorization", "Bearer registry-token");
    }
    auto resp = up->RedirectHop(Background(), plain, req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    (void)resp->body->Close();
  }
  // Both requests must have arrived, otherwise the check that storage saw no credentials would
  // pass without testing anything.
  EXPECT_EQ(reg_->StorageRequests(), 2);
  EXPECT_FALSE(reg_->StorageSawAuthorization());
}

TEST_F(DirectFakeRegistry, RedirectIsAskedOncePerBlobUnderConcurrentRanges) {
  // Presigned for ten minutes from now, so the URL outlives the test.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // The date is taken in UTC because the trailing Z in the format says so. Local time would move
  // the start of the ten minutes by the zone offset.
  gmtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y%m%dT%H%M%SZ", &tm);
  std::string date_text = date;
  StartRegistry({.bearer = true,
                 .token_expires_in = 3600,
                 .redirect = true,
                 .redirect_query =
                     [date_text](int n) {
                       return fmt::format("X-Amz-Date={}&X-Amz-Expires=600&X-Amz-Signature=s{}", date_text, n);
                     }},
                {4 << 20, 1 << 20});
  auto up = NewUpstream();
  auto plan = Resolve(*up);
  ASSERT_TRUE(plan) << plan.error().message();
  constexpr int kThreads = 8;
  // Eight threads with two chunks of 256 KiB each cover the 4 MiB first layer exactly, without
  // gaps or overlap.
  constexpr int64_t kChunk = 256 << 10;
  std::atomic<int> failures{0};
  // Sized in advance, so each thread writes only to its own two slots and no lock is needed.
  // Growing the vector from the threads would break that.
  std::vector<std::string> got(kThreads * 2);
  {
    // The jthreads join when this block ends, so the checks after it read finished results.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; i++) {
      threads.emplace_back([&, i] {
        // Each thread has its own lane client, as workers do.
        http::TransportOptions o;
        o.ca_file = cert_->cert_file;
        auto lane = std::make_shared<http::Client>(o);
        for (int k = 0; k < 2; k++) {
          // Thread i reads chunks 2i and 2i+1: thread 3 takes chunks 6 and 7, which start 1536 KiB
          // and 1792 KiB into the layer.
          auto r = ReadRange(*up, lane, plan->layers[0].tar_data_offset + (i * 2 + k) * kChunk, kChunk);
          if (!r) {
            failures++;
            continue;
          }
          got[i * 2 + k] = *r;
        }
      });
    }
  }
  ASSERT_EQ(failures.load(), 0);
  for (int j = 0; j < kThreads * 2; j++) EXPECT_EQ(got[j], image_.layers[0].substr(j * kChunk, kChunk)) << j;
  // All 16 ranges, started close together with nothing cached, must share one redirect answer,
  // while storage sees each of the 16.
  EXPECT_EQ(reg_->BlobRequests(image_.layer_digests[0]), 1);
  EXPECT_EQ(reg_->StorageRequests(), kThreads * 2);
  EXPECT_FALSE(reg_->StorageSawAuthorization());
}

TEST_F(DirectFakeRegistry, ExpiredStorageURLTakesExactlyOneFreshRegistryRequest) {
  StartRegistry(
      {.redirect = true, .redirect_query = [](int n) { return fmt::format("Expires=4102444800&sig=gen{}", n); }},
      {100000});
  auto up = NewUpstream();
  auto plan = Resolve(*up);
  ASSERT_TRUE(plan) << plan.error().message();
  const int64_t off = plan->layers[0].tar_data_offset;
  const std::string& digest = image_.layer_digests[0];
  ASSERT_TRUE(ReadRange(*up, client_, off, 10));
  ASSERT_TRUE(ReadRange(*up, client_, off + 10, 10));
  // The second read went to storage with the URL cached by the first.
  EXPECT_EQ(reg_->BlobRequests(digest), 1);

  // The cached URL now answers 403, as an expired presigned URL does.
  reg_->ExpireQueriesContaining("sig=gen1");
  // The 403 from storage is handled within this call: the upstream asks the registry for a new
  // URL, signed gen2 and therefore still accepted, and repeats the read. The caller sees only the
  // data.
  auto data = ReadRange(*up, client_, off + 20, 10);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(*data, image_.layers[0].substr(20, 10));
  EXPECT_EQ(reg_->BlobRequests(digest), 2);
  // The fresh URL has replaced the stale one in the cache, so this read adds no registry request.
  ASSERT_TRUE(ReadRange(*up, client_, off + 30, 10));
  EXPECT_EQ(reg_->BlobRequests(digest), 2);
}

TEST_F(DirectFakeRegistry, URLWithoutExpiryIsReusedForFourMinutes) {
  StartRegistry({.redirect = true}, {100000});
  auto up = NewUpstream();
  auto plan = Resolve(*up);
  ASSERT_TRUE(plan) << plan.error().message();
  const int64_t off = plan->layers[0].tar_data_offset;
  const std::string& digest = image_.layer_digests[0];
  ASSERT_TRUE(ReadRange(*up, client_, off, 10));
  // The steps land on both sides of 240 s: at 239 s the URL is still reused, at 241 s the registry
  // is asked again.
  clock_->Advance(239s);
  ASSERT_TRUE(ReadRange(*up, client_, off, 10));
  EXPECT_EQ(reg_->BlobRequests(digest), 1);
  clock_->Advance(2s);
  ASSERT_TRUE(ReadRange(*up, client_, off, 10));
  EXPECT_EQ(reg_->BlobRequests(digest), 2);
}

TEST_F(DirectFakeRegistry, PublicRegistryRedirectingToPrivateAddressIsUpstreamFatal) {
  StartRegistry({.redirect = true, .storage_host = "private.test"}, {100000});
  DirectUpstream::Options opts;
  // Loopback plays a public registry; private.test names a private address.
  opts.addresses.lookup = [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "private.test") return std::vector<std::string>{"10.0.0.5"};
    return platform::LookupHost(host);
  };
  opts.addresses.classify = [](std::string_view a) -> Result<platform::AddressClass> {
    // Only the registry's loopback address is declared public. The address given for private.test
    // keeps its real class, which is what makes the redirect a move from public to private.
    if (a == "127.0.0.1") return platform::AddressClass::kGlobalUnicast;
    return platform::ClassifyAddress(a);
  };
  auto up = NewUpstream(std::move(opts));
  // Resolve still succeeds, because the rule is applied when a layer read follows the redirect.
  auto plan = Resolve(*up);
  ASSERT_TRUE(plan) << plan.error().message();
  auto r = ReadRange(*up, client_, plan->layers[0].tar_data_offset, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "public registry redirected to a private address");
  EXPECT_EQ(ClassifyError(r.error()), egress::kFailureUpstreamFatal);
  // The refusal comes before any connection, so storage must not have seen a request.
  EXPECT_EQ(reg_->StorageRequests(), 0);
}

TEST_F(DirectFakeRegistry, RedirectHostIsPinnedToTheCheckedAddress) {
  // cdn.test exists only in the test's lookup: the request reaches the
  // storage server only when it is pinned, and TLS checks the name.
  StartRegistry({.redirect = true, .storage_cert = &*cert_, .storage_host = "cdn.test"}, {100000});
  auto up = NewUpstream(CdnIsPublicLoopback());
  auto plan = Resolve(*up);
  ASSERT_TRUE(plan) << plan.error().message();
  auto r = ReadRange(*up, client_, plan->layers[0].tar_data_offset + 5, 50);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, image_.layers[0].substr(5, 50));
  EXPECT_EQ(reg_->StorageRequests(), 1);
}

TEST_F(DirectFakeRegistry, ProbeReadsTheFirstNonEmptyLayerCutToItsSize) {
  struct Case {
    std::vector<int64_t> layers;
    int64_t probe;
    std::string want_range;
  };
  // A probe length of 0 means the default of 64 KiB, bytes 0 to 65535. The second case is cut to
  // its 1000-byte first layer although a larger one follows, and the third skips the empty layer
  // and asks for the 100 bytes given.
  for (const auto& c : {Case{{300000}, 0, "bytes=0-65535"}, Case{{1000, 300000}, 0, "bytes=0-999"},
                        Case{{0, 5000}, 100, "bytes=0-99"}}) {
    StartRegistry({}, c.layers);
    auto up = NewUpstream();
    auto plan = Resolve(*up);
    ASSERT_TRUE(plan) << plan.error().message();
    // Counted after Resolve, so that the one additional request can only come from Probe.
    const size_t before = reg_->BlobRanges().size();
    auto r = up->Probe(Background(), client_, c.probe, 5s);
    ASSERT_TRUE(r) << r.error().message();
    auto ranges = reg_->BlobRanges();
    ASSERT_EQ(ranges.size(), before + 1);
    EXPECT_EQ(ranges.back(), c.want_range);
  }
}

TEST_F(DirectFakeRegistry, BadBlobAnswersGiveTheRightRangeErrors) {
  struct Case {
    const char* name;
    std::function<void(const std::string& data, int& status, std::vector<std::pair<std::string, std::string>>& h,
                       std::string& body)>
        answer;
    std::string text;
    egress::FailureKind kind;
  };
  // The test reads bytes 100..199 of a 5000-byte layer.
  const std::vector<Case> cases = {
      {"206 naming another blob size",
       [](const std::string& d, int& s, auto& h, std::string& b) {
         // The range itself is right and the body has the right length. Only the total is wrong,
         // which means the answer belongs to some other blob.
         s = 206;
         h = {{"Content-Range", "bytes 100-199/9999"}};
         b = d.substr(100, 100);
       },
       R"(invalid registry range "bytes 100-199/9999" (want bytes 100-199/5000))", egress::kFailureProtocol},
      {"206 with a short body",
       [](const std::string& d, int& s, auto& h, std::string& b) {
         // The header promises the full 100 bytes, so only the comparison of Content-Length with
         // the requested length finds the missing one.
         s = 206;
         h = {{"Content-Range", "bytes 100-199/5000"}};
         b = d.substr(100, 99);
       },
       "registry Content-Length 99 != requested 100", egress::kFailureProtocol},
      {"200 for a partial range",
       [](const std::string& d, int& s, auto&, std::string& b) {
         // The whole layer is correct data, but it starts at byte 0. Taking its first 100 bytes
         // would put the wrong content at offset 100.
         s = 200;
         b = d;
       },
       "registry range returned HTTP 200", egress::kFailureUpstreamFatal},
      {"403", [](const std::string&, int& s, auto&, std::string&) { s = 403; }, "registry range returned HTTP 403",
       egress::kFailureUpstreamFatal},
      {"404", [](const std::string&, int& s, auto&, std::string&) { s = 404; }, "registry range returned HTTP 404",
       egress::kFailureUpstreamFatal},
      {"401 twice", [](const std::string&, int& s, auto&, std::string&) { s = 401; },
       "registry range returned HTTP 401", egress::kFailureAuth},
      {"503", [](const std::string&, int& s, auto&, std::string&) { s = 503; }, "registry range returned HTTP 503",
       egress::kFailureTransient},
  };
  StartRegistry({}, {5000});
  DirectUpstream::Options opts;
  opts.insecure = false;
  auto up = NewUpstream(std::move(opts));
  auto plan = Resolve(*up);
  ASSERT_TRUE(plan) << plan.error().message();
  // One upstream goes through all the cases, so a failure must leave nothing behind that changes
  // the next result. The hook answers every request alike, so in the 401 case the repeated attempt
  // is refused too and the failure counts as one of authentication.
  for (const auto& c : cases) {
    reg_->SetBlobHook([&c](const std::string&, const std::string& data, int& status, auto& headers, std::string& body) {
      c.answer(data, status, headers, body);
      return true;
    });
    auto r = ReadRange(*up, client_, plan->layers[0].tar_data_offset + 100, 100);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
    EXPECT_EQ(ClassifyError(r.error()), c.kind) << c.name;
  }
}

TEST_F(DirectFakeRegistry, SilentRegistryIsCancelledAfterTheStallTimeoutAndCloseWakesARead) {
  StartRegistry({}, {5000});
  auto up = NewUpstream();
  auto plan = Resolve(*up);
  ASSERT_TRUE(plan) << plan.error().message();
  // The registry holds every blob answer until the test lets it go (two
  // minutes at most): whatever ends a request before that is the client's.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> answered{0};
    void Open() {
      {
        std::lock_guard lock(mu);
        open = true;
      }
      cv.notify_all();
    }
  };
  // Shared because the hook may still be waiting on a server thread when the test body returns.
  // The copy in the hook keeps the mutex alive until then.
  auto gate = std::make_shared<Gate>();
  reg_->SetBlobHook([gate](const std::string&, const std::string&, int& status, auto&, std::string&) {
    {
      std::unique_lock lock(gate->mu);
      gate->cv.wait_for(lock, 120s, [&] { return gate->open; });
    }
    // Counted only after the wait, so a value of 0 means that no answer has been let go yet.
    ++gate->answered;
    status = 503;
    return true;
  });
  // Opens the gate on every way out, including a failed ASSERT. Otherwise held requests could keep
  // the server busy for up to the 120 s of the wait while the fixture is torn down.
  struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() { gate->Open(); }
  } open_at_end{gate};
  const int64_t off = plan->layers[0].tar_data_offset;

  // No response headers within the stall timeout: the request is cancelled.
  auto r = ReadRange(*up, client_, off, 10, 200ms);
  ASSERT_FALSE(r);
  // Silence before the headers ends in a cancellation. Silence in the middle of a body gives a
  // stall error instead, as BodyThatGoesSilentFailsWithTheStallError checks.
  EXPECT_TRUE(r.error().Is(kErrCanceled)) << r.error().message();
  EXPECT_EQ(gate->answered.load(), 0);

  // A read blocked on the registry returns once another task closes the stream.
  auto stream = up->OpenRange(Background(), client_, off, 10, 10s);
  // The stream is handed out although the registry has not answered, so the failure shows up in
  // Read and not here.
  ASSERT_TRUE(stream);
  // Close comes after 100 ms, long before the 10 s stall limit, so the limit cannot be what ends
  // the read. The thread is declared after the stream and therefore joins before the stream is
  // destroyed.
  std::jthread closer([&] {
    std::this_thread::sleep_for(100ms);
    (void)(*stream)->Close();
  });
  char buf[16];
  auto n = (*stream)->Read(buf);
  EXPECT_FALSE(n);
  EXPECT_EQ(gate->answered.load(), 0) << "the read ended while the registry still held its answer";
}

}  // namespace
}  // namespace calvane::multipull

namespace calvane::multipull {
namespace {

TEST_F(DirectFakeRegistry, BlobsServedByTheRegistryAreFetchedConcurrently) {
  StartRegistry({}, {100000});
  auto up = NewUpstream();
  auto plan = Resolve(*up);
  ASSERT_TRUE(plan) << plan.error().message();
  const int64_t off = plan->layers[0].tar_data_offset;
  ASSERT_TRUE(ReadRange(*up, client_, off, 10));  // the registry serves this blob itself
  std::atomic<int> in_flight{0}, max_in_flight{0};
  reg_->SetBlobHook(
      [&](const std::string& range, const std::string& data, int& status, auto& headers, std::string& body) {
        int now = ++in_flight;
        // Keeps the highest count seen. A failed exchange reloads seen, so with now at 2 the loop
        // ends at once if another thread has stored 3 meanwhile, and tries again if the stored
        // value is still lower.
        int seen = max_in_flight.load();
        while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
        }
        // Holds each answer long enough for the other threads' requests to arrive, if the upstream
        // lets them through.
        std::this_thread::sleep_for(300ms);
        --in_flight;
        long long first = 0, last = 0;
        // Both ends of an HTTP range are inclusive, hence the + 1 below: bytes=1000-1999 is 1000
        // bytes.
        sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last);
        status = 206;
        headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", first, last, data.size())}};
        body = data.substr(first, last - first + 1);
        return true;
      });
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 3; i++) {
      threads.emplace_back([&, i] {
        auto lane = std::make_shared<http::Client>(http::TransportOptions{.ca_file = cert_->cert_file});
        auto r = ReadRange(*up, lane, off + i * 1000, 1000);
        EXPECT_TRUE(r) << r.error().message();
      });
    }
  }
  // Two overlapping requests already rule out one-at-a-time fetching. Asking for all three would
  // fail whenever one thread started late.
  EXPECT_GE(max_in_flight.load(), 2);
}

}  // namespace
}  // namespace calvane::multipull

namespace calvane::multipull {
namespace {

TEST_F(DirectFakeRegistry, PinnedPlainHTTPTargetThroughAProxyNamesTheCheckedAddress) {
  REQUIRE_TOOLS("tinyproxy");
  std::string err;
  auto proxy = calvane::testing::Tinyproxy::Start({}, &err);
  ASSERT_TRUE(proxy) << err;
  // Plain-HTTP storage named cdn.test, which only the test's lookup knows:
  // the proxy can reach it only when the request line names the address.
  StartRegistry({.redirect = true, .storage_host = "cdn.test"}, {100000});
  auto up = NewUpstream(CdnIsPublicLoopback());
  auto plan = Resolve(*up);
  ASSERT_TRUE(plan) << plan.error().message();
  // The lane trusts the test certificate as well, since it asks the TLS registry for the redirect
  // before it goes to the plain-HTTP storage.
  auto lane = std::make_shared<http::Client>(http::TransportOptions{
      .proxy_mode = http::ProxyMode::kFixed, .proxy_url = proxy->url(), .ca_file = cert_->cert_file});
  auto r = ReadRange(*up, lane, plan->layers[0].tar_data_offset + 7, 70);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, image_.layers[0].substr(7, 70));
  // The proxy was asked for the address, not the name. (It rebuilds Host
  // from the request line, as proxies must, so the storage sees the address.)
  EXPECT_EQ(reg_->StorageRequests(), 1);
  const std::string log = calvane::testing::ReadFile(proxy->log_path());
  EXPECT_NE(log.find("127.0.0.1:" + std::to_string(reg_->StoragePort()) + "/blob/"), std::string::npos) << log;
}

}  // namespace
}  // namespace calvane::multipull

namespace calvane::multipull {
namespace {

TEST_F(DirectFakeRegistry, BodyThatGoesSilentFailsWithTheStallError) {
  StartRegistry({}, {100000});
  auto up = NewUpstream();
  auto plan = Resolve(*up);
  ASSERT_TRUE(plan) << plan.error().message();
  // Set after Resolve, so the manifest arrives whole. The layer body then stops after 1000 of the
  // 5000 bytes requested.
  reg_->SetStallAfter(1000);
  // A server that gave up would end the body with a different error.
  auto r = ReadRange(*up, client_, plan->layers[0].tar_data_offset, 5000, 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "upstream stalled for 300ms with no data");
  const RangeError* re = As<RangeError>(r.error());
  ASSERT_NE(re, nullptr);
  EXPECT_TRUE(re->stall);
  // A stall counts as transient, like a 503, and not as a fault of the upstream that would be
  // fatal.
  EXPECT_EQ(ClassifyError(r.error()), egress::kFailureTransient);
}

}  // namespace
}  // namespace calvane::multipull
