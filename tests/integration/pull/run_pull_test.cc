// RunPull called in-process against a real registry: what the browser
// interface sees through OnProgress (phases, route meters), installing
// without overwrite, and the checks that come before any network access.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/json.h"
#include "egress/lane.h"
#include "multipull/assist/session_server.h"
#include "multipull/pull/bundle.h"
#include "multipull/pull/pull.h"
#include "support/bounded.h"
#include "support/fake_upstream.h"
#include "support/gateway_fixture.h"
#include "support/process.h"
#include "support/pull_e2e.h"
#include "support/registry_fixture.h"
#include "support/test_archive.h"
#include "support/tools.h"

namespace calvane::multipull {
namespace {

using calvane::testing::RegistryFixture;
using calvane::testing::TempDir;
namespace fs = std::filesystem;

// These tests talk to the registry directly, with no relay to slow them. With 1 MiB chunks the two
// layers split into 2 and 1 chunks.
class RunPullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOLS("docker-registry", "skopeo", "curl");
    ASSERT_TRUE(reg_.Start());
    image_ = calvane::testing::SampleImage("amd64", {1500000, 800000});
    ASSERT_TRUE(reg_.PushImage("demo/app", "v1", image_));
  }
  PullOptions Options(const std::string& out) {
    PullOptions o;
    o.image = reg_.host() + "/demo/app:v1";
    // The registry is started without TLS, and plain HTTP is refused unless this is set.
    o.insecure = true;
    o.output_path = out;
    o.chunk_size = 1048576;
    o.local_concurrency = -1;
    return o;
  }

  RegistryFixture reg_;
  calvane::testing::TestImage image_;
  TempDir dir_;
};

TEST_F(RunPullTest, ProgressCallbackSeesPhasesAndOneMeterPerRoute) {
  // The callback appends without a lock, so the test relies on progress calls not overlapping and
  // on none arriving after RunPull returns.
  std::vector<Progress> seen;
  // Naming the same route twice gives two lanes, not one, which is what makes the numbered name
  // necessary.
  auto lanes = egress::ParseProxyList("direct, direct");
  ASSERT_TRUE(lanes) << lanes.error().message();
  ASSERT_EQ(lanes->size(), 2u);
  auto o = Options((dir_.path() / "cb.tar").string());
  o.lanes = *lanes;
  o.on_progress = [&seen](const Progress& p) { seen.push_back(p); };
  auto r = RunPull(calvane::testing::BoundedContext(), o);
  ASSERT_TRUE(r) << r.error().message();

  // Repeated reports of one phase are folded into a single entry: downloading, downloading,
  // verifying becomes two entries. A return to an earlier phase would add a third and fail the
  // comparison.
  std::vector<std::string> phases;
  for (const auto& p : seen) {
    if (phases.empty() || phases.back() != p.phase) phases.push_back(p.phase);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "verifying"}));
  const Progress& first = seen.front();
  EXPECT_EQ(first.bytes, first.saved) << "the phase report shows what is saved";
  // Two routes of the same kind: the second is numbered.
  ASSERT_EQ(seen.back().routes.size(), 2u);
  EXPECT_EQ(seen.back().routes[1].name, seen.back().routes[0].name + " (2)");
  calvane::testing::ExpectArchiveOf(dir_.path() / "cb.tar", image_);
}

TEST_F(RunPullTest, NoOverwriteKeepsAnExistingFileAndTheFinishedPart) {
  auto out = dir_.path() / "taken.tar";
  calvane::testing::WriteFile(out, "keep me");
  StringWriter log;
  auto o = Options(out.string());
  // The conflict costs only the final install. The pull fails and leaves the existing file as it
  // was, but the downloaded part file stays, so the data need not be fetched again.
  o.no_overwrite = true;
  o.stderr_writer = &log;
  auto r = RunPull(calvane::testing::BoundedContext(), o);
  ASSERT_FALSE(r) << log.str();
  EXPECT_EQ(calvane::testing::ReadFile(out), "keep me");
  EXPECT_TRUE(fs::exists(out.string() + ".part"));
  EXPECT_EQ(log.str().find("saved "), std::string::npos) << log.str();

  // Without the flag the same run installs over it, resuming the finished part.
  o.no_overwrite = false;
  StringWriter again;
  o.stderr_writer = &again;
  auto ok = RunPull(calvane::testing::BoundedContext(), o);
  ASSERT_TRUE(ok) << again.str();
  // The resuming line shows that the second run picked up the part file kept by the first instead
  // of starting over.
  EXPECT_NE(again.str().find("resuming "), std::string::npos) << again.str();
  calvane::testing::ExpectArchiveOf(out, image_);
}

// A resumed pull whose one damaged layer is fetched again by the repair
// round: the closing line counts those bytes as fetched now.
TEST_F(RunPullTest, RepairedBytesCountAsFetchedNow) {
  auto out = dir_.path() / "fix.tar";
  calvane::testing::WriteFile(out, "keep me");
  auto o = Options(out.string());
  o.no_overwrite = true;  // the finished part stays beside the taken name
  ASSERT_FALSE(RunPull(calvane::testing::BoundedContext(), o));
  const std::string part = out.string() + ".part";
  auto state = ParseJSON(calvane::testing::ReadFile(part + ".state.json"));
  ASSERT_TRUE(state);
  const int64_t total = (*state)["total"].get<int64_t>();
  const int64_t chunk = (*state)["chunk_size"].get<int64_t>();
  ASSERT_EQ((*state)["completed_chunks"].size(), static_cast<size_t>((total + chunk - 1) / chunk));
  const int64_t at = (*state)["layers"][0]["tar_data_offset"].get<int64_t>();
  const int64_t size = (*state)["layers"][0]["size"].get<int64_t>();
  std::string bytes = calvane::testing::ReadFile(part);
  bytes[static_cast<size_t>(at + 100)] ^= 0x5a;
  calvane::testing::WriteFile(part, bytes);
  // The chunks the first layer touches, the last one possibly short.
  int64_t refetched = 0;
  for (int64_t c = at / chunk; c <= (at + size - 1) / chunk; ++c) refetched += std::min(chunk, total - c * chunk);

  fs::remove(out);
  o.no_overwrite = false;
  StringWriter log;
  o.stderr_writer = &log;
  auto r = RunPull(calvane::testing::BoundedContext(), o);
  ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
  EXPECT_NE(log.str().find("warning: 1 layer(s) failed SHA-256 check"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("(" + FormatBytes(refetched) + " fetched now, the rest resumed)"), std::string::npos)
      << log.str();
  calvane::testing::ExpectArchiveOf(out, image_);
}

// Three kinds of bytes in one pull: chunks resumed from the part file,
// chunks that lie in layers the local store holds, and chunks that need a
// layer it lacks. The ready and closing lines tell them apart, and a
// resumed chunk is never taken again from the store.
TEST_F(RunPullTest, StoredResumedAndFetchedBytesAreToldApart) {
  auto out = dir_.path() / "mixed.tar";
  calvane::testing::WriteFile(out, "keep me");
  auto o = Options(out.string());
  o.no_overwrite = true;  // the finished part stays beside the taken name
  ASSERT_FALSE(RunPull(calvane::testing::BoundedContext(), o));
  const std::string part = out.string() + ".part";
  auto state = ParseJSON(calvane::testing::ReadFile(part + ".state.json"));
  ASSERT_TRUE(state);
  // 1 MiB chunks: chunk 0 holds the config and the first layer's start,
  // chunk 1 both layers, chunk 2 the second layer's end and manifest.json.
  ASSERT_EQ((*state)["completed_chunks"].size(), 3u);
  const std::string finished = calvane::testing::ReadFile(part);
  const int64_t total = (*state)["total"].get<int64_t>();

  struct Case {
    const char* name;
    std::vector<size_t> stored;  // layers in the store
    std::vector<int> resumed;    // chunks the state claims
    std::string ready, closing;
  } cases[] = {
      {"one layer stored, the last chunk resumed", {0}, {2}, " (P1), 1.0MiB from local cache\n",
       "(1.0MiB fetched now, 1.0MiB from local cache, the rest resumed)\n"},
      // Only the chunks not resumed come from the store.
      {"both layers stored, the middle chunk resumed", {0, 1}, {1}, "",
       "(0B fetched now, " + FormatBytes(1048576 + total - 2 * 1048576) + " from local cache, the rest resumed)\n"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    calvane::testing::WriteFile(part, finished);
    (*state)["completed_chunks"] = Json::array();
    for (int chunk : c.resumed) (*state)["completed_chunks"].push_back(chunk);
    calvane::testing::WriteFile(part + ".state.json", state->dump());
    const std::string store_dir = (dir_.path() / ("store" + std::to_string(i))).string();
    auto store = blobstore::Store::Open(store_dir, blobstore::kDefaultCapBytes);
    ASSERT_TRUE(store);
    for (size_t l : c.stored) {
      ASSERT_TRUE((*store)->AddBytes(image_.layers[l].digest, image_.layers[l].bytes).value_or(false));
    }

    fs::remove(out);
    o.no_overwrite = false;
    o.cache_dir = store_dir;
    StringWriter log;
    o.stderr_writer = &log;
    auto r = RunPull(calvane::testing::BoundedContext(), o);
    ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
    if (!c.ready.empty()) {
      EXPECT_NE(log.str().find(c.ready), std::string::npos) << log.str();
    }
    EXPECT_NE(log.str().find("resuming " + part + ": " + std::to_string(c.resumed.size()) + " completed chunk(s) preserved\n"),
              std::string::npos)
        << log.str();
    EXPECT_NE(log.str().find(c.closing), std::string::npos) << log.str();
    calvane::testing::ExpectArchiveOf(out, image_);
    // The pull added what the store lacked.
    EXPECT_TRUE((*store)->Has(image_.layers[1].digest, static_cast<int64_t>(image_.layers[1].bytes.size())));
    EXPECT_TRUE((*store)->Has(image_.config_digest, static_cast<int64_t>(image_.config.size())));
  }
}

// A pull that fails once its sources are chosen closes the gateway
// sessions it opened, for one image and for a bundle alike.
TEST_F(RunPullTest, FailingAfterTheSourcesAreChosenCompletesTheGatewaySessions) {
  calvane::testing::GatewayFixture gw;
  ASSERT_TRUE(gw.Start({.registry_host = reg_.host(), .registry_insecure = true}));
  auto other = calvane::testing::SampleImage("amd64", {600000});
  ASSERT_TRUE(reg_.PushImage("demo/other", "v1", other));
  const GatewayConfig config{
      .id = "127.0.0.1", .name = gw.host(), .base_url = gw.url(), .user = gw.user(), .password = gw.password()};
  struct Case {
    const char* name;
    bool bundle;
    int64_t chunk_size;  // 1: more chunks than a plan may have
    bool listen_taken;   // -listen on the registry's own port
    std::string error;
  } cases[] = {
      {"plan limits", false, 1, false, "more than 1048576; use a larger -chunk-size"},
      {"bundle over the plan limits", true, 1, false, "more than 1048576; use a larger -chunk-size"},
      {"assist address in use", false, 1048576, true, "listen assist server on " + reg_.host()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = gw.Sessions().size();
    PullOptions o = Options((dir_.path() / (std::string(c.name) + ".tar")).string());
    o.gateways = {config};
    o.chunk_size = c.chunk_size;
    if (c.bundle) o.images = {{o.image, ""}, {reg_.host() + "/demo/other:v1", ""}};
    if (c.listen_taken) o.listen_addr = reg_.host();
    auto r = RunPull(calvane::testing::BoundedContext(), o);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    const auto sessions = gw.Sessions();
    ASSERT_EQ(sessions.size(), before + (c.bundle ? 2 : 1));
    for (size_t i = before; i < sessions.size(); ++i) EXPECT_TRUE(sessions[i].completed) << "session " << i;
  }
}

TEST(RunPullChecksTest, PreconditionsComeBeforeAnyNetworkAccess) {
  // Port 9 of loopback would only be reached by a bug; the checks fail first.
  struct Case {
    // A concurrency of 0 means no local downloads, which makes sense only when assist workers can
    // join. The other rows use -1 to get past that check and reach the one on credentials, where a
    // password without a user is already enough to be refused.
    int local;
    std::string listen, user, password, error;
  } cases[] = {
      {0, "", "", "", "-c 0 requires -listen so assist workers can join"},
      {-1, "127.0.0.1:0", "u", "p",
       "cannot share private registry credentials with assist; configure a gateway or omit -listen"},
      {-1, "127.0.0.1:0", "", "p",
       "cannot share private registry credentials with assist; configure a gateway or omit -listen"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    PullOptions o;
    o.image = "127.0.0.1:9/x/y:1";
    o.output_path = (dir.path() / "x.tar").string();
    o.local_concurrency = c.local;
    o.listen_addr = c.listen;
    o.registry_user = c.user;
    o.registry_password = c.password;
    StringWriter log;
    o.stderr_writer = &log;
    auto r = RunPull(calvane::testing::BoundedContext(), o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // An empty log in each row shows that the checks run before the pull reports anything.
    EXPECT_EQ(log.str(), "") << "nothing printed, not even the first line";
  }
}

// Several images: what is refused before any request, and which repeats
// are one image.
TEST(RunPullChecksTest, ImagesOfABundleAreCheckedBeforeAnyNetworkAccess) {
  const std::string digest = "127.0.0.1:9/x/d@sha256:" + std::string(64, 'a');
  struct Case {
    std::vector<PullImage> images;
    std::string listen, error;
    int local = -1;
  } cases[] = {
      {{{"127.0.0.1:9/x/y:1", "linux/amd64"}, {"127.0.0.1:9/x/y:1", "arm64"}}, "",
       "127.0.0.1:9/x/y:1 is asked for both linux/amd64 and linux/arm64; one archive can tag only one of them"},
      {{{"127.0.0.1:9/x/y:1", ""}, {"127.0.0.1:9/x/z:1", ""}}, "127.0.0.1:0",
       "-c 0 takes one image: with several in one archive the target fetches the chunks that span two images itself",
       0},
      {{{"127.0.0.1:9/x/y:1", ""}, {"127.0.0.1:9/x/z:1", "", "u", "p"}}, "127.0.0.1:0",
       "cannot share private registry credentials with assist; configure a gateway or omit -listen"},
      {{{"127.0.0.1:9/x/y:1", ""}, {"127.0.0.1:9/x/z:1", "windows/amd64"}}, "",
       "image 127.0.0.1:9/x/z:1: unsupported platform \"windows/amd64\" (supported: linux/amd64, linux/arm64)"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    PullOptions o;
    o.images = c.images;
    o.output_path = (dir.path() / "x.tar").string();
    o.local_concurrency = c.local;
    o.listen_addr = c.listen;
    StringWriter log;
    o.stderr_writer = &log;
    auto r = RunPull(calvane::testing::BoundedContext(), o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(log.str(), "");
  }

  // Repeats by canonical name and platform spelling go; a digest may be
  // asked for two platforms (it carries no tag).
  auto kept = DistinctImages({{"docker.io/library/ubuntu:latest", "linux/amd64"},
                              {"ubuntu", "x86_64"},
                              {digest, "amd64"},
                              {digest, "arm64"},
                              {"ubuntu", "linux/amd64"}});
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_EQ(kept->size(), 3u);
  EXPECT_EQ(kept->at(0), (PullImage{"docker.io/library/ubuntu:latest", "linux/amd64", "", ""}));
  EXPECT_EQ(kept->at(1).platform, "linux/amd64");
  EXPECT_EQ(kept->at(2).platform, "linux/arm64");
}

// A bundle chunk goes to an image's assist nodes only as one range of that
// image's archive holding the same bytes; manifest.json never does.
TEST(BundleChunkShiftsTest, ChunksOfAnImageAreTheSameBytesOfItsArchive) {
  using calvane::testing::Archive;
  // The first layer is shared; the second image's part starts mid-chunk.
  const std::vector<Archive> images{calvane::testing::MakeArchive({1000, 700}, 700),
                                    calvane::testing::MakeArchive({1000, 2000, 300}, 701)};
  auto built = tarplan::BuildBundle({images[0].plan, images[1].plan});
  ASSERT_TRUE(built) << built.error().message();
  auto bundle = std::make_shared<const tarplan::Bundle>(std::move(*built));
  tarplan::OpenLayer open = [&](const tarplan::LayerPlan& layer, int64_t skip, int64_t length) -> Result<ReadCloserPtr> {
    const tarplan::BundleSource& s = bundle->Layer(layer.digest)->sources.front();
    return ReadCloserPtr(std::make_unique<StringReader>(
        images[s.image].bytes.substr(static_cast<size_t>(s.data_offset + skip), static_cast<size_t>(length))));
  };
  auto range = tarplan::OpenBundleRange(bundle, 0, bundle->total - 1, open);
  ASSERT_TRUE(range) << range.error().message();
  StringWriter whole;
  ASSERT_TRUE(Copy(whole, **range, 4096));
  const int64_t second_config = bundle->entries[3].header_offset;

  for (int64_t chunk : {int64_t{512}, int64_t{1536}, int64_t{4096}}) {
    SCOPED_TRACE(chunk);
    const int64_t chunks = (bundle->total - 1) / chunk + 1;
    std::vector<std::vector<int64_t>> shifts;
    for (const auto& img : images) shifts.push_back(ImageChunkShifts(*bundle, *img.plan, chunk));
    for (size_t i = 0; i < images.size(); ++i) {
      ASSERT_EQ(static_cast<int64_t>(shifts[i].size()), chunks);
      for (int64_t c = 0; c < chunks; ++c) {
        const int64_t start = c * chunk, len = std::min(chunk, bundle->total - start);
        if (shifts[i][c] == kChunkOutsideImage) continue;
        EXPECT_LE(start + len, bundle->manifest_offset) << "chunk " << c;
        EXPECT_EQ(whole.str().substr(static_cast<size_t>(start), static_cast<size_t>(len)),
                  images[i].bytes.substr(static_cast<size_t>(start + shifts[i][c]), static_cast<size_t>(len)))
            << "image " << i << " chunk " << c;
      }
    }
    int second_only = 0;
    for (int64_t c = 0; c < chunks; ++c) {
      const int64_t end = std::min((c + 1) * chunk, bundle->total);
      // The first image's part is its own archive's start.
      if (end <= second_config) {
        EXPECT_EQ(shifts[0][c], 0) << "chunk " << c;
      }
      if (end > bundle->manifest_offset) {
        EXPECT_EQ(shifts[0][c], kChunkOutsideImage);
        EXPECT_EQ(shifts[1][c], kChunkOutsideImage);
      }
      if (shifts[0][c] == kChunkOutsideImage && shifts[1][c] != kChunkOutsideImage) ++second_only;
      // Block-sized chunks never span two entries: each is some image's.
      if (chunk == 512 && end <= bundle->manifest_offset) {
        EXPECT_TRUE(shifts[0][c] != kChunkOutsideImage || shifts[1][c] != kChunkOutsideImage) << "chunk " << c;
      }
    }
    // Past a chunk as big as the second image's part, each of its chunks
    // spans both images' entries: the target's own streams fetch it.
    if (chunk < 4096) {
      EXPECT_GT(second_only, 0) << "the second image's own entries are its nodes' chunks";
    } else {
      EXPECT_EQ(second_only, 0);
    }
  }
}

// An image only gateways serve: its tar plan is rebuilt from the config and
// manifest.json entries read through its sources, and taken only when the
// plan hash and the config's name vouch for them.
TEST(BundleTarPlanTest, RebuiltFromTheFirstSourceWhoseEntriesMatchThePlan) {
  using calvane::testing::FakeUpstream;
  const calvane::testing::Archive honest = calvane::testing::MakeArchive({1000, 0, 700});
  std::string flipped = honest.bytes;
  flipped[static_cast<size_t>(honest.plan->manifest_offset + 512 + 2)] ^= 1;  // a manifest.json byte
  // A config entry under another name, with a plan hash that agrees.
  calvane::testing::Archive misnamed = honest;
  auto renamed = std::make_shared<tarplan::Plan>(*honest.plan);
  renamed->config_name = "sha256:" + std::string(64, 'a');
  renamed->config_header = *tarplan::TarHeader(renamed->config_name, static_cast<int64_t>(renamed->config_bytes.size()));
  renamed->plan_hash = tarplan::ComputePlanHash(renamed->total, renamed->etag, renamed->config_header,
                                                renamed->config_bytes, renamed->manifest_header,
                                                renamed->manifest_bytes, renamed->layers);
  misnamed.bytes.replace(0, 512, renamed->config_header);
  misnamed.summary.plan_hash = renamed->plan_hash;

  // A total one block past where the entries end, with a plan hash that agrees.
  calvane::testing::Archive longer = honest;
  longer.summary.total += 512;
  longer.summary.plan_hash = tarplan::ComputePlanHash(
      longer.summary.total, honest.plan->etag, honest.plan->config_header, honest.plan->config_bytes,
      honest.plan->manifest_header, honest.plan->manifest_bytes, honest.plan->layers);
  longer.bytes.append(512, '\0');

  auto source = [](const std::string& id, const std::string& bytes) -> UpstreamPtr {
    return std::make_shared<FakeUpstream>(id, id, 1, std::make_shared<const std::string>(bytes));
  };
  auto no_client = [](const Upstream&) { return http::ClientPtr(); };
  struct Case {
    std::string name;
    Selection selection;
    std::string error;  // part of it; empty: the honest plan
  } cases[] = {
      {"honest", {honest.summary, {source("a", honest.bytes)}, {}}, ""},
      {"a lying source, then an honest one", {honest.summary, {source("a", flipped), source("b", honest.bytes)}, {}}, ""},
      {"only a lying source", {honest.summary, {source("a", flipped)}, {}}, "a: entries that do not match the plan"},
      {"a config not named by its digest", {misnamed.summary, {source("a", misnamed.bytes)}, {}},
       "is not named by its digest"},
      {"a total past the entries' end", {longer.summary, {source("a", longer.bytes)}, {}},
       "entries end at " + std::to_string(honest.plan->total) + ", the archive at " +
           std::to_string(honest.plan->total + 512)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tp = TarPlanOf(calvane::testing::BoundedContext(), c.selection, no_client, std::chrono::seconds(10));
    if (!c.error.empty()) {
      ASSERT_FALSE(tp);
      EXPECT_NE(tp.error().message().find(c.error), std::string::npos) << tp.error().message();
      continue;
    }
    ASSERT_TRUE(tp) << tp.error().message();
    EXPECT_EQ((*tp)->plan_hash, honest.plan->plan_hash);
    EXPECT_EQ((*tp)->config_bytes, honest.plan->config_bytes);
    EXPECT_EQ((*tp)->manifest_bytes, honest.plan->manifest_bytes);
    EXPECT_EQ((*tp)->manifest_offset, honest.plan->manifest_offset);
    ASSERT_EQ((*tp)->layers.size(), 3u);
    EXPECT_EQ((*tp)->layers[2].header_bytes, honest.plan->layers[2].header_bytes);
  }
}

// Only whitespace brings on quoting. A name with a double quote but no space stays as it is, while
// one with both is wrapped and its inner quotes get a backslash: my "x".tar becomes "my
// \"x\".tar". Tabs and newlines are kept as they are inside the quotes.
TEST(ShellQuoteOutputTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"out.tar", "out.tar"},
      {"a\"b.tar", "a\"b.tar"},
      {"my file.tar", "\"my file.tar\""},
      {"my \"x\".tar", "\"my \\\"x\\\".tar\""},
      {"tab\there", "\"tab\there\""},
      {"new\nline", "\"new\nline\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuoteOutput(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace calvane::multipull
