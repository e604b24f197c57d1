// A whole round where the better-tier upstream keeps failing its ranges: the
// health rules decide whether it is disabled or cooled, the lower tier takes
// over, and the part file still ends up identical to the source.
#include <gtest/gtest.h>

#include "engine_env.h"
#include "multipull/engine/round.h"

namespace calvane::multipull::test {
namespace {

using namespace std::chrono_literals;
using egress::HealthState;

TEST(AuditRound, FailingBetterTierIsDisabledOrCooledAndTheLowerTierFinishes) {
  struct Case {
    const char* name;
    FakeStep range;
    HealthState want;
    uint64_t failures;     // of the pair after the round
    int cooldownLevel;     // of the pair after the round
    bool upstreamDisabled;
  } cases[] = {
      {"401", FakeStep::Status(401), HealthState::kDisabled, 1, 0, false},
      {"404", FakeStep::Status(404), HealthState::kDisabled, 1, 0, false},
      {"upstream fatal 404", FakeStep{.status = 404, .upstreamFatal = true}, HealthState::kDisabled, 1, 0, true},
      // Three silent bodies in a row: a 30 s cooldown, never a disabled pair.
      {"stall", FakeStep::Stall(0), HealthState::kCooldown, 3, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int64_t kChunk = 8 * 1024;
    EngineEnv env(6 * kChunk + 77, kChunk, {{"bad", 1}, {"good", 2}});
    env.fake("bad").SetRangeDefault(c.range);

    StringWriter console;
    auto printer = NewProgressPrinter(&console, 0, {});
    RoundInputs in;
    in.scheduler = env.sched;
    in.receiver = env.recv;
    in.tracker = env.tracker;
    in.printer = printer.get();
    in.save = []() -> Result<void> { return Ok(); };
    in.upstreams = env.upstreams;
    in.upstreamOrder = env.order;
    in.coordinator = env.coord;
    in.settings.ProbeSize = 1024;
    in.settings.StallTimeout = 200ms;
    in.configureWorker = [](Worker& w) { w.PollPeriod = 5ms; };
    // One stream: no second worker can race a backup of a stalled chunk, so
    // every stall is a failure of this pair.
    auto lane = LocalLane("direct#1");
    auto client = NewClient();
    in.streamLanes = {lane};
    in.gatewayClients[lane.Key()] = client;
    in.registryClients[lane.Key()] = client;
    env.tracker->RegisterLane(lane);

    auto [ctx, cancel] = WithTimeout(Background(), 30s);
    auto res = RunDownloadRound(ctx, in);
    cancel();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_TRUE(env.sched->Done());
    EXPECT_TRUE(env.PartFile() == *env.archive);

    auto st = env.sched->Health()->Status(lane.Key(), "bad", Now());
    EXPECT_EQ(st.State, c.want);
    EXPECT_EQ(st.Failures, c.failures);
    EXPECT_EQ(st.CooldownLevel, c.cooldownLevel);
    EXPECT_EQ(env.sched->Health()->UpstreamDisabled("bad"), c.upstreamDisabled);
    EXPECT_EQ(env.fake("bad").Counts().ranges, static_cast<int>(c.failures));
    EXPECT_EQ(env.sched->Health()->Status(lane.Key(), "good", Now()).State, HealthState::kReady);
    EXPECT_EQ(env.tracker->Summary().Errors, c.failures);
  }
}

}  // namespace
}  // namespace calvane::multipull::test
