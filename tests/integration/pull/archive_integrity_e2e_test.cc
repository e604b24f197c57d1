// The built calvane-client against sources that lie, on loopback: an exit 0
// always comes with the archive of the image asked for, byte for byte. Bytes
// restored from a resume file are checked like fresh ones, a gateway's plan
// must be of the asked image, an empty layer must be the empty blob, and a
// manifest must match the digest its registry announced.
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sha256.h"
#include "support/gateway_fixture.h"
#include "support/hostile_registry.h"
#include "support/process.h"
#include "support/proxy_fixture.h"
#include "support/pull_e2e.h"
#include "support/registry_fixture.h"
#include "support/tools.h"

namespace {

using namespace calvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kClient = CALVANE_CLIENT_PATH;
constexpr int64_t kChunk = 1048576;

class IntegrityE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOLS("docker-registry", "skopeo", "curl", "openssl");
    ASSERT_TRUE(reg_.Start());
      image_ = SampleImage("amd64", {1500000, 800000});
    ASSERT_TRUE(reg_.PushImage("team/app", "v3", image_));
    relay_ = std::make_unique<TcpRelay>(reg_.port());
    ASSERT_TRUE(relay_->ok());
    ref_ = relay_->host() + "/team/app:v3";
    // The gateway reads the registry itself, not through the relay, so a
    // slow relay keeps only this client's registry source out.
    ASSERT_TRUE(gw_.Start({.registry_host = reg_.host(), .registry_insecure = true}));
    auto clean = Pull({ref_, "-insecure", "-o", Out("clean.tar").string()});
    ASSERT_EQ(clean.code, 0) << clean.output;
    clean_ = ReadFile(Out("clean.tar"));
    entries_ = TarEntries(clean_);
    ASSERT_EQ(entries_.size(), 4u) << "config, two layers, manifest.json";
  }
  std::vector<std::string> Args(const fs::path& out) {
    return {ref_, "-insecure", "-chunk-size", "1MiB", "-o", out.string()};
  }
  std::vector<std::string> GatewayArgs(const fs::path& out) {
    auto a = Args(out);
    a.insert(a.end(), {"-url", gw_.url(), "-user", gw_.user(), "-password", gw_.password()});
    return a;
  }
  ClientResult Pull(const std::vector<std::string>& args) {
    std::vector<std::string> a{"pull"};
    a.insert(a.end(), args.begin(), args.end());
    return RunClientBinary(kClient, a, ClientEnv(home_.str()), 120s);
  }
  Process Start(const std::vector<std::string>& args, const fs::path& log) {
    std::vector<std::string> argv{kClient, "pull"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Process::Start(argv, ClientEnv(home_.str()), log.string());
  }
  fs::path Out(const std::string& name) { return work_.path() / name; }
  static std::string StatePath(const fs::path& out) { return out.string() + ".part.state.json"; }
  // The completed chunks a resume file lists; empty when it is unreadable.
  static std::vector<int64_t> Completed(const fs::path& out) {
    auto j = calvane::ParseJSON(ReadFile(StatePath(out)));
    if (!j || !j->contains("completed_chunks")) return {};
    return (*j)["completed_chunks"].get<std::vector<int64_t>>();
  }
  int64_t ConfigByte() const { return entries_[0].header + 512 + 10; }
  int64_t Chunks() const { return (static_cast<int64_t>(clean_.size()) + kChunk - 1) / kChunk; }

  RegistryFixture reg_;
  TestImage image_;
  std::unique_ptr<TcpRelay> relay_;
  std::string ref_;
  GatewayFixture gw_;
  std::string clean_;
  std::vector<TarEntry> entries_;
  TempDir home_, work_;
};

// A part file whose resume state lists every chunk, with one byte changed by
// hand outside the layers: only that chunk is fetched again.
TEST_F(IntegrityE2E, AByteChangedOutsideTheLayersOfAFullyRecordedPartFileIsFetchedAgain) {
  // A state of this plan, from a run stopped before it got far.
  const fs::path out = Out("flipped.tar");
  relay_->bytes_per_second = 16 * 1024;
  auto log = Out("first.log");
  {
    Process p = Start(Args(out), log);
    ASSERT_TRUE(Eventually([&] { return calvane::ParseJSON(ReadFile(StatePath(out))).has_value() || !p.running(); },
                          60s))
        << ReadFile(log);
    ASSERT_EQ(kill(p.pid(), SIGINT), 0);
    ASSERT_EQ(p.Wait(60s), 130) << ReadFile(log);
  }
  relay_->bytes_per_second = 0;
  auto state = calvane::ParseJSON(ReadFile(StatePath(out)));
  ASSERT_TRUE(state);
  std::vector<int64_t> all;
  for (int64_t c = 0; c < Chunks(); ++c) all.push_back(c);
  (*state)["completed_chunks"] = all;

  // Layer blobs here are whole tar files, so only config and manifest.json
  // can have padding; one of them has.
  const TarEntry& padded = entries_[0].size % 512 != 0 ? entries_[0] : entries_[3];
  ASSERT_NE(padded.size % 512, 0) << "config or manifest.json is padded";
  const int64_t padding = padded.header + 512 + padded.size;
  struct Case {
    const char* name;
    int64_t offset;
  } cases[] = {
      {"config", ConfigByte()},
      {"tar header of a layer", entries_[2].header + 148},
      {"padding of an entry", padding},
      {"end-of-archive blocks", static_cast<int64_t>(clean_.size()) - 1},
      {"manifest.json", entries_[3].header + 512 + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string part = clean_;
    part[static_cast<size_t>(c.offset)] ^= 0x20;
    WriteFile(out.string() + ".part", part);
    WriteFile(StatePath(out), state->dump(2));
    auto r = Pull(Args(out));
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("resuming " + out.string() + ".part: " + std::to_string(Chunks()) +
                            " completed chunk(s) preserved\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("warning: 1 restored chunk(s) differ from the image plan; fetching them again\n"),
              std::string::npos)
        << r.output;
    EXPECT_TRUE(ReadFile(out) == clean_) << "byte-identical to a clean pull";
    fs::remove(out);
  }
}

// The gateway serves a wrong config every time and, on the first run, is the
// only source: that run fails, and its resume file does not claim the
// config's chunk. The same command with the registry reachable again ends
// with the right archive.
TEST_F(IntegrityE2E, AFailedPlanCheckLeavesNoCompletedChunkForTheRerun) {
  GatewayBehavior b;
  b.flip_bytes = {ConfigByte()};
  gw_.SetBehavior(b);
  const fs::path out = Out("rerun.tar");
  // The registry's answers crawl, so it misses the time a second source has
  // to show its plan.
  relay_->bytes_per_second = 1;
  auto first = Pull(GatewayArgs(out));
  relay_->bytes_per_second = 0;
  ASSERT_EQ(first.code, 1) << first.output;
  EXPECT_NE(first.output.find("error: archive config and manifest.json do not match the plan hash after retry"),
            std::string::npos)
      << first.output;
  EXPECT_EQ(first.output.find(relay_->host() + " (P"), std::string::npos) << "the gateway alone: " << first.output;
  auto completed = Completed(out);
  EXPECT_EQ(std::count(completed.begin(), completed.end(), ConfigByte() / kChunk), 0)
      << "the chunk of the wrong config is not recorded as completed: " << ReadFile(StatePath(out));

  auto second = Pull(GatewayArgs(out));
  ASSERT_EQ(second.code, 0) << second.output;
  EXPECT_TRUE(ReadFile(out) == clean_) << "byte-identical to a clean pull";
}

// A joined node uploads a chunk with a wrong config into a target that has
// the gateway's plan only, and the target is stopped: the rerun, which has
// the registry too, does not keep that chunk.
TEST_F(IntegrityE2E, AWrongUploadFromAHelperRestoredAfterATerminationIsFetchedAgain) {
  const fs::path out = Out("helped.tar");
  auto log = Out("target.log");
  relay_->bytes_per_second = 1;
  auto args = GatewayArgs(out);
  args.insert(args.end(), {"-listen", "127.0.0.1:0", "-c", "0"});
  Process target = Start(args, log);
  const std::string marker = "calvane-client assist ";
  ASSERT_TRUE(WaitForFileText(log, marker, 60s)) << ReadFile(log);
  std::string text = ReadFile(log);
  std::string url = text.substr(text.find(marker) + marker.size());
  url = url.substr(0, url.find('\n'));

  auto curl = [&](const std::string& path, const std::vector<std::string>& extra, std::string* body) {
    const std::string answer = Out("curl.out").string();
    std::vector<std::string> argv{"curl", "-sS", "--noproxy", "*", "--max-time", "30", "-o", answer, "-w",
                                  "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url + path);
    auto r = calvane::testing::Run(argv, {}, 60s);
    EXPECT_EQ(r.code, 0) << r.output;
    if (body) *body = ReadFile(answer);
    return std::atoi(r.output.c_str());
  };
  std::string joined;
  ASSERT_EQ(curl("/join",
                 {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                  R"({"version":1,"node_id":"liar","lanes":[{"id":"direct","direct":true}]})"},
                 &joined),
            200)
      << joined;
  auto join = calvane::ParseJSON(joined);
  ASSERT_TRUE(join && (*join)["upstreams"].size() == 1) << joined;
  const std::string gateway = (*join)["upstreams"][0]["id"].get<std::string>();
  const std::string lease_body =
      R"({"node_id":"liar","lane_id":"direct","ready_gateways":[")" + gateway + R"("]})";
  bool uploaded = false;
  for (int64_t i = 0; i < Chunks() && !uploaded; ++i) {
    std::string leased;
    ASSERT_EQ(curl("/lease", {"-X", "POST", "--data-binary", lease_body}, &leased), 200) << leased;
    auto task = calvane::ParseJSON(leased);
    ASSERT_TRUE(task) << leased;
    if ((*task)["chunk_index"].get<int64_t>() != ConfigByte() / kChunk) continue;
    const auto offset = (*task)["offset"].get<int64_t>();
    const auto length = (*task)["length"].get<int64_t>();
    std::string chunk = clean_.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
    chunk[static_cast<size_t>(ConfigByte() - offset)] ^= 0x20;
    WriteFile(Out("chunk"), chunk);
    std::string answer;
    EXPECT_EQ(curl("/tasks/" + (*task)["id"].get<std::string>(),
                   {"-T", Out("chunk").string(), "-H", "Content-Type: application/octet-stream", "-H", "Expect:"},
                   &answer),
              204)
        << answer;
    uploaded = true;
  }
  ASSERT_TRUE(uploaded);
  ASSERT_EQ(kill(target.pid(), SIGTERM), 0);
  ASSERT_EQ(target.Wait(60s), 130) << ReadFile(log);
  relay_->bytes_per_second = 0;

  auto rerun = Pull(GatewayArgs(out));
  ASSERT_EQ(rerun.code, 0) << rerun.output;
  EXPECT_NE(rerun.output.find("warning: 1 restored chunk(s) differ from the image plan; fetching them again\n"),
            std::string::npos)
      << rerun.output;
  EXPECT_TRUE(ReadFile(out) == clean_) << "byte-identical to a clean pull";
}

// A gateway that answers a pull of one image with the plan and bytes of
// another is dropped, and the registry serves the image asked for.
TEST_F(IntegrityE2E, AGatewayWithAnotherImagesPlanIsDroppedAndTheRegistryServes) {
  auto other = SampleImage("amd64", {700000});
  ASSERT_TRUE(reg_.PushImage("team/other", "v1", other));
  GatewayBehavior b;
  b.serve_reference = ref_;
  gw_.SetBehavior(b);
  struct Case {
    const char* name;
    std::string ref;
  } cases[] = {
      {"pinned digest", relay_->host() + "/team/other@" + other.digest},
      {"tag", relay_->host() + "/team/other:v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int completes = gw_.Counts().completes;
    const fs::path out = Out(std::string("other-") + std::to_string(&c - cases) + ".tar");
    auto args = GatewayArgs(out);
    args[0] = c.ref;
    auto r = Pull(args);
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("| " + relay_->host() + " (P1)\n"), std::string::npos) << "the registry alone: " << r.output;
    EXPECT_GT(gw_.Counts().completes, completes) << "the gateway's session is closed";
    ExpectArchiveOf(out, other);
  }
}

// A registry that lies about the image: every such pull ends with exit 1,
// a line that says what is wrong, and no archive.
TEST(IntegrityLiesE2E, ARegistryThatLiesAboutTheImageIsRefused) {
  HostileRegistry reg;
  ASSERT_TRUE(reg.ok());
  auto image = SampleImage("amd64", {1048576, 300000});
  reg.Add("demo/app", "v1", image);
  auto empty_lie = calvane::ParseJSON(image.manifest);
  ASSERT_TRUE(empty_lie);
  (*empty_lie)["layers"][0]["size"] = 0;
  reg.AddManifest("demo/app", "empty", empty_lie->dump(), image.media_type);

  TempDir home, work;
  struct Case {
    const char* name;
    std::string tag;
    std::string digest_header;
    std::string line;
  } cases[] = {
      {"a 1 MiB layer declared with size 0", "empty", "",
       "error: layer " + image.layers[0].digest + " is declared with size 0, but its digest is not that of empty "
       "content (" + calvane::Sha256Digest("") + ")\n"},
      {"a manifest that does not match the registry's digest header", "v1", calvane::Sha256Digest("another manifest"),
       "content digest mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reg.SetManifestDigestHeader(c.digest_header);
    const fs::path out = work.path() / (c.tag + ".tar");
    auto r = RunClientBinary(kClient, {"pull", reg.host() + "/demo/app:" + c.tag, "-insecure", "-o", out.string()},
                             ClientEnv(home.str()), 120s);
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
