// Soak: one pull killed with SIGKILL at 20 random moments through a slow
// front, resumed each time, ends with an archive identical byte for byte to
// a straight pull of the same image. The moments are byte counts passed by
// the front (random, seeded and printed), so the test waits on progress,
// never on the clock.
#include <signal.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/pull_e2e.h"
#include "support/registry_fixture.h"
#include "support/tools.h"

namespace calvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kClient = CALVANE_CLIENT_PATH;
constexpr int kKills = 20;

TEST(SoakKill, TwentyKillsAtRandomMomentsResumeToTheSameArchive) {
  REQUIRE_TOOLS("docker-registry", "skopeo", "curl");
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start());
  // 16 chunks of 1 MiB over two layers: more than twenty short runs need.
  TestImage image = SampleImage("amd64", {9000000, 7000000});
  ASSERT_TRUE(reg.PushImage("demo/soak", "v1", image));
  TcpRelay front(reg.port());
  ASSERT_TRUE(front.ok());
  TempDir home, work;
  const auto env = ClientEnv(home.str());
  const std::string ref = front.host() + "/demo/soak:v1";
  const fs::path out = work.path() / "soak.tar";
  const std::vector<std::string> argv{kClient, "pull", ref, "-insecure", "-o", out.string(), "-chunk-size", "1MiB"};

  const uint32_t seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  // A kill lands after the front has passed between 1 byte and 3 MiB more:
  // before the plan, inside chunks, around saves and near the end.
  std::uniform_int_distribution<int64_t> step(1, 3 << 20);

  front.bytes_per_second = 1 << 20;
  int kills = 0;
  bool finished = false;
  for (int run = 0; run < kKills && !finished; ++run) {
    const int64_t at = front.downstream_bytes.load() + step(rng);
    auto log = work.path() / ("run-" + std::to_string(run) + ".log");
    Process p = Process::Start(argv, env, log.string());
    ASSERT_TRUE(Eventually([&] { return front.downstream_bytes.load() >= at || !p.running(); }, 120s))
        << ReadFile(log);
    if (!p.running()) {
      finished = p.Wait(10s) == 0;
      ASSERT_TRUE(finished) << ReadFile(log);
      break;
    }
    ASSERT_EQ(kill(p.pid(), SIGKILL), 0);
    EXPECT_EQ(p.Wait(30s), 128 + SIGKILL);
    ++kills;
  }
  if (!finished) {
    front.bytes_per_second = 0;
    auto last = RunClientBinary(kClient, {argv.begin() + 1, argv.end()}, env, 120s);
    ASSERT_EQ(last.code, 0) << last.output;
  }
  // Each run makes some progress, so the 20 kills are spent before the end
  // unless the pull got through between two of them.
  EXPECT_GT(kills, 0);
  EXPECT_FALSE(fs::exists(out.string() + ".part"));
  EXPECT_FALSE(fs::exists(out.string() + ".part.state.json"));

  const fs::path straight = work.path() / "straight.tar";
  front.bytes_per_second = 0;
  auto fresh = RunClientBinary(kClient, {"pull", ref, "-insecure", "-o", straight.string()}, env, 120s);
  ASSERT_EQ(fresh.code, 0) << fresh.output;
  const std::string got = ReadFile(out), want = ReadFile(straight);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the resumed archive differs from a straight pull";
  ExpectArchiveOf(out, image);
}

}  // namespace
}  // namespace calvane::testing
