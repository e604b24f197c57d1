#include "multipull/engine/round.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "base/clock.h"
#include "engine_env.h"
#include "support/eventually.h"
#include "support/locked_writer.h"
#include "support/manual_clock.h"

namespace calvane::multipull::test {
namespace {

using namespace std::chrono_literals;
using egress::HealthState;
using calvane::testing::FakeGate;

// A round over an EngineEnv: stream lanes "lane-N#M", one client per stream.
class RoundTest : public ::testing::Test {
 protected:
  void Setup(int64_t total, int64_t chunk, const std::vector<UpstreamSpec>& specs,
             const TimeSource* clock = &SystemClock()) {
    env_ = std::make_unique<EngineEnv>(total, chunk, specs, 7, clock);
    printer_ = NewProgressPrinter(&console_, 0, {});
    in_.scheduler = env_->sched;
    in_.receiver = env_->recv;
    in_.tracker = env_->tracker;
    in_.printer = printer_.get();
    in_.save = [this]() -> Result<void> {
      ++saves_;
      return Ok();
    };
    in_.upstreams = env_->upstreams;
    in_.upstream_order = env_->order;
    in_.coordinator = env_->coord;
    in_.settings.probe_size = 4096;
    in_.settings.stall_timeout = 200ms;
    in_.configure_worker = [](Worker& w) { w.poll_period = 5ms; };
  }
  // lanes x streams stream lanes, each with its own client.
  void Lanes(int lanes, int streams) {
    for (int l = 1; l <= lanes; ++l) {
      for (int s = 1; s <= streams; ++s) {
        auto lane = LocalLane("lane-" + std::to_string(l) + "#" + std::to_string(s));
        auto client = NewClient();
        in_.stream_lanes.push_back(lane);
        in_.gateway_clients[lane.Key()] = client;
        in_.registry_clients[lane.Key()] = client;
        env_->tracker->RegisterLane(lane);
      }
    }
  }
  Result<void> RunRound(Duration limit = 30s) {
    auto [ctx, cancel] = WithTimeout(Background(), limit);
    CancelGuard guard(cancel);
    return RunDownloadRound(ctx, in_);
  }

  std::unique_ptr<EngineEnv> env_;
  StringWriter console_;
  std::unique_ptr<ProgressPrinter> printer_;
  RoundInputs in_;
  int saves_ = 0;
};

// Failed probes by upstream: the health table counts them among the
// failures, the tracker does not.
class FailedProbes : public WorkerObserver {
 public:
  void OnChunkDone(const egress::Lane&, const Task&, Duration, const Error&) override {}
  void OnProbe(const egress::Lane&, const UpstreamPtr& up, bool ok, double, const Error&) override {
    if (ok) return;
    std::lock_guard lock(mu_);
    ++failed_[up->ID()];
  }
  int Of(const std::string& id) {
    std::lock_guard lock(mu_);
    return failed_[id];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> failed_;
};

TEST_F(RoundTest, MixedSpeedsAndAStallMoveEveryByte) {
  constexpr int64_t kChunk = 32 * 1024;
  Setup(24 * kChunk + 1234, kChunk, {{"stally", 1}, {"fast", 1}, {"slow", 1}});
  env_->fake("fast").SetBytesPerSecond(4 * 1024 * 1024);
  env_->fake("slow").SetBytesPerSecond(1024 * 1024);
  env_->fake("stally").SetRangeDefault(FakeStep::Stall(100));
  Lanes(2, 2);
  printer_->streams = 2;
  printer_->routes = {std::make_shared<RouteMeter>("lane-1"), std::make_shared<RouteMeter>("lane-2")};
  auto probes = std::make_shared<FailedProbes>();
  in_.configure_worker = [probes](Worker& w) {
    w.poll_period = 5ms;
    w.observer = probes;
  };
  auto res = RunRound();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(env_->sched->Done());
  ASSERT_EQ(env_->PartFile().size(), env_->archive->size());
  EXPECT_TRUE(env_->PartFile() == *env_->archive);
  EXPECT_GT(env_->fake("fast").Counts().served, 0);
  // Each configured lane's streams fed that lane's meter.
  int64_t metered = 0;
  for (const auto& r : printer_->routes) {
    EXPECT_GT(r->bytes.load(), 0) << r->name;
    EXPECT_EQ(r->in_flight.load(), 0) << r->name;
    metered += r->bytes.load();
  }
  int64_t served = 0;
  for (const auto& [id, f] : env_->fakes) served += f->Counts().served;
  EXPECT_EQ(metered, served);  // probes are not metered
  // The final line ends the console output.
  EXPECT_TRUE(console_.str().ends_with("\n"));
  EXPECT_NE(console_.str().find("(100.0%)"), std::string::npos) << console_.str();
  // A stall is a transient failure of that lane x upstream only, unless a
  // backup won the chunk first (then the stalled upload just lost a race).
  // A loaded machine may make a sound source miss the stall limit as well:
  // such a failure is counted the same way, and disables nothing either.
  int stalled = env_->fake("stally").Counts().stalled;
  EXPECT_GE(stalled, 1);
  uint64_t task_failures = 0;
  for (const auto& id : env_->order) {
    uint64_t failures = 0;
    for (const auto& lane : in_.stream_lanes) {
      auto st = env_->sched->Health()->Status(lane.Key(), id, Now());
      EXPECT_NE(st.state, HealthState::kDisabled) << id;
      failures += st.failures;
    }
    failures -= static_cast<uint64_t>(probes->Of(id));
    if (id == "stally") {
      EXPECT_LE(failures, static_cast<uint64_t>(stalled));
    }
    task_failures += failures;
  }
  EXPECT_EQ(env_->tracker->Summary().errors, task_failures);
}

TEST_F(RoundTest, BackupLeaseRescuesAStalledChunk) {
  constexpr int64_t kChunk = 16 * 1024;
  // "stuck" comes first in the order, so it takes the first lease, and that
  // body goes silent. The watchdog would wait ten minutes, far past the
  // round's own limit: a round that ends in time was rescued by the backup.
  Setup(8 * kChunk, kChunk, {{"stuck", 1}, {"fast", 1}});
  env_->fake("stuck").ScriptRanges({FakeStep::Stall(100)});
  env_->fake("fast").SetProbeDefault(FakeStep{.bytes_per_second = 40960});  // READY 0.1 s after "stuck"
  in_.settings.stall_timeout = 10min;
  Lanes(2, 1);
  auto res = RunRound(3min);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(env_->fake("stuck").Counts().stalled, 1);
  EXPECT_TRUE(env_->PartFile() == *env_->archive);
  // The superseded primary lost a race: no failure of the upstream or lane.
  for (const auto& lane : in_.stream_lanes) {
    EXPECT_EQ(env_->sched->Health()->Status(lane.Key(), "stuck", Now()).failures, 0u) << lane.Key();
  }
  EXPECT_EQ(env_->tracker->Summary().errors, 0u);
}

TEST_F(RoundTest, EveryLaneGivingUpEndsTheRound) {
  Setup(4 * 4096, 4096, {{"a", 1}, {"b", 2}});
  env_->fake("a").SetRangeDefault(FakeStep::Status(401));
  env_->fake("b").SetProbeDefault(FakeStep::Status(404));
  Lanes(2, 2);
  std::vector<std::string> notices;
  in_.notice = [&](const std::string& line) { notices.push_back(line); };
  auto res = RunRound();
  ASSERT_FALSE(res);
  EXPECT_TRUE(notices.empty()) << notices.front();
  // The line is kept, and each source's last error follows it (streams fail
  // their own chunks of "a" at once: any of them may be the last).
  EXPECT_TRUE(std::regex_match(
      res.error().message(),
      std::regex("no available upstream on any local lane; check registry access, proxies and Range support"
                 ": a: gateway a range [0-9]+-[0-9]+: HTTP 401: fake; b: gateway b range 0-4095: HTTP 404: fake")))
      << res.error().message();
  for (const auto& lane : in_.stream_lanes) {
    EXPECT_EQ(env_->sched->Health()->Status(lane.Key(), "a", Now()).state, HealthState::kDisabled);
    EXPECT_EQ(env_->sched->Health()->Status(lane.Key(), "b", Now()).state, HealthState::kDisabled);
  }
  EXPECT_EQ(env_->sched->Progress().done_chunks, 0);
}

// A gateway that every lane has dropped is named once, with its last
// failure and the sources that go on; one that leaves nothing behind is left
// to the round's own message.
TEST_F(RoundTest, DroppedGatewayIsNamedOnceWhileOthersServe) {
  Setup(4 * 4096, 4096, {{"gw", 1}, {"reg", 2}});
  env_->fake("gw").SetProbeDefault(FakeStep::Status(401));
  env_->fake("gw").SetRangeDefault(FakeStep::Status(401));
  Lanes(1, 1);
  std::vector<std::string> notices;
  in_.notice = [&](const std::string& line) { notices.push_back(line); };
  in_.named_drops = std::make_shared<std::set<std::string>>();
  auto res = RunRound();
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "warning: gateway gw dropped (gateway gw range 0-4095: HTTP 401: fake); the pull goes on from reg");
  // A later round of the same pull (a repair) does not name it again.
  ASSERT_TRUE(RunRound());
  EXPECT_EQ(notices.size(), 1u);
}

// A round that cannot get anywhere ends once no chunk has completed for the
// limit while every source keeps failing, naming each source's last error;
// a slow source never trips it, and a limit of 0 keeps waiting.
TEST_F(RoundTest, NoProgressWhileEverySourceFailsEndsTheRound) {
  struct Case {
    const char* name;
    FakeStep a, b;
    int64_t bytes_per_second;
    Duration limit;
    std::string want;  // "" : every chunk done; "deadline": still waiting when the test gave up
    // Both sources fail three times as the stream starts, before its first
    // request, and then cool down: no later failure comes.
    bool cooling_at_start = false;
  } cases[] = {
      {"both keep failing", FakeStep::Status(503), FakeStep::Status(502), 0, 300ms,
       "no chunk completed for 300ms while every source kept failing"
       ": a: gateway a range 0-4095: HTTP 503: fake; b: gateway b range 0-4095: HTTP 502: fake"},
      {"limit 0 waits", FakeStep::Status(503), FakeStep::Status(502), 0, 0ms, "deadline"},
      {"slow but sound", FakeStep{}, FakeStep{}, 8192, 100ms, ""},
      {"every failure came in the streams' first moments", FakeStep{}, FakeStep{}, 0, 300ms,
       "no chunk completed for 300ms while every source kept failing: a: reset; b: reset", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    in_ = RoundInputs{};
    saves_ = 0;
    Setup(4 * 4096, 4096, {{"a", 1}, {"b", 2}});
    env_->fake("a").SetRangeDefault(c.a);
    env_->fake("b").SetRangeDefault(c.b);
    if (c.bytes_per_second > 0) env_->fake("a").SetBytesPerSecond(c.bytes_per_second);
    Lanes(1, 1);
    in_.settings.no_progress_timeout = c.limit;
    if (c.cooling_at_start) {
      in_.configure_worker = [](Worker& w) {
        for (const auto& id : w.upstream_order) {
          for (int i = 0; i < egress::kFailuresBeforeCooldown; ++i) {
            w.health->Failure(w.lane.Key(), id, egress::kFailureTransient, "reset", Now());
          }
        }
      };
    }
    auto res = RunRound(c.want == "deadline" ? 2s : 30s);
    if (c.want.empty()) {
      EXPECT_TRUE(res) << res.error().message();
      continue;
    }
    ASSERT_FALSE(res);
    if (c.want == "deadline") {
      EXPECT_TRUE(res.error().Is(kErrDeadlineExceeded)) << res.error().message();
    } else {
      EXPECT_EQ(res.error().message(), c.want);
    }
    EXPECT_EQ(env_->sched->Progress().done_chunks, 0);
  }
}

TEST_F(RoundTest, WorkerErrorCancelsTheOtherStreams) {
  Setup(16 * 4096, 4096, {{"a", 1}});
  env_->fake("a").SetBytesPerSecond(64 * 1024);
  Lanes(1, 3);
  ASSERT_TRUE(env_->recv->Close());  // every upload now fails on the target side
  auto res = RunRound();
  ASSERT_FALSE(res);
  EXPECT_TRUE(IsTargetError(res.error())) << res.error().message();
  EXPECT_EQ(res.error().message(), "receiver is closed");
}

TEST_F(RoundTest, AlreadyDoneSucceedsOnTheFirstPoll) {
  Setup(3 * 4096, 4096, {{"a", 1}});
  ASSERT_TRUE(env_->sched->Restore({0, 1, 2}));
  printer_ = NewProgressPrinter(&console_, env_->sched->Progress().done_bytes, {});
  in_.printer = printer_.get();
  Lanes(1, 2);
  auto res = RunRound();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(env_->fake("a").Counts().ranges, 0);
  EXPECT_TRUE(console_.str().ends_with("| ETA 0s | L:0/2 | a:0@0B/s\n")) << console_.str();
}

TEST_F(RoundTest, ReceiveOnlyWaitsForAssistUntilAllDisabled) {
  using calvane::testing::Eventually;
  Setup(3 * 4096, 4096, {{"a", 1}, {"b", 2}});
  in_.settings.assist_listening = true;
  std::atomic<int> renders{0};
  printer_->report = [&](const Progress&) { ++renders; };
  calvane::testing::ManualClock clock;
  in_.clock = &clock;
  env_->sched->Health()->Failure("node/x", "a", egress::kFailureUpstreamFatal, "gone", Now());
  // With no local stream the round keeps waiting while an upstream is usable:
  // each redraw comes after that second's check.
  auto [ctx, cancel] = WithTimeout(Background(), 120s);
  CancelGuard guard(cancel);
  std::atomic<bool> ended{false};
  Result<void> res;
  std::jthread run([&, ctx = ctx] {
    res = RunDownloadRound(ctx, in_);
    ended = true;
  });
  ASSERT_TRUE(Eventually([&] { return clock.Reads() > 0; }, 60s));
  for (int second = 1; second <= 3; ++second) {
    clock.Advance(kRoundRenderPeriod);
    EXPECT_TRUE(Eventually([&] { return renders.load() >= second; }, 60s));
    EXPECT_FALSE(ended.load());
  }
  env_->sched->Health()->Failure("node/x", "b", egress::kFailureUpstreamFatal, "gone", Now());
  clock.Advance(kRoundDonePollPeriod);
  run.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "all upstreams disabled for this session; check registry access and Range support before resuming"
            ": a: gone; b: gone");
}

// Leases and cooldowns run on the monotonic clock: stepping the wall clock an
// hour back and then forward mid-round neither expires a lease nor ends or
// stretches a cooldown, and both still end after their own lengths.
TEST_F(RoundTest, WallClockStepsLeaveLeasesAndCooldownsAlone) {
  using calvane::testing::Eventually;
  calvane::testing::ManualClock clock;
  Setup(16 * 4096, 4096, {{"a", 1}, {"b", 2}}, &clock);
  in_.settings.assist_listening = true;
  std::atomic<int> renders{0};
  printer_->report = [&](const Progress&) { ++renders; };
  in_.clock = &clock;
  auto& sched = *env_->sched;
  auto& health = *sched.Health();
  auto held = sched.Lease(LeaseRequest{.lane_key = "node/x", .ready_gateways = {"a"}});
  ASSERT_TRUE(held) << held.error().message();
  for (int i = 0; i < egress::kFailuresBeforeCooldown; ++i) {
    health.Failure("node/x", "b", egress::kFailureTransient, "refused", clock.Now());
  }
  const auto cooling = [&] { return health.Status("node/x", "b", clock.Now()); };
  ASSERT_EQ(cooling().state, HealthState::kCooldown);
  const Duration cooldown = egress::CooldownForLevel(0);
  ASSERT_EQ(cooling().cooldown_until - clock.Now(), cooldown);
  // Another lane's lease request is what requeues expired leases.
  const auto lease_still_held = [&] {
    EXPECT_TRUE(sched.Lease(LeaseRequest{.lane_key = "node/y", .ready_gateways = {"a"}}));
    return bool(sched.Task(held->id));
  };

  auto [ctx, cancel] = WithTimeout(Background(), 120s);
  CancelGuard guard(cancel);
  std::atomic<bool> ended{false};
  const int reads = clock.Reads();
  std::jthread run([&, ctx = ctx] {
    (void)RunDownloadRound(ctx, in_);
    ended = true;
  });
  ASSERT_TRUE(Eventually([&] { return clock.Reads() > reads; }, 60s));
  int rendered = 0;
  for (Duration step : {Duration(-1h), Duration(2h)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::minutes>(step).count());
    clock.StepWall(step);
    clock.Advance(kRoundRenderPeriod);
    ASSERT_TRUE(Eventually([&] { return renders.load() > rendered; }, 60s));
    rendered = renders.load();
    EXPECT_FALSE(ended.load());
    EXPECT_TRUE(lease_still_held());
    EXPECT_EQ(cooling().state, HealthState::kCooldown);
  }
  const Duration passed = 2 * kRoundRenderPeriod;
  EXPECT_EQ(cooling().cooldown_until - clock.Now(), cooldown - passed);

  clock.Advance(cooldown - passed);
  EXPECT_NE(cooling().state, HealthState::kCooldown) << "the cooldown ends after its own length";
  // A lease on a gateway of unknown speed gets at least the floor.
  const Duration lease = std::max<Duration>(settings::kLeaseTime, settings::kLeaseFloorUnknownSpeed);
  clock.Advance(lease - cooldown - std::chrono::seconds(1));
  EXPECT_TRUE(lease_still_held());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(lease_still_held()) << "the lease ends after its own length";
  cancel();
  run.join();
}

// A round on a thread of its own, on a clock the test moves; cancelled and
// joined when it goes.
class ClockedRound {
 public:
  ClockedRound(RoundInputs& in, ProgressPrinter& printer) {
    printer.report = [this](const Progress&) { ++renders_; };
    in.clock = &clock_;
    auto [ctx, cancel] = WithTimeout(Background(), 120s);
    cancel_ = cancel;
    thread_ = std::jthread([this, &in, ctx = ctx] {
      res_ = RunDownloadRound(ctx, in);
      ended_ = true;
    });
    EXPECT_TRUE(calvane::testing::Eventually([&] { return clock_.Reads() > 0; }, 60s));
  }
  ~ClockedRound() { cancel_(); }
  // Moves the clock by d (a redraw period or more) and waits until the round
  // has made that moment's checks, the redraw being the last, or has ended.
  bool Tick(Duration d) {
    const int before = renders_.load();
    clock_.Advance(d);
    return calvane::testing::Eventually([&] { return renders_.load() > before || ended_.load(); }, 60s);
  }
  bool Ended() const { return ended_.load(); }
  Result<void> Wait() {
    EXPECT_TRUE(calvane::testing::Eventually([&] { return ended_.load(); }, 60s));
    cancel_();
    if (thread_.joinable()) thread_.join();
    return res_;
  }

 private:
  calvane::testing::ManualClock clock_;
  std::atomic<int> renders_{0};
  std::atomic<bool> ended_{false};
  Result<void> res_;
  CancelFunc cancel_;
  std::jthread thread_;
};

// The stream that lands the last chunk ends the round at once: neither the
// done poll (the clock never moves here) nor a stream held in its probe
// keeps it waiting.
TEST_F(RoundTest, TheLastChunkEndsTheRoundWithoutWaitingForAPoll) {
  Setup(2 * 4096, 4096, {{"a", 1}});
  Lanes(1, 2);
  in_.settings.stall_timeout = 10min;  // the held probe does not time out
  auto held = std::make_shared<FakeGate>();
  auto client = [&](int i) { return in_.gateway_clients.at(in_.stream_lanes[static_cast<size_t>(i)].Key()).get(); };
  env_->fake("a").SetClientDefaults(client(1), FakeStep{}, FakeStep{.gate = held});
  ClockedRound round(in_, *printer_);
  auto res = round.Wait();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(held->Waiting(), 0) << "the held probe was cancelled";
  EXPECT_TRUE(env_->PartFile() == *env_->archive);
  EXPECT_NE(console_.str().find("(100.0%)"), std::string::npos) << console_.str();
}

// The no-progress limit counts from the last completed chunk: an upstream
// disabled before it cannot hold off the stop while the other source keeps
// failing.
TEST_F(RoundTest, AnUpstreamDisabledBeforeTheLastCompletedChunkDoesNotHoldOffTheNoProgressStop) {
  Setup(3 * 4096, 4096, {{"gone", 1}, {"b", 2}});
  env_->fake("gone").SetRangeDefault(FakeStep{.upstream_fatal = true});
  auto failing = std::make_shared<FakeGate>();
  env_->fake("b").ScriptRanges({FakeStep{}});
  env_->fake("b").SetRangeDefault(FakeStep{.status = 503, .gate = failing});
  Lanes(1, 1);
  in_.settings.no_progress_timeout = 5s;
  ClockedRound round(in_, *printer_);
  // gone is disabled by its first range, b delivers one chunk and holds its
  // next failure until the round has seen that chunk complete.
  ASSERT_TRUE(calvane::testing::Eventually(
      [&] { return env_->sched->Progress().done_chunks == 1 && failing->Waiting() == 1; }, 60s));
  ASSERT_TRUE(env_->sched->Health()->UpstreamDisabled("gone"));
  ASSERT_TRUE(round.Tick(kRoundRenderPeriod));
  failing->Open();
  ASSERT_TRUE(calvane::testing::Eventually([&] { return env_->sched->Health()->LastFailures().contains("b"); }, 60s));
  ASSERT_TRUE(round.Tick(5s));
  ASSERT_TRUE(round.Ended()) << "the round waits on for an upstream disabled before the last chunk completed";
  auto res = round.Wait();
  ASSERT_FALSE(res);
  EXPECT_TRUE(std::regex_match(res.error().message(),
                               std::regex("no chunk completed for 5s while every source kept failing: gone: [^;]*404; "
                                          "b: gateway b range [0-9]+-[0-9]+: HTTP 503: fake")))
      << res.error().message();
  EXPECT_EQ(env_->sched->Progress().done_chunks, 1);
}

// Every upstream disabled, but nothing failed since the last chunk
// completed: a chunk still streaming from before is no lack of progress, and
// the round waits for it past the limit and succeeds.
TEST_F(RoundTest, AChunkStillStreamingWhenEverySourceIsDisabledIsLetFinish) {
  Setup(2 * 4096, 4096, {{"a", 1}});
  Lanes(1, 3);
  in_.settings.stall_timeout = 10min;  // the held bodies are not stalls
  in_.settings.no_progress_timeout = 5s;
  auto slow = std::make_shared<FakeGate>(), quick = std::make_shared<FakeGate>(), refusal = std::make_shared<FakeGate>();
  auto client = [&](int i) { return in_.gateway_clients.at(in_.stream_lanes[static_cast<size_t>(i)].Key()).get(); };
  // Two streams take a chunk each and hold it part way; the third stream's
  // probe finds the upstream refused for good once the test lets it.
  env_->fake("a").SetClientDefaults(client(0), FakeStep{.gate = slow, .gate_after_bytes = 1000}, FakeStep{});
  env_->fake("a").SetClientDefaults(client(1), FakeStep{.gate = quick, .gate_after_bytes = 1000}, FakeStep{});
  env_->fake("a").SetClientDefaults(client(2), FakeStep{}, FakeStep{.upstream_fatal = true, .gate = refusal});
  ClockedRound round(in_, *printer_);
  ASSERT_TRUE(calvane::testing::Eventually(
      [&] { return slow->Waiting() == 1 && quick->Waiting() == 1 && refusal->Waiting() == 1; }, 60s));
  refusal->Open();
  ASSERT_TRUE(calvane::testing::Eventually([&] { return env_->sched->Health()->UpstreamDisabled("a"); }, 60s));
  quick->Open();
  ASSERT_TRUE(calvane::testing::Eventually([&] { return env_->sched->Progress().done_chunks == 1; }, 60s));
  ASSERT_TRUE(round.Tick(kRoundRenderPeriod));
  ASSERT_TRUE(round.Tick(5s));
  EXPECT_FALSE(round.Ended()) << "stopped with a chunk still coming";
  slow->Open();
  auto res = round.Wait();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(env_->PartFile() == *env_->archive);
}

// The redraw, the plain line's period and the save all follow the round's
// clock: the test moves it and waits for what each second brings.
TEST_F(RoundTest, TickersRedrawAndSaveOnTheRoundsClock) {
  using calvane::testing::Eventually;
  Setup(3 * 4096, 4096, {{"a", 1}});
  in_.settings.assist_listening = true;  // nothing local: only the tickers act
  calvane::testing::LockedWriter shared;
  printer_ = NewProgressPrinter(&shared, 0, {});
  std::atomic<int> renders{0};
  printer_->report = [&](const Progress&) { ++renders; };
  in_.printer = printer_.get();
  calvane::testing::ManualClock clock;
  in_.clock = &clock;
  const std::string line = "0B/12.0KiB (0.0%)";
  {
    // Interrupted: the first redraw prints at once, the next second's redraw
    // prints nothing (off a console: one line per few seconds).
    auto [ctx, cancel] = WithCancel(Background());
    CancelGuard guard(cancel);
    Result<void> res;
    std::jthread round([&, ctx = ctx] { res = RunDownloadRound(ctx, in_); });
    ASSERT_TRUE(Eventually([&] { return clock.Reads() > 0; }, 60s));
    EXPECT_EQ(renders.load(), 0);
    clock.Advance(kRoundRenderPeriod);
    EXPECT_TRUE(Eventually([&] { return renders.load() >= 1; }, 60s));
    EXPECT_TRUE(shared.str().starts_with(line)) << shared.str();
    clock.Advance(kRoundRenderPeriod);
    EXPECT_TRUE(Eventually([&] { return renders.load() >= 2; }, 60s));
    EXPECT_EQ(shared.Count(line), 1u) << shared.str();
    cancel();
    round.join();
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(kErrCanceled)) << res.error().message();
  }
  {
    // A save and a redraw come once a second, however often the round looks
    // at its clock.
    std::atomic<int> saves{0};
    const int drawn = renders.load();
    in_.save = [&]() -> Result<void> {
      ++saves;
      return Ok();
    };
    auto [ctx, cancel] = WithCancel(Background());
    const int reads = clock.Reads();
    std::jthread round([&, ctx = ctx] { (void)RunDownloadRound(ctx, in_); });
    CancelGuard guard(cancel);  // before the join
    EXPECT_TRUE(Eventually([&] { return clock.Reads() > reads; }, 60s));
    for (int second = 1; second <= 2; ++second) {
      clock.Advance(kRoundSavePeriod);
      EXPECT_TRUE(Eventually([&] { return saves.load() >= second; }, 60s));
      const int seen = clock.Reads();
      EXPECT_TRUE(Eventually([&] { return clock.Reads() > seen + 20; }, 60s));
      EXPECT_EQ(saves.load(), second);
      EXPECT_EQ(renders.load(), drawn + second);
    }
  }
  // A failing save ends the round at its first second, not before.
  std::atomic<int> save_calls{0};
  in_.save = [&]() -> Result<void> {
    ++save_calls;
    return Fail("save state: disk full");
  };
  auto [ctx, cancel] = WithCancel(Background());
  CancelGuard guard(cancel);
  std::atomic<bool> ended{false};
  Result<void> res;
  const int reads = clock.Reads();
  std::jthread round([&, ctx = ctx] {
    res = RunDownloadRound(ctx, in_);
    ended = true;
  });
  ASSERT_TRUE(Eventually([&] { return clock.Reads() > reads; }, 60s));
  clock.Advance(kRoundSavePeriod / 2);
  // The round re-reads the clock past that moment without a tick due.
  const int seen = clock.Reads();
  ASSERT_TRUE(Eventually([&] { return clock.Reads() > seen; }, 60s));
  EXPECT_EQ(save_calls.load(), 0);
  EXPECT_FALSE(ended.load());
  clock.Advance(kRoundSavePeriod / 2);
  EXPECT_TRUE(Eventually([&] { return ended.load(); }, 60s));
  cancel();
  round.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "save state: disk full");
  EXPECT_EQ(save_calls.load(), 1);
}

// A whole round where the better-tier upstream keeps failing its ranges: the
// health rules decide whether it is disabled or cooled, the lower tier takes
// over, and the part file still ends up identical to the source.
TEST(RoundHealth, FailingBetterTierIsDisabledOrCooledAndTheLowerTierFinishes) {
  struct Case {
    const char* name;
    FakeStep range;
    HealthState want;
    uint64_t failures;     // of the pair after the round
    int cooldown_level;    // of the pair after the round
    bool upstream_disabled;
  } cases[] = {
      {"401", FakeStep::Status(401), HealthState::kDisabled, 1, 0, false},
      {"404", FakeStep::Status(404), HealthState::kDisabled, 1, 0, false},
      {"upstream fatal 404", FakeStep{.status = 404, .upstream_fatal = true}, HealthState::kDisabled, 1, 0, true},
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
    in.upstream_order = env.order;
    in.coordinator = env.coord;
    in.settings.probe_size = 1024;
    in.settings.stall_timeout = 200ms;
    in.configure_worker = [](Worker& w) { w.poll_period = 5ms; };
    // One stream: no second worker can race a backup of a stalled chunk, so
    // every stall is a failure of this pair.
    auto lane = LocalLane("direct#1");
    auto client = NewClient();
    in.stream_lanes = {lane};
    in.gateway_clients[lane.Key()] = client;
    in.registry_clients[lane.Key()] = client;
    env.tracker->RegisterLane(lane);

    auto [ctx, cancel] = WithTimeout(Background(), 30s);
    auto res = RunDownloadRound(ctx, in);
    cancel();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_TRUE(env.sched->Done());
    EXPECT_TRUE(env.PartFile() == *env.archive);

    auto st = env.sched->Health()->Status(lane.Key(), "bad", Now());
    EXPECT_EQ(st.state, c.want);
    EXPECT_EQ(st.failures, c.failures);
    EXPECT_EQ(st.cooldown_level, c.cooldown_level);
    EXPECT_EQ(env.sched->Health()->UpstreamDisabled("bad"), c.upstream_disabled);
    EXPECT_EQ(env.fake("bad").Counts().ranges, static_cast<int>(c.failures));
    EXPECT_EQ(env.sched->Health()->Status(lane.Key(), "good", Now()).state, HealthState::kReady);
    EXPECT_EQ(env.tracker->Summary().errors, c.failures);
  }
}

}  // namespace
}  // namespace calvane::multipull::test
