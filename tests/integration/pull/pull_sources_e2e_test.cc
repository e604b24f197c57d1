// The built calvane-client with other sources than one registry: a test
// gateway (-url, -user, -password), local mirrors of a Docker Hub image in a
// network namespace of its own, and real proxies as lanes.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "support/gateway_fixture.h"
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
// Set in the child that runs inside its own network namespace.
constexpr const char* kInNetnsVar = "CALVANE_PULL_E2E_NETNS";

class SourcesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOLS("docker-registry", "skopeo", "curl", "openssl");
  }
  ClientResult Pull(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> a{"pull"};
    a.insert(a.end(), args.begin(), args.end());
    return RunClientBinary(kClient, a, ClientEnv(home_.str(), extra), 90s);
  }
  fs::path Out(const std::string& name) { return work_.path() / name; }

  TempDir home_, work_;
};

// The registry behind a relay (to count what reaches it) and a gateway that
// serves the same image from it.
class GatewayE2E : public SourcesE2E {
 protected:
  void SetUp() override {
    SourcesE2E::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(reg_.Start());
    image_ = SampleImage("amd64", {1200000, 900000});
    ASSERT_TRUE(reg_.PushImage("team/app", "v3", image_));
    relay_ = std::make_unique<TcpRelay>(reg_.port());
    ASSERT_TRUE(relay_->ok());
    ref_ = relay_->host() + "/team/app:v3";
    ASSERT_TRUE(gw_.Start({.registry_host = reg_.host(), .registry_insecure = true}));
  }
  std::vector<std::string> GatewayArgs(const fs::path& out) {
    return {ref_, "-insecure", "-chunk-size", "1MiB", "-o", out.string(), "-url", gw_.url(), "-user", gw_.user(),
            "-password", gw_.password()};
  }

  RegistryFixture reg_;
  TestImage image_;
  std::unique_ptr<TcpRelay> relay_;
  std::string ref_;
  GatewayFixture gw_;
};

TEST_F(GatewayE2E, ArchiveThroughTheGatewayIsByteIdenticalAndItsSessionCompleted) {
  auto direct_out = Out("direct.tar");
  auto direct = Pull({ref_, "-insecure", "-o", direct_out.string()});
  ASSERT_EQ(direct.code, 0) << direct.output;

  auto out = Out("gw.tar");
  auto r = Pull(GatewayArgs(out));
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find(gw_.host() + " (P1)"), std::string::npos) << r.output;
  EXPECT_TRUE(ReadFile(out) == ReadFile(direct_out));
  auto counts = gw_.Counts();
  EXPECT_EQ(counts.sessions, 1);
  EXPECT_GT(counts.ranges, 0);
  EXPECT_EQ(counts.completes, 1) << "the session is completed at the end";
  EXPECT_EQ(r.output.find(gw_.password()), std::string::npos);
  ExpectArchiveOf(out, image_);

  // Credentials from the environment, the URL from CALVANE_URL.
  auto env_out = Out("gw-env.tar");
  auto e = Pull({ref_, "-insecure", "-o", env_out.string()},
                {{"CALVANE_URL", gw_.url()}, {"CALVANE_AUTH_USER", gw_.user()}, {"CALVANE_AUTH_PASSWORD", gw_.password()}});
  ASSERT_EQ(e.code, 0) << e.output;
  EXPECT_TRUE(ReadFile(env_out) == ReadFile(direct_out));
}

TEST_F(GatewayE2E, RefusalStopsThePullButThrottlingFallsBackToTheRegistry) {
  struct Case {
    int status;
    bool falls_back;
  } cases[] = {{401, false}, {403, false}, {429, true}, {503, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    GatewayBehavior b;
    b.session_status = c.status;
    gw_.SetBehavior(b);
    int64_t before = relay_->downstream_bytes.load();
    auto out = Out("refused-" + std::to_string(c.status) + ".tar");
    auto r = Pull(GatewayArgs(out));
    if (c.falls_back) {
      ASSERT_EQ(r.code, 0) << r.output;
      EXPECT_NE(r.output.find("| " + relay_->host() + " (P1)\n"), std::string::npos) << r.output;
      ExpectArchiveOf(out, image_);
    } else {
      EXPECT_EQ(r.code, 1) << r.output;
      EXPECT_NE(r.output.find("error: " + gw_.host() + ": "), std::string::npos) << r.output;
      EXPECT_EQ(relay_->downstream_bytes.load(), before) << "the registry is never asked";
      EXPECT_FALSE(fs::exists(out));
      EXPECT_FALSE(fs::exists(out.string() + ".part")) << "nothing is created before a plan exists";
    }
  }
  // A wrong password is a refusal as well.
  gw_.SetBehavior({});
  auto out = Out("wrong.tar");
  auto args = GatewayArgs(out);
  args.back() = "not-the-password";
  auto r = Pull(args);
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_EQ(r.output.find("not-the-password"), std::string::npos) << r.output;
}

// Going on from the registry without a gateway is said in one warning line
// that names the gateway and why: it does not answer, it will not open a
// session now, or it refuses its ranges once the pull runs.
TEST_F(GatewayE2E, FallingBackToTheRegistryIsNamedInOneWarning) {
  const std::string dead = ClosedLoopbackAddress();
  struct Case {
    std::string name;
    std::string url;  // "" = the test gateway
    GatewayBehavior behavior;
    std::string warning;  // the start of the line
  } cases[] = {
      {"unreachable", "http://" + dead, {}, "warning: gateway " + dead + " left out ("},
      {"session refused for now", "", {.session_status = 503},
       "warning: gateway " + gw_.host() + " left out (create session HTTP 503"},
      {"ranges refused", "", {.range_status = 403}, "warning: gateway " + gw_.host() + " dropped (gateway " + gw_.host()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw_.SetBehavior(c.behavior);
    auto out = Out("fallback.tar");
    fs::remove(out);
    auto args = GatewayArgs(out);
    if (!c.url.empty()) args[std::find(args.begin(), args.end(), "-url") - args.begin() + 1] = c.url;
    auto r = Pull(args);
    ASSERT_EQ(r.code, 0) << r.output;
    size_t at = r.output.find("warning: ");
    ASSERT_NE(at, std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("warning: ", at + 1), std::string::npos) << "one line: " << r.output;
    std::string line = r.output.substr(at, r.output.find('\n', at) - at);
    EXPECT_TRUE(line.starts_with(c.warning)) << line;
    EXPECT_TRUE(line.ends_with("); the pull goes on from " + relay_->host())) << line;
    ExpectArchiveOf(out, image_);
  }
  gw_.SetBehavior({});
}

TEST_F(GatewayE2E, GatewayWithAnotherPlanIsDroppedAndItsSessionCompleted) {
  GatewayFixture other;
  ASSERT_TRUE(other.Start({.user = gw_.user(), .password = gw_.password(), .registry_host = reg_.host(),
                           .registry_insecure = true}));
  GatewayBehavior b;
  b.edit_plan = [](calvane::multipull::ArchiveSummary& p) { p.etag = "\"sha256:0000\""; };
  other.SetBehavior(b);
  auto out = Out("two.tar");
  auto r = Pull({ref_, "-insecure", "-o", out.string(), "-url", gw_.url() + "," + other.url(), "-user", gw_.user(),
                 "-password", gw_.password()});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output.find(other.host() + " (P"), std::string::npos) << "dropped: " << r.output;
  EXPECT_EQ(other.Counts().ranges, 0);
  EXPECT_EQ(other.Counts().completes, 1) << "its session is completed when it is dropped";
  ExpectArchiveOf(out, image_);
}

TEST_F(GatewayE2E, WrongHeaderConfigOrManifestBytesFromAGatewayNeverReachTheArchive) {
  // With a reference only the gateway can reach, the plan comes from it
  // alone; otherwise the registry builds it here as well.
  struct Clean {
    std::string archive;
    std::vector<TarEntry> entries;
  };
  auto clean_pull = [&](bool registry_too) {
    auto out = Out(registry_too ? "clean-here.tar" : "clean-gw.tar");
    auto args = GatewayArgs(out);
    if (!registry_too) args[0] = "127.0.0.1:1/team/app:v3";
    auto r = Pull(args);
    EXPECT_EQ(r.code, 0) << r.output;
    Clean c{ReadFile(out), {}};
    c.entries = TarEntries(c.archive);
    EXPECT_EQ(c.entries.size(), 4u) << "config, two layers, manifest.json";
    c.entries.resize(4);
    return c;
  };
  const Clean here = clean_pull(true), gw_only = clean_pull(false);
  enum Where { kConfig, kLayerHeader, kManifest, kTrailer };
  auto offset = [](const Clean& c, Where w) -> int64_t {
    switch (w) {
      case kConfig:
        return c.entries[0].header + 512 + 10;
      case kLayerHeader:
        return c.entries[2].header + 148;  // its checksum
      case kManifest:
        return c.entries[3].header + 512 + 3;
      case kTrailer:
        break;
    }
    return static_cast<int64_t>(c.archive.size()) - 1;
  };

  struct Case {
    std::string name;
    bool registry_too;
    Where where;
    int flip_bodies;
    bool saved;
    std::string message;
  } cases[] = {
      {"layer header, gateway only", false, kLayerHeader, -1, false, ""},
      // Once: the manifest lies beyond the probes, which read the first bytes.
      {"manifest.json once, gateway only", false, kManifest, 1, true,
       "warning: archive config and manifest.json do not match the plan hash; re-downloading 2 affected chunk(s)\n"},
      {"config always, gateway only", false, kConfig, -1, false,
       "error: archive config and manifest.json do not match the plan hash after retry; partial file retained at "},
      {"config, plan built here", true, kConfig, -1, true, ""},
      {"trailer, plan built here", true, kTrailer, -1, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayBehavior b;
    const Clean& clean = c.registry_too ? here : gw_only;
    b.flip_bytes = {offset(clean, c.where)};
    b.flip_bodies = c.flip_bodies;
    gw_.SetBehavior(b);
    const int before = gw_.Counts().flipped_bodies;
    const int64_t registry_before = relay_->downstream_bytes.load();
    auto out = Out("flip-" + std::to_string(b.flip_bytes[0]) + (c.registry_too ? "-here" : "-gw") + ".tar");
    auto args = GatewayArgs(out);
    ClientResult r;
    if (c.registry_too) {
      // One stream, and the registry slowed down until the gateway has served
      // the fault: the registry and the gateway are in the same tier, and the
      // faster source would take the chunk first.
      args.insert(args.end(), {"-c", "1"});
      relay_->bytes_per_second = 16 * 1024;
      auto pull = std::async(std::launch::async, [&] { return Pull(args); });
      EXPECT_TRUE(Eventually([&] { return gw_.Counts().flipped_bodies > before; }, 120s));
      relay_->bytes_per_second = 0;
      r = pull.get();
    } else {
      args[0] = "127.0.0.1:1/team/app:v3";
      r = Pull(args);
    }
    EXPECT_GT(gw_.Counts().flipped_bodies, before) << "the fault was served: " << r.output;
    if (!c.message.empty()) {
      EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
    if (c.saved) {
      ASSERT_EQ(r.code, 0) << r.output;
      EXPECT_TRUE(ReadFile(out) == clean.archive) << "byte-identical to a clean pull";
      if (c.registry_too) {
        EXPECT_GT(relay_->downstream_bytes.load(), registry_before) << "the registry served it";
      }
    } else {
      EXPECT_EQ(r.code, 1) << r.output;
      EXPECT_EQ(r.output.find("saved "), std::string::npos) << r.output;
      EXPECT_FALSE(fs::exists(out));
      EXPECT_TRUE(fs::exists(out.string() + ".part")) << "the part file is kept for a rerun";
    }
  }
}

// A rerun onto the archive of an image only the gateway serves: the plan
// hash is all that vouches for its config and manifest.json entries, so a
// byte changed in either has the file pulled again, never "up to date".
TEST_F(GatewayE2E, ARerunOfAGatewayOnlyImageChecksTheConfigAndManifestInPlace) {
  auto out = Out("gw-only.tar");
  auto args = GatewayArgs(out);
  args[0] = "127.0.0.1:1/team/app:v3";
  auto first = Pull(args);
  ASSERT_EQ(first.code, 0) << first.output;
  const std::string clean = ReadFile(out);
  auto entries = TarEntries(clean);
  ASSERT_EQ(entries.size(), 4u) << "config, two layers, manifest.json";

  struct Case {
    const char* name;
    int64_t flip;  // -1: none
    bool current;
  } cases[] = {
      {"the same archive", -1, true},
      {"a config byte changed", entries[0].header + 512 + 10, false},
      {"a manifest.json byte changed", entries[3].header + 512 + 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = clean;
    if (c.flip >= 0) before[static_cast<size_t>(c.flip)] ^= 0x01;
    WriteFile(out, before);
    auto r = Pull(args);
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.output.find(" is up to date ") != std::string::npos, c.current) << r.output;
    EXPECT_TRUE(ReadFile(out) == clean) << "the archive holds the image's bytes";
  }
}

// An image only the gateway serves, its layers in the local cache: the
// chunks that hold its config or manifest.json (which only the plan hash
// can check) come from the gateway, the rest from the cache.
TEST_F(GatewayE2E, AGatewayOnlyImageTakesItsLayersFromTheLocalCache) {
  const std::string cache = Out("cache").string();
  auto args = [&](const fs::path& out) {
    auto a = GatewayArgs(out);
    a[0] = "127.0.0.1:1/team/app:v3";
    a.insert(a.end(), {"-cache", cache});
    return a;
  };
  auto first = Pull(args(Out("first.tar")));
  ASSERT_EQ(first.code, 0) << first.output;
  const int ranges = gw_.Counts().ranges;
  auto again = Pull(args(Out("again.tar")));
  ASSERT_EQ(again.code, 0) << again.output;
  EXPECT_NE(again.output.find(" from local cache"), std::string::npos) << again.output;
  EXPECT_EQ(again.output.find("warning:"), std::string::npos) << again.output;
  EXPECT_GT(gw_.Counts().ranges, ranges) << "the config and manifest.json chunks came from the gateway";
  EXPECT_TRUE(ReadFile(Out("again.tar")) == ReadFile(Out("first.tar")));
}

TEST_F(SourcesE2E, ProxyLanesBothCarryBytes) {
  std::string error;
  auto tiny = Tinyproxy::Start({}, &error);
  ASSERT_TRUE(tiny) << "tinyproxy: " << error;
  auto socks = Microsocks::Start({}, &error);
  ASSERT_TRUE(socks) << "microsocks: " << error;
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start());
  auto image = SampleImage("amd64", {3000000, 3000000});
  ASSERT_TRUE(reg.PushImage("demo/app", "v1", image));
  // Relays in front of each proxy count what each lane carried.
  TcpRelay via_http(tiny->port()), via_socks(socks->port());
  ASSERT_TRUE(via_http.ok() && via_socks.ok());
  // Slow enough that neither lane finishes the image before the other starts.
  via_http.bytes_per_second = 2 << 20;
  via_socks.bytes_per_second = 2 << 20;
  auto out = Out("proxied.tar");
  std::string lanes = "http://" + via_http.host() + ",socks5://" + via_socks.host();
  // An explicit lane takes its proxy for every host, so no exclusion list.
  auto r = Pull({reg.host() + "/demo/app:v1", "-insecure", "-chunk-size", "1MiB", "-o", out.string(), "-proxies",
                 lanes},
                {{"NO_PROXY", ""}, {"no_proxy", ""}});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("| L:2/2 |"), std::string::npos) << "one stream per proxy lane: " << r.output;
  EXPECT_GT(via_http.downstream_bytes.load(), 1048576) << r.output;
  EXPECT_GT(via_socks.downstream_bytes.load(), 1048576) << r.output;
  EXPECT_NE(socks->Log().find("127.0.0.1:" + std::to_string(reg.port())), std::string::npos) << socks->Log();
  ExpectArchiveOf(out, image);
}

// The line of text that starts with prefix, without its newline; "" when none.
std::string LineStartingWith(const std::string& text, const std::string& prefix) {
  size_t at = text.starts_with(prefix) ? 0 : text.find("\n" + prefix);
  if (at == std::string::npos) return "";
  if (!text.starts_with(prefix)) ++at;  // past the newline
  return text.substr(at, text.find('\n', at) - at);
}

std::string SelfExe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// A Docker Hub reference served by local mirrors. The origin must not be
// reached, not even by a name lookup, so the whole test runs again inside a
// fresh network namespace where only loopback exists and the origin fails at
// once.
TEST_F(SourcesE2E, DockerHubImageFromLocalMirrorsInOwnNetwork) {
  if (std::getenv(kInNetnsVar) == nullptr) {
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
    if (!HaveTool("unshare") || !HaveTool("ip")) GTEST_SKIP() << "unshare and ip are needed";
    if (calvane::testing::Run({"unshare", "--net", "true"}).code != 0) GTEST_SKIP() << "unshare --net is not permitted here";
    std::string self = SelfExe();
    ASSERT_FALSE(self.empty());
    auto r = calvane::testing::Run({"unshare", "--net", "sh", "-c", "ip link set lo up && exec \"$0\" --gtest_filter=\"$1\"", self,
                  "SourcesE2E.DockerHubImageFromLocalMirrorsInOwnNetwork"},
                 {{kInNetnsVar, "1"}}, 180s);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
    return;
  }

  RegistryFixture m1, m2, m3;
  ASSERT_TRUE(m1.Start());
  ASSERT_TRUE(m2.Start());
  ASSERT_TRUE(m3.Start());
  auto image = SampleImage("amd64", {4000000, 4000000});
  ASSERT_TRUE(m1.PushImage("library/small", "v1", image));
  ASSERT_TRUE(m2.PushImage("library/small", "v1", image));
  // The same tag names another image here: it has no manifest at the
  // winner's digest and is dropped.
  auto impostor = SampleImage("amd64", {500000});
  ASSERT_TRUE(m3.PushImage("library/small", "v1", impostor));
  TcpRelay r1(m1.port()), r2(m2.port()), r3(m3.port());
  ASSERT_TRUE(r1.ok() && r2.ok() && r3.ok());
  // Slow enough per connection that both mirrors get work.
  r1.bytes_per_second = 4 << 20;
  r2.bytes_per_second = 4 << 20;

  auto out = Out("small.tar");
  auto r = Pull({"small:v1", "-insecure", "-chunk-size", "1MiB", "-o", out.string(), "-mirror",
                 r1.host() + "," + r2.host() + "," + r3.host()});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(r.output.starts_with("initializing small:v1 (linux/amd64)...\n")) << r.output;
  std::string ready = LineStartingWith(r.output, "ready: ");
  ASSERT_FALSE(ready.empty()) << r.output;
  std::string sources = ready.substr(ready.find(" | "));
  EXPECT_NE(sources.find(r1.host() + " (P1)"), std::string::npos) << ready;
  EXPECT_NE(sources.find(r2.host() + " (P1)"), std::string::npos) << ready;
  EXPECT_EQ(sources.find(r3.host()), std::string::npos) << ready;
  EXPECT_EQ(sources.find("docker"), std::string::npos) << "the unreachable origin is dropped: " << ready;
  // Both mirrors carried chunks; the progress line names both sources.
  EXPECT_GT(r1.downstream_bytes.load(), 1048576);
  EXPECT_GT(r2.downstream_bytes.load(), 1048576);
  EXPECT_LT(r3.downstream_bytes.load(), 65536) << "the impostor served no layer bytes";
  std::string final_line = r.output.substr(r.output.rfind("(100.0%)"));
  final_line = final_line.substr(0, final_line.find('\n'));
  EXPECT_NE(final_line.find(" " + r1.host() + ":"), std::string::npos) << final_line;
  EXPECT_NE(final_line.find(" " + r2.host() + ":"), std::string::npos) << final_line;
  ExpectArchiveOf(out, image);
}

}  // namespace
