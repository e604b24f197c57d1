/*
 * Checks how a download worker picks upstreams, probes them, leases tasks and reacts to errors,
 * with no real network or target behind it. Plain tests cover the rule functions and the lane
 * tracker. The fixture tests put a shared health table into a known state, run a worker against
 * fake upstreams, and steer it through the lease callback of a scripted client, which usually ends
 * the run by setting `finished`. Time for cooldowns and probe spacing comes from a manual clock
 * there, so it moves only when a test advances it. The last test swaps the scripted client for the
 * real scheduler and runs on real time.
 */
#include "multipull/engine/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "engine_env.h"
#include "multipull/engine/tracker.h"
#include "support/bounded.h"
#include "support/manual_clock.h"
#include "upstream/direct.h"

namespace calvane::multipull::test {
namespace {

using namespace std::chrono_literals;
using egress::HealthState;

// A configured value of zero means the limit is derived from length and speed. A speed of zero
// takes a fixed fallback, so the formula never divides by it. Any other configured value is used
// as it is, even when far below the floor that binds derived limits.
TEST(WorkerRules, RequestTimeout) {
  constexpr int64_t kMiB = 1048576;
  struct Case {
    Duration configured;
    int64_t length;
    double speed;
    Duration want;
  } cases[] = {
      {0s, 8 * kMiB, 1.0 * kMiB, 120s},  // 3 x 8 s + 15 s = 39 s is below the floor
      {0s, 8 * kMiB, 65536, 399s},       // 3 x 128 s + 15 s
      {0s, 8 * kMiB, 0, 300s},           // unknown speed
      {7s, 8 * kMiB, 65536, 7s},         // configured wins
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RequestTimeout(c.configured, c.length, c.speed), c.want) << c.speed;
  }
}

// The error's kind is looked at before the flag in the second argument: a stale lease and a target
// error give the same outcome either way. Only the upstream error changes with the flag, from a
// fault held against the upstream to a quiet stop.
TEST(WorkerRules, OutcomeByErrorKind) {
  Error stale = Error::WrapMessage("stale task lease: superseded by faster upload", kErrStaleTaskLease);
  Error target = Error::Wrap("receive task \"t\"", NewTargetError(Error::New("disk full")));
  Error upstream = NewRangeError("gateway g range 0-9: HTTP 503: busy", 503, false, false);
  EXPECT_EQ(DecideOutcome(stale, false), TaskOutcome::kLostRace);
  EXPECT_EQ(DecideOutcome(stale, true), TaskOutcome::kLostRace);
  EXPECT_EQ(DecideOutcome(target, false), TaskOutcome::kFatal);
  EXPECT_EQ(DecideOutcome(target, true), TaskOutcome::kFatal);
  EXPECT_EQ(DecideOutcome(upstream, true), TaskOutcome::kStopQuietly);
  EXPECT_EQ(DecideOutcome(upstream, false), TaskOutcome::kUpstreamFault);
}

TEST(WorkerRules, RegistryClientOnlyForDirectUpstreams) {
  DirectUpstream::Options opts;
  opts.id = "oci:registry.example";
  EXPECT_EQ(DirectUpstream::New(opts)->Kind(), UpstreamKind::kDirect);
  FakeUpstream gateway("gw", "gw", 1, testing::MakeArchive(16));
  EXPECT_EQ(gateway.Kind(), UpstreamKind::kGateway);
}

// Two upstreams on one lane still make one lane, and a single ready upstream is enough for that
// lane to count as ready, even with the other in cooldown.
TEST(LaneTrackerTest, Summary) {
  LaneTracker t;
  auto lane = LocalLane("direct");
  egress::GatewayStatus ready, cooling;
  ready.state = HealthState::kReady;
  cooling.state = HealthState::kCooldown;
  t.UpdateStatus(lane, "a", ready);
  t.UpdateStatus(lane, "b", cooling);
  auto s = t.Summary();
  EXPECT_EQ(s.nodes, 1);
  EXPECT_EQ(s.ready_lanes, 1);
  EXPECT_EQ(s.lanes, 1);
  EXPECT_EQ(s.errors, 0u);

  // RegisterLane makes a lane known without any upstream status, so it raises the node and lane
  // counts but not the ready count. The lanes are then "direct", "direct#1" and "bare" (3), on the
  // nodes "local" and "alpha" (2).
  egress::Lane remote;
  remote.node_id = "alpha";
  remote.id = "direct#1";
  remote.direct = true;
  t.RegisterLane(remote);
  egress::Lane unnamed;
  unnamed.id = "bare";
  unnamed.direct = true;
  t.RegisterLane(unnamed);  // no node ID counts as "local"
  t.RecordError();
  t.RecordError();
  s = t.Summary();
  EXPECT_EQ(s.nodes, 2);
  EXPECT_EQ(s.lanes, 3);
  EXPECT_EQ(s.ready_lanes, 1);
  EXPECT_EQ(s.errors, 2u);
}

// The next try is known only while every lane x source is cooling down or
// disabled: then it is the earliest end of a cooldown.
TEST(LaneTrackerTest, NextRetryWhileEverySourceCoolsDown) {
  const Instant t0 = Now();
  auto status = [&](HealthState s, int ends_in) {
    egress::GatewayStatus st;
    st.state = s;
    // A negative `ends_in` puts the end before t0, which gives a cooldown that is already over.
    // Other states keep the default `cooldown_until`, so their 0 in the table has no effect.
    if (s == HealthState::kCooldown) st.cooldown_until = t0 + std::chrono::seconds(ends_in);
    return st;
  };
  struct Entry {
    const char* lane;
    const char* upstream;
    HealthState state;
    int ends_in;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    int want;  // seconds after t0; -1: none
  } cases[] = {
      {"nothing known", {}, -1},
      {"two lanes cooling", {{"a", "m", HealthState::kCooldown, 40}, {"b", "m", HealthState::kCooldown, 12}}, 12},
      {"a disabled pair beside", {{"a", "m", HealthState::kCooldown, 30}, {"a", "o", HealthState::kDisabled, 0}}, 30},
      {"only disabled", {{"a", "m", HealthState::kDisabled, 0}}, -1},
      {"another lane ready", {{"a", "m", HealthState::kCooldown, 30}, {"b", "m", HealthState::kReady, 0}}, -1},
      {"a source being tried", {{"a", "m", HealthState::kCooldown, 30}, {"a", "o", HealthState::kUnknown, 0}}, -1},
      {"an ended cooldown not yet tried", {{"a", "m", HealthState::kCooldown, -5}}, -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaneTracker t;
    for (const auto& e : c.entries) t.UpdateStatus(LocalLane(e.lane), e.upstream, status(e.state, e.ends_in));
    auto next = t.NextRetry();
    // Only exactly -1 stands for "no retry known"; the row with -5 expects a real time five
    // seconds in the past. A cooldown that ended one second before t0 therefore cannot be written
    // in this table.
    if (c.want == -1) {
      EXPECT_FALSE(next.has_value());
    } else {
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(*next, t0 + std::chrono::seconds(c.want));
    }
  }
}

// A direct lane gets a fixed label whatever its ID, and the system proxy flag overrides that
// label. A proxy lane shows host and port without the scheme. With no host to show, as in a URL
// holding only a port, the generic proxy label is used instead.
TEST(LaneTrackerTest, RouteName) {
  auto proxy = [](const std::string& url) {
    egress::Lane l;
    l.id = "p";
    l.proxy_url = url;
    return l;
  };
  egress::Lane system = LocalLane("direct");
  system.system_proxy = true;
  EXPECT_EQ(RouteName(system), "系统代理");
  EXPECT_EQ(RouteName(LocalLane("direct-2")), "直连");
  EXPECT_EQ(RouteName(proxy("socks5://10.0.0.2:1080")), "10.0.0.2:1080");
  EXPECT_EQ(RouteName(proxy("http://proxy.example:3128")), "proxy.example:3128");
  EXPECT_EQ(RouteName(proxy("http://proxy.example")), "proxy.example");
  EXPECT_EQ(RouteName(proxy("http://:1080")), "代理");
  EXPECT_EQ(RouteName(proxy("")), "代理");
}

// A work client whose answers the test scripts, recording every call.
class ScriptedClient : public WorkClient, public LaneStatusClient {
 public:
  Result<void> Fail(const Ctx&, const egress::Lane&, const Task& task, const Error& err) override {
    std::lock_guard lock(mu);
    // The call is recorded before the scripted error is returned, so a test can still see which
    // task was given back, and why, when the delivery itself fails.
    fails.emplace_back(task, err.message());
    // The qualifier is needed: inside this class a bare `Fail` finds the member function above,
    // not the free function that builds an error result.
    if (fail_error) return calvane::Fail(fail_error);
    return Ok();
  }
  bool Finished() override { return finished.load(); }
  Result<Task> Lease(const Ctx&, const egress::Lane&, const std::vector<std::string>& ready,
                     const std::map<std::string, double>&) override {
    // The callback is copied under the lock but called after its release. Scripts call
    // LeaseCount(), which takes the same non-recursive mutex, so calling them with the lock held
    // would deadlock. The lease is recorded first, so a script that counts leases includes the
    // current one.
    std::function<Result<Task>(const std::vector<std::string>&)> f;
    {
      std::lock_guard lock(mu);
      leases.push_back(ready);
      f = on_lease;
    }
    if (f) return f(ready);
    return calvane::Fail(kErrNoTaskAvailable);
  }
  Result<void> Upload(const Ctx&, const egress::Lane&, const Task& task, ReadCloser& stream) override {
    // Without a script the whole stream is drained into a discarding writer. That makes the fake
    // upstream actually serve its bytes, and a read error such as a 503 or a short body comes back
    // as the upload's error.
    if (on_upload) return on_upload(task, stream);
    DiscardWriter sink;
    auto n = Copy(sink, stream);
    if (!n) return calvane::Fail(n.error());
    return Ok();
  }
  void ReportLaneStatus(const Ctx&, const egress::Lane&, const std::string& id,
                        const egress::GatewayStatus& status) override {
    std::lock_guard lock(mu);
    reports.emplace_back(id, status);
  }

  size_t LeaseCount() {
    std::lock_guard lock(mu);
    return leases.size();
  }

  // Guards the recorded calls, which the worker adds to while a test may be reading. The scripts
  // and `fail_error` are set by tests without the lock, so set them before the worker starts or
  // between runs. Tests read the records without it only once Run has returned or Join is done.
  std::mutex mu;
  std::atomic<bool> finished{false};
  std::function<Result<Task>(const std::vector<std::string>&)> on_lease;
  std::function<Result<void>(const Task&, ReadCloser&)> on_upload;
  Error fail_error;
  std::vector<std::vector<std::string>> leases;
  std::vector<std::pair<Task, std::string>> fails;
  std::vector<std::pair<std::string, egress::GatewayStatus>> reports;
};

// Upstreams on one lane with a scripted client and a clock the test moves.
class WorkerTest : public ::testing::Test {
 protected:
  // The same fake is kept twice: in `fakes_` under its concrete type, for scripting and counting,
  // and in the worker's own map. A lower priority number means a better tier. Call this before the
  // worker starts, as nothing here locks the worker's maps.
  void Add(const std::string& id, int priority) {
    auto up = std::make_shared<FakeUpstream>(id, id, priority, archive_);
    fakes_[id] = up;
    worker_.upstreams[id] = up;
    worker_.upstream_order.push_back(id);
  }
  void SetUp() override {
    worker_.lane = LocalLane("direct#1");
    worker_.http_client = NewClient();
    worker_.health = health_;
    worker_.client = client_;
    worker_.poll_period = 5ms;
    worker_.probe_size = 4096;
    worker_.stall_timeout = 200ms;
    // The clock stands still until a test advances it, so a cooldown cannot run out by itself on a
    // slow machine. Polling does not wait for it: several tests expect repeated leases without a
    // single Advance.
    worker_.clock = &clock_;
  }
  Instant now() { return clock_.Now(); }
  // For tests that must act while the worker runs; the others call Run directly. The thread writes
  // `result_`, so read it only through Join(), which waits for the thread first.
  void Start() {
    runner_ = std::jthread([this] { result_ = worker_.Run(ctx_); });
  }
  Result<void> Join() {
    runner_.join();
    return result_;
  }
  std::string key() { return worker_.lane.Key(); }

  std::shared_ptr<const std::string> archive_ = testing::MakeArchive(64 * 1024);
  std::map<std::string, std::shared_ptr<FakeUpstream>> fakes_;
  std::shared_ptr<egress::HealthTable> health_ = std::make_shared<egress::HealthTable>();
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
  Worker worker_;
  calvane::testing::ManualClock clock_;
  // Bounded, so a worker that never ends fails its test instead of hanging.
  calvane::testing::BoundedContext bounded_;
  // Members are initialized in order of declaration, so `bounded_` has to stay above this line.
  Ctx ctx_ = bounded_.ctx();
  Result<void> result_;
  // Keep this member last. It is then destroyed first, and a jthread joins in its destructor, so a
  // test that leaves early through an ASSERT waits for the worker while the context, client and
  // result it uses still exist.
  std::jthread runner_;
};

TEST_F(WorkerTest, NotInitializedOrMissingUpstream) {
  Add("a", 1);
  Worker bare;
  EXPECT_EQ(bare.Run(ctx_).error().message(), "worker is not initialized");
  // The order now names an ID with no entry in `upstreams`. Run rejects this even though "a" is
  // present and usable.
  worker_.upstream_order.push_back("ghost");
  EXPECT_EQ(worker_.Run(ctx_).error().message(), "missing upstream \"ghost\"");
}

TEST_F(WorkerTest, BetterTierReadyHidesLowerTier) {
  Add("low", 1);
  Add("top", 0);  // sorted ahead of "low" by priority
  // Marking "top" ready beforehand means it needs no probe. "low" stays unknown, so a probe of it
  // would show that the worker looked past the better tier.
  health_->MarkReady(key(), "top", now());
  client_->on_lease = [this](const std::vector<std::string>&) -> Result<Task> {
    // The "no task" error makes the worker poll again rather than end, so three leases check that
    // the offered list stays the same from one round to the next.
    if (client_->LeaseCount() >= 3) client_->finished = true;
    return Fail(kErrNoTaskAvailable);
  };
  ASSERT_TRUE(worker_.Run(ctx_));
  ASSERT_GE(client_->leases.size(), 3u);
  for (const auto& ready : client_->leases) EXPECT_EQ(ready, std::vector<std::string>{"top"});
  EXPECT_EQ(fakes_["low"]->Counts().probes, 0);
  EXPECT_EQ(fakes_["top"]->Counts().probes, 0);
}

TEST_F(WorkerTest, CooldownLetsLowerTierServeUntilBetterTierProbesAgain) {
  Add("top", 0);
  Add("low", 1);
  // Three transient failures in a row start a cooldown; with fewer, "top" would not be held back
  // and "low" would get no turn.
  for (int i = 0; i < 3; ++i) health_->Failure(key(), "top", egress::kFailureTransient, "timeout", now());
  ASSERT_EQ(health_->Status(key(), "top", now()).state, HealthState::kCooldown);
  // The re-probe of "top" takes about half a second (below the stall limit).
  fakes_["top"]->ScriptProbes({FakeStep{.bytes_per_second = 8192}});
  // The probe reads 4096 bytes at 8192 bytes per second, so it lasts 0.5 s. That is longer than
  // the fixture's 200 ms stall limit, hence the wider one here.
  worker_.stall_timeout = 5s;
  std::atomic<bool> low_while_probing{false};
  client_->on_lease = [&](const std::vector<std::string>& ready) -> Result<Task> {
    bool offers_low = std::find(ready.begin(), ready.end(), "low") != ready.end();
    // Once the probe of "top" has begun, no lease may offer "low": the worker waits for the better
    // tier's result instead of taking lower-tier work meanwhile.
    if (offers_low && fakes_["top"]->Counts().probes > 0) low_while_probing = true;
    if (ready == std::vector<std::string>{"top"}) client_->finished = true;
    return Fail(kErrNoTaskAvailable);
  };
  Start();
  // The clock may move only after "low" has been leased. Advancing earlier could end the cooldown
  // before the worker ever fell back, and the test would miss the case it is about.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(client_->mu);
    return !client_->leases.empty() && client_->leases.back() == std::vector<std::string>{"low"};
  }));
  EXPECT_EQ(fakes_["low"]->Counts().probes, 1);
  EXPECT_EQ(fakes_["top"]->Counts().probes, 0);
  clock_.Advance(31s);  // the cooldown is over: "top" reads as UNKNOWN
  auto res = Join();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(fakes_["top"]->Counts().probes, 1);
  EXPECT_FALSE(low_while_probing.load());
  EXPECT_EQ(client_->leases.back(), std::vector<std::string>{"top"});
}

// After a cooldown, a failed probe is tried again only once the worker's
// clock has moved on by the spacing, so a source that is back a moment after
// its cooldown ended is used instead of starting the next, longer cooldown.
TEST_F(WorkerTest, FailedProbeAfterACooldownIsRetriedAfterTheSpacing) {
  Add("top", 1);
  for (int i = 0; i < 3; ++i) health_->Failure(key(), "top", egress::kFailureTransient, "refused", now());
  ASSERT_EQ(health_->Status(key(), "top", now()).cooldown_level, 1);
  fakes_["top"]->SetProbeDefault(FakeStep::Status(503));
  client_->on_lease = [this](const std::vector<std::string>& ready) -> Result<Task> {
    if (ready == std::vector<std::string>{"top"}) client_->finished = true;
    return Fail(kErrNoTaskAvailable);
  };
  Start();
  clock_.Advance(31s);  // the cooldown is over
  // Three seeded failures plus the one failed probe make 4.
  ASSERT_TRUE(Eventually([&] { return health_->Status(key(), "top", now()).failures == 4; }));
  // The clock stands still: no second probe, and no new cooldown.
  EXPECT_EQ(fakes_["top"]->Counts().probes, 1);
  auto st = health_->Status(key(), "top", now());
  EXPECT_EQ(st.state, HealthState::kUnknown);
  // The total count carries on across a cooldown, but the streak starts over: 4 failures in all, 1
  // in a row. That is why a single failed probe leaves the state unknown and does not start
  // another cooldown.
  EXPECT_EQ(st.consecutive_failures, 1);
  // The source answers again; the next probe comes with the spacing.
  fakes_["top"]->SetProbeDefault(FakeStep{});
  // The cast drops fractions of a second. A spacing that is not a whole number of seconds would
  // leave the clock short of it, and the second probe would not come due.
  clock_.Advance(std::chrono::duration_cast<std::chrono::seconds>(kProbeRetrySpacing));
  auto res = Join();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(fakes_["top"]->Counts().probes, 2);
  EXPECT_EQ(client_->leases.back(), std::vector<std::string>{"top"});
  EXPECT_EQ(health_->Status(key(), "top", now()).state, HealthState::kReady);
}

// Spaced failed probes still add up: the third starts the next cooldown,
// at the next level.
TEST_F(WorkerTest, ThreeSpacedFailedProbesStartTheNextCooldown) {
  Add("top", 1);
  fakes_["top"]->SetProbeDefault(FakeStep::Status(503));
  Start();
  for (uint64_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(Eventually([&] { return health_->Status(key(), "top", now()).failures == n; })) << n;
    EXPECT_EQ(fakes_["top"]->Counts().probes, static_cast<int>(n));
    // There is no advance after the third failure. The clock then still shows the moment the
    // cooldown began, which lets `cooldown_until` be compared exactly below.
    if (n < 3) clock_.Advance(std::chrono::duration_cast<std::chrono::seconds>(kProbeRetrySpacing));
  }
  auto st = health_->Status(key(), "top", now());
  EXPECT_EQ(st.state, HealthState::kCooldown);
  // CooldownForLevel takes the level before the cooldown began: the first one lasts as long as
  // level 0 says and leaves the level at 1.
  EXPECT_EQ(st.cooldown_until, now() + egress::CooldownForLevel(0));
  EXPECT_EQ(st.cooldown_level, 1);
  client_->finished = true;
  ASSERT_TRUE(Join());
}

TEST_F(WorkerTest, EveryUpstreamDisabledEndsAtOnce) {
  Add("a", 1);
  Add("b", 2);
  // Unlike transient failures, one auth or protocol failure is enough to disable a source. With
  // nothing left to wait for, Run returns success without leasing or probing.
  health_->Failure(key(), "a", egress::kFailureAuth, "HTTP 401", now());
  health_->Failure(key(), "b", egress::kFailureProtocol, "HTTP 404", now());
  ASSERT_TRUE(worker_.Run(ctx_));
  EXPECT_FALSE(ctx_->Done()) << "ended by its own choice, not by the test's bound";
  EXPECT_TRUE(client_->leases.empty());
  EXPECT_EQ(fakes_["a"]->Counts().probes + fakes_["b"]->Counts().probes, 0);
}

TEST_F(WorkerTest, StatusReportedOnlyWhenItChanges) {
  Add("a", 1);
  health_->MarkReady(key(), "a", now());
  std::atomic<int> calls{0};
  client_->on_lease = [&](const std::vector<std::string>&) -> Result<Task> {
    int n = ++calls;
    // The 2nd and 5th leases hand out 1024 bytes each, which gives the 2048 served bytes checked
    // at the end. The empty leases between them must not cause further reports.
    if (n == 2 || n == 5) return Task{"task:e:0:" + std::to_string(n), 0, 0, 1024, "a", false};
    if (n >= 8) client_->finished = true;
    return Fail(kErrNoTaskAvailable);
  };
  ASSERT_TRUE(worker_.Run(ctx_));
  ASSERT_EQ(client_->reports.size(), 3u);  // first sight, then after each success
  EXPECT_EQ(client_->reports[0].second.successes, 0u);
  EXPECT_EQ(client_->reports[0].second.ewma_speed, 0);
  EXPECT_EQ(client_->reports[1].second.successes, 1u);
  EXPECT_GT(client_->reports[1].second.ewma_speed, 0);
  EXPECT_EQ(client_->reports[2].second.successes, 2u);
  EXPECT_EQ(fakes_["a"]->Counts().served, 2048);
}

TEST_F(WorkerTest, LostRaceIsQuietAndTargetErrorIsFatal) {
  Add("a", 1);
  health_->MarkReady(key(), "a", now());
  std::atomic<int> calls{0};
  client_->on_lease = [&](const std::vector<std::string>&) -> Result<Task> {
    int n = ++calls;
    return Task{"task:e:" + std::to_string(n) + ":" + std::to_string(n), n, 0, 1024, "a", false};
  };
  std::atomic<int> uploads{0};
  client_->on_upload = [&](const Task& t, ReadCloser&) -> Result<void> {
    // The first upload loses its race and the worker goes on to lease again; the second meets a
    // target error, which ends the run. Two uploads in total show both reactions.
    if (++uploads == 1)
      return Fail(Error::WrapMessage("stale task lease: superseded by faster upload", kErrStaleTaskLease));
    return Fail(Error::Wrap(fmt::format("receive task {}", Quote(t.id)), NewTargetError(Error::New("no space left"))));
  };
  auto res = worker_.Run(ctx_);
  ASSERT_FALSE(res);
  EXPECT_TRUE(IsTargetError(res.error()));
  EXPECT_EQ(res.error().message(), "receive task \"task:e:2:2\": no space left");
  EXPECT_EQ(uploads.load(), 2);
  // Neither error is the upstream's fault, so no task is given back through Fail and the health
  // table records no failure for "a".
  EXPECT_TRUE(client_->fails.empty());
  auto st = health_->Status(key(), "a", now());
  EXPECT_EQ(st.failures, 0u);
  EXPECT_EQ(st.state, HealthState::kReady);
}

TEST_F(WorkerTest, UnknownOrDisabledUpstreamGivesTheTaskBack) {
  Add("a", 1);
  Add("b", 1);
  health_->MarkReady(key(), "a", now());
  health_->MarkReady(key(), "b", now());
  std::atomic<int> calls{0};
  client_->on_lease = [&](const std::vector<std::string>&) -> Result<Task> {
    int n = ++calls;
    // The worker has no upstream of this name. It hands the task back with a reason and keeps
    // leasing, as it does for the disabled upstream next.
    if (n == 1) return Task{"t1", 0, 0, 10, "nowhere", false};
    if (n == 2) {
      // Disabled between the scan and the request.
      health_->Failure(key(), "b", egress::kFailureAuth, "HTTP 403", now());
      return Task{"t2", 0, 0, 10, "b", false};
    }
    client_->finished = true;
    return Fail(kErrNoTaskAvailable);
  };
  ASSERT_TRUE(worker_.Run(ctx_));
  ASSERT_EQ(client_->fails.size(), 2u);
  EXPECT_EQ(client_->fails[0].second, "unknown gateway \"nowhere\"");
  EXPECT_EQ(client_->fails[1].second, "upstream disabled");
  // The health check comes before the request, so the disabled upstream never sees one.
  EXPECT_EQ(fakes_["b"]->Counts().ranges, 0);
}

TEST_F(WorkerTest, LeaseAndFailErrorsEndTheWorker) {
  Add("a", 1);
  health_->MarkReady(key(), "a", now());
  // Only the "no task" error means poll again. Any other lease error ends the run and is returned
  // unchanged, unless the download has finished.
  client_->on_lease = [](const std::vector<std::string>&) -> Result<Task> { return Fail("lease: target unreachable"); };
  auto res = worker_.Run(ctx_);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "lease: target unreachable");

  // A failed upload whose give-up cannot be delivered ends the worker too.
  fakes_["a"]->SetRangeDefault(FakeStep::Status(503));
  client_->on_lease = [](const std::vector<std::string>&) -> Result<Task> { return Task{"t", 0, 0, 100, "a", false}; };
  client_->fail_error = Error::New("fail: connection refused");
  res = worker_.Run(ctx_);
  ASSERT_FALSE(res);
  // The run ends with the error from giving the task back, not with the 503 that led to it. The
  // 503 is still in the recorded Fail call and still counts against the upstream. Its range has an
  // inclusive end: 100 bytes from 0 is 0-99.
  EXPECT_EQ(res.error().message(), "fail: connection refused");
  ASSERT_EQ(client_->fails.size(), 1u);
  EXPECT_EQ(client_->fails[0].second, "gateway a range 0-99: HTTP 503: fake");
  EXPECT_EQ(health_->Status(key(), "a", now()).consecutive_failures, 1);

  // Once the download is finished, a lease error is no failure.
  client_->on_lease = [this](const std::vector<std::string>&) -> Result<Task> {
    // The flag is set during the lease call itself, so the worker has to ask Finished() after the
    // error arrives, not just before leasing.
    client_->finished = true;
    return Fail("lease: gone");
  };
  EXPECT_TRUE(worker_.Run(ctx_));
}

class RecordingObserver : public WorkerObserver {
 public:
  void OnChunkDone(const egress::Lane&, const Task& task, Duration, const Error& err) override {
    std::lock_guard lock(mu);
    chunks.emplace_back(task.id, err.message());
  }
  void OnProbe(const egress::Lane&, const UpstreamPtr& up, bool ok, double speed, const Error& err) override {
    std::lock_guard lock(mu);
    probes.push_back({up->ID(), ok, speed, err.message()});
  }
  struct Probe {
    std::string id;
    bool ok;
    double speed;
    std::string err;
  };
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> chunks;
  std::vector<Probe> probes;
};

TEST_F(WorkerTest, ProbesAreRecordedAndObserved) {
  Add("good", 1);
  Add("refused", 1);
  fakes_["refused"]->SetProbeDefault(FakeStep::Status(401));
  // 4096 bytes at 40960 bytes per second take about 0.1 s. This normally lets the refusal arrive
  // first, and it stays under the 200 ms stall limit.
  fakes_["good"]->ScriptProbes({FakeStep{.bytes_per_second = 40960}});
  auto observer = std::make_shared<RecordingObserver>();
  worker_.observer = observer;
  // On a loaded machine the refused probe may answer after the good one:
  // the worker asks again until both are recorded.
  client_->on_lease = [&](const std::vector<std::string>& ready) -> Result<Task> {
    if (health_->Status(key(), "refused", now()).state != HealthState::kUnknown) client_->finished = true;
    EXPECT_EQ(ready, std::vector<std::string>{"good"});
    return Fail(kErrNoTaskAvailable);
  };
  ASSERT_TRUE(worker_.Run(ctx_));
  EXPECT_EQ(health_->Status(key(), "good", now()).state, HealthState::kReady);
  auto refused = health_->Status(key(), "refused", now());
  EXPECT_EQ(refused.state, HealthState::kDisabled);
  EXPECT_NE(refused.last_error.find("HTTP 401"), std::string::npos);
  std::lock_guard lock(observer->mu);
  // Exactly two probes, however many leases it took: a source that is already ready or disabled is
  // not probed again.
  ASSERT_EQ(observer->probes.size(), 2u);
  for (const auto& p : observer->probes) {
    if (p.id == "good") {
      EXPECT_TRUE(p.ok);
      EXPECT_GT(p.speed, 0);
    } else {
      EXPECT_FALSE(p.ok);
      EXPECT_EQ(p.speed, 0);
      EXPECT_NE(p.err.find("HTTP 401"), std::string::npos);
    }
  }
}

// One lane, one failing upstream, the real scheduler and receiver: the health
// rules decide whether the pair is disabled or cooled down.
TEST(WorkerHealth, FailuresDisableOrCoolThePair) {
  struct Case {
    const char* name;
    FakeStep range;
    HealthState want;
    // These two flags tell how far a failure reaches. A pair is one lane with one upstream; a
    // fatal upstream error disables that upstream for other lanes too, while a 407 comes from the
    // proxy and so disables the lane for other upstreams.
    bool upstream_disabled;
    bool lane_disabled;
    Duration request_limit = 0s;
  } cases[] = {
      {"401", FakeStep::Status(401), HealthState::kDisabled, false, false},
      {"403", FakeStep::Status(403), HealthState::kDisabled, false, false},
      {"404", FakeStep::Status(404), HealthState::kDisabled, false, false},
      {"416", FakeStep::Status(416), HealthState::kDisabled, false, false},
      {"protocol", FakeStep{.protocol = true}, HealthState::kDisabled, false, false},
      {"upstream fatal", FakeStep{.status = 404, .upstream_fatal = true}, HealthState::kDisabled, true, false},
      {"407", FakeStep::Status(407), HealthState::kDisabled, false, true},
      {"stall", FakeStep::Stall(100), HealthState::kCooldown, false, false},
      {"short body", FakeStep{.short_body = true}, HealthState::kCooldown, false, false},
      {"long body", FakeStep{.long_body = true}, HealthState::kCooldown, false, false},
      {"503", FakeStep::Status(503), HealthState::kCooldown, false, false},
      // A body slower than the request's deadline.
      {"deadline", FakeStep{.bytes_per_second = 1000}, HealthState::kCooldown, false, false, 100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineEnv env(8 * 4096, 4096, {{"bad", 1}, {"spare", 2}});
    env.fake("bad").SetRangeDefault(c.range);
    Worker w;
    w.lane = LocalLane("direct#1");
    w.http_client = NewClient();
    // The worker is given only "bad". "spare" is known to the scheduler alone and serves to show
    // whether the whole lane was disabled.
    w.upstreams = {{"bad", env.upstreams["bad"]}};
    w.health = env.sched->Health();
    w.client = env.coord;
    w.poll_period = 5ms;
    // In the deadline case a 4096-byte chunk at 1000 bytes per second would take about 4 s, so the
    // 100 ms request limit cuts it off. The stall limit is raised to 10 s there to make sure the
    // deadline is what fires.
    w.stall_timeout = c.request_limit > 0s ? 10s : 100ms;
    w.request_timeout = c.request_limit;
    auto [ctx, cancel] = WithTimeout(Background(), 20s);
    Result<void> res;
    std::jthread run([&, ctx = ctx] { res = w.Run(ctx); });
    std::string key = w.lane.Key();
    bool reached = Eventually([&] { return env.sched->Health()->Status(key, "bad", Now()).state == c.want; });
    // In the disabled cases no cancel is needed: the worker's only upstream is gone, so it ends by
    // itself.
    if (c.want == HealthState::kCooldown) cancel();  // a cooldown would keep the worker waiting
    run.join();
    cancel();
    ASSERT_TRUE(reached);
    // This holds for the cancelled runs as well: a worker stopped through its context while
    // waiting reports success.
    ASSERT_TRUE(res) << res.error().message();
    auto st = env.sched->Health()->Status(key, "bad", Now());
    int ranges = env.fake("bad").Counts().ranges;
    EXPECT_EQ(st.failures, static_cast<uint64_t>(ranges));
    // Three failed requests lead to a cooldown and one is enough to disable. The exact number also
    // shows that no request follows once the pair is out of use.
    EXPECT_EQ(ranges, c.want == HealthState::kCooldown ? 3 : 1);
    // What the line shows is the cause, not the internal task it was in.
    EXPECT_EQ(st.last_error.find("task"), std::string::npos) << st.last_error;
    EXPECT_EQ(st.upstream_disabled, c.upstream_disabled);
    EXPECT_EQ(env.sched->Health()->UpstreamDisabled("bad"), c.upstream_disabled);
    // "local/other" is a lane that never made a request, so it can be disabled for "bad" only when
    // the upstream as a whole is.
    EXPECT_EQ(env.sched->Health()->Status("local/other", "bad", Now()).state == HealthState::kDisabled,
              c.upstream_disabled);
    EXPECT_EQ(env.sched->Health()->Status(key, "spare", Now()).state == HealthState::kDisabled, c.lane_disabled);
    // Every failed task was given back and counted.
    EXPECT_EQ(env.tracker->Summary().errors, static_cast<uint64_t>(ranges));
    EXPECT_EQ(env.sched->Progress().done_chunks, 0);
    // A failed task must also release its slot, or the scheduler would go on counting it as
    // running on this upstream.
    EXPECT_EQ(env.sched->GatewaySnapshots()[0].in_flight, 0);
  }
}

}  // namespace
}  // namespace calvane::multipull::test
