// Gateway selection and tail backups, driven through Lease with times passed in.
#include <set>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "multipull/engine/core/core_fixtures.h"
#include "multipull/engine/scheduler.h"

namespace calvane::multipull {
namespace {

using namespace coretest;

const double kMiBf = static_cast<double>(kMiB);

// Sets lastAssignedAt without leaving a lease in flight.
void Touch(Scheduler& s, const std::string& gw, Instant at) {
  auto t = s.Lease(Req("touch", {gw}, at));
  ASSERT_TRUE(t) << gw;
  ASSERT_EQ(t->gateway_id, gw);
  ASSERT_TRUE(s.Fail(t->id));
}

// Leaves n leases in flight on gw.
void Load(Scheduler& s, const std::string& gw, int n, Instant at) {
  for (int i = 0; i < n; ++i) {
    auto t = s.Lease(Req("load", {gw}, at));
    ASSERT_TRUE(t) << gw;
    ASSERT_EQ(t->gateway_id, gw);
  }
}

std::string Pick(Scheduler& s, const LeaseRequest& req) {
  auto t = s.Lease(req);
  if (!t) return "<" + t.error().message() + ">";
  return t->gateway_id;
}

TEST(PlacementSelect, WorkedExampleBandDecidesBeforeLoad) {
  struct Case {
    double global_b;
    int load_a;
    std::string want;
  };
  // Lane speeds A 4 MiB/s, B unknown; global A 5 MiB/s; R is a worse tier.
  const std::vector<Case> cases = {
      {3.0, 0, "A"},  // B (3) is below 0.85 x 4: A whatever its load
      {3.0, 2, "A"},
      {3.5, 0, "A"},  // both in the band, equal load: the earlier
      {3.5, 2, "B"},  // both in the band: fewer leases in flight
  };
  for (const auto& c : cases) {
    auto s = MakeScheduler({.total = 40 * 8 * kMiB, .ids = {"A", "B", "R"}, .priorities = {{"A", 1}, {"B", 1}, {"R", 5}}});
    s->ObserveGatewaySpeed("A", 5 * kMiBf);
    s->ObserveGatewaySpeed("B", c.global_b * kMiBf);
    s->ObserveGatewaySpeed("R", 50 * kMiBf);
    Touch(*s, "A", kT0);
    Touch(*s, "B", kT0);
    Load(*s, "A", c.load_a, kT0);
    EXPECT_EQ(Pick(*s, Req("L", {"A", "B", "R"}, kT0 + 1s, {{"A", 4 * kMiBf}})), c.want)
        << "B " << c.global_b << " load " << c.load_a;
  }
}

TEST(PlacementSelect, BestTierOnlyAndDisabledUpstreamsSkipped) {
  auto s = MakeScheduler({.total = 40 * 8 * kMiB, .ids = {"R", "A"}, .priorities = {{"A", 1}, {"R", 2}}});
  s->ObserveGatewaySpeed("R", 100 * kMiBf);
  s->ObserveGatewaySpeed("A", 1 * kMiBf);
  EXPECT_EQ(Pick(*s, Req("L", {"R", "A"}, kT0)), "A");
  EXPECT_EQ(Pick(*s, Req("L", {"R", "A", "unknown"}, kT0)), "A");
  s->Health()->Failure("x", "A", egress::kFailureUpstreamFatal, "gone", kT0);
  EXPECT_EQ(Pick(*s, Req("L", {"R", "A"}, kT0)), "R");
}

TEST(PlacementSelect, TiesGoToTheEarlierGateway) {
  // Equal known speeds, equal loads.
  auto s = MakeScheduler({.total = 40 * 8 * kMiB, .ids = {"B", "A"}});
  s->ObserveGatewaySpeed("A", 2 * kMiBf);
  s->ObserveGatewaySpeed("B", 2 * kMiBf);
  Touch(*s, "A", kT0);
  Touch(*s, "B", kT0);
  EXPECT_EQ(Pick(*s, Req("L", {"A", "B"}, kT0)), "B");

  // No speed known anywhere: fewest in flight, then the earlier.
  auto u = MakeScheduler({.total = 40 * 8 * kMiB, .ids = {"A", "B", "C"}});
  EXPECT_EQ(Pick(*u, Req("L", {"C", "B", "A"}, kT0)), "A");
  EXPECT_EQ(Pick(*u, Req("L", {"C", "B", "A"}, kT0)), "B");
  EXPECT_EQ(Pick(*u, Req("L", {"C", "B", "A"}, kT0)), "C");
  EXPECT_EQ(Pick(*u, Req("L", {"C", "B", "A"}, kT0)), "A");
}

TEST(PlacementSelect, NeverAssignedGatewayWithoutSpeedIsExploredAboveThreePending) {
  struct Case {
    int pending;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{4, "N"}, {5, "N"}, {3, "A"}, {1, "A"}}) {
    auto s = MakeScheduler({.total = 5 * 10, .ids = {"A", "N"}, .chunk = 10});
    std::vector<int> restored;
    for (int i = c.pending; i < 5; ++i) restored.push_back(i);
    ASSERT_TRUE(s->Restore(restored));
    s->ObserveGatewaySpeed("A", 5 * kMiBf);
    EXPECT_EQ(Pick(*s, Req("L", {"A", "N"}, kT0)), c.want) << "pending " << c.pending;
  }
  // Nobody on the tier has a speed: no exploration, plain band rule.
  auto s = MakeScheduler({.total = 50, .ids = {"A", "N"}, .chunk = 10});
  Touch(*s, "A", kT0);
  EXPECT_EQ(Pick(*s, Req("L", {"A", "N"}, kT0)), "A");
}

TEST(PlacementSelect, IdleGatewayIsExploredAgainAfterTheInterval) {
  struct Case {
    Duration since;
    int pending;
    std::string want;
  };
  const std::vector<Case> cases = {
      {29s, 10, "A"},
      {30s, 10, "B"},
      {300s, 10, "B"},
      {300s, 3, "A"},
  };
  for (const auto& c : cases) {
    auto s = MakeScheduler({.total = 10 * 10, .ids = {"A", "B"}, .chunk = 10});
    std::vector<int> restored;
    for (int i = c.pending; i < 10; ++i) restored.push_back(i);
    ASSERT_TRUE(s->Restore(restored));
    s->ObserveGatewaySpeed("A", 8 * kMiBf);
    s->ObserveGatewaySpeed("B", 2 * kMiBf);
    Touch(*s, "B", kT0);
    Touch(*s, "A", kT0 + c.since);
    EXPECT_EQ(Pick(*s, Req("L", {"A", "B"}, kT0 + c.since)), c.want)
        << "since " << DurationText(c.since) << " pending " << c.pending;
  }
  // A lease in flight keeps a gateway from being explored.
  auto s = MakeScheduler({.total = 10 * 10, .ids = {"A", "B"}, .chunk = 10});
  s->ObserveGatewaySpeed("A", 8 * kMiBf);
  s->ObserveGatewaySpeed("B", 2 * kMiBf);
  Load(*s, "B", 1, kT0);
  EXPECT_EQ(Pick(*s, Req("L", {"A", "B"}, kT0 + 60s)), "A");
}

TEST(PlacementSelect, SlowCapPassesOverABusySlowGateway) {
  auto s = MakeScheduler({.total = 40 * 10, .ids = {"A", "B"}, .chunk = 10});
  s->ObserveGatewaySpeed("A", 10 * kMiBf);
  s->ObserveGatewaySpeed("B", 4 * kMiBf);
  Load(*s, "A", 3, kT0);
  auto busy = s->Lease(Req("load", {"B"}, kT0));
  ASSERT_TRUE(busy);
  // The lane sees both at 4 MiB/s, so both are in the band and B has less
  // load; but B is below half of A's global speed and already busy.
  const auto req = Req("L", {"A", "B"}, kT0 + 1s, {{"A", 4 * kMiBf}});
  auto t = s->Lease(req);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->gateway_id, "A");
  ASSERT_TRUE(s->Fail(t->id));
  // Once B's lease ends, it can be chosen again.
  ASSERT_TRUE(s->Fail(busy->id));
  EXPECT_EQ(Pick(*s, req), "B");
}

TEST(PlacementSelect, EffectiveSpeedSetsTheLeaseDuration) {
  // The smaller of lane and global speed counts: 65536 B/s on an 8 MiB chunk
  // gives 3 x 128 s + 15 s = 399 s; no speed at all the 300 s floor.
  struct Case {
    double lane;
    double global;
    Duration duration;
  };
  for (const auto& c : std::vector<Case>{{100 * kMiBf, 65536, 399s}, {65536, 100 * kMiBf, 399s},
                                         {0, 65536, 399s}, {0, 0, 300s}}) {
    auto s = MakeScheduler({.total = 3 * 8 * kMiB});
    if (c.global > 0) s->ObserveGatewaySpeed("A", c.global);
    std::map<std::string, double> speeds;
    if (c.lane > 0) speeds["A"] = c.lane;
    ASSERT_TRUE(s->Lease(Req("L", {"A"}, kT0, speeds)));
    auto before = s->Lease(Req("L", {"A"}, kT0 + c.duration - 1ns));
    auto at = s->Lease(Req("L", {"A"}, kT0 + c.duration));
    ASSERT_TRUE(before && at);
    EXPECT_EQ(before->chunk_index, 1);
    EXPECT_EQ(at->chunk_index, 0);
  }
}

TEST(PlacementEstimate, RemainingTimeOrAgeWhenOverdue) {
  struct Case {
    double speed;
    int64_t length;
    Duration elapsed;
    Duration want;
  };
  const std::vector<Case> cases = {
      {1 * kMiBf, 8 * kMiB, 3s, 5s},
      {1 * kMiBf, 8 * kMiB, 10s, 10s},  // overdue: its age
      {1 * kMiBf, 8 * kMiB, 8s, 8s},
      {0, 262144, 0s, 1s},              // assumed 262144 B/s
      {-1, 524288, 500ms, 1500ms},
  };
  for (const auto& c : cases) {
    LeaseRecord l;
    l.task.length = c.length;
    l.est_speed = c.speed;
    l.started_at = kT0;
    EXPECT_EQ(EstimateRemaining(l, kT0 + c.elapsed), c.want) << c.speed << " " << DurationText(c.elapsed);
  }
}

// One 8 MiB chunk leased by L1 on A at kT0 with the given lane speed.
SchedulerPtr OneChunkLeased(std::vector<std::string> ids, std::map<std::string, int> prio, double speed,
                            const std::string& gw = "A") {
  auto s = MakeScheduler({.total = 8 * kMiB, .ids = std::move(ids), .priorities = std::move(prio)});
  std::map<std::string, double> speeds;
  if (speed > 0) speeds[gw] = speed;
  auto t = s->Lease(Req("L1", {gw}, kT0, speeds));
  EXPECT_TRUE(t);
  return s;
}

// A lease that serves only some chunks (a session of one image of a
// bundle) gets the first pending one of them, and a backup only of them.
TEST(PlacementBackup, ALeaseThatServesSomeChunksGetsOnlyThose) {
  auto s = MakeScheduler({.total = 40, .ids = {"A", "B"}, .chunk = 10});
  auto only = [](std::set<int> chunks) { return [chunks](int c) { return chunks.contains(c); }; };
  LeaseRequest odd = Req("N1", {"A"}, kT0);
  odd.serves = only({1, 3});
  auto t = s->Lease(odd);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->chunk_index, 1);
  EXPECT_EQ(s->Lease(Req("L1", {"A"}, kT0))->chunk_index, 0) << "the others' leases skip nothing";
  t = s->Lease(odd);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->chunk_index, 3);
  EXPECT_EQ(s->Lease(Req("L1", {"A"}, kT0))->chunk_index, 2);
  // Nothing pending: a backup, of a chunk it serves only.
  LeaseRequest second = Req("N2", {"B"}, kT0 + 10s);
  second.serves = only({2});
  t = s->Lease(second);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(t->is_backup);
  EXPECT_EQ(t->chunk_index, 2);
  LeaseRequest none = Req("N3", {"B"}, kT0 + 10s);
  none.serves = only({});
  auto refused = s->Lease(none);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrNoTaskAvailable));
}

TEST(PlacementBackup, WorkedExampleOtherGatewayAtOnce) {
  for (Duration age : {0s, 10s}) {
    auto s = OneChunkLeased({"A", "B"}, {{"A", 1}, {"B", 1}}, 1 * kMiBf);
    auto t = s->Lease(Req("L2", {"A", "B"}, kT0 + age));
    ASSERT_TRUE(t) << DurationText(age);
    EXPECT_TRUE(t->is_backup);
    EXPECT_EQ(t->gateway_id, "B");
    EXPECT_EQ(t->chunk_index, 0);
    EXPECT_EQ(Metrics(*s, "B").in_flight, 1);
    // Two live leases: never a third.
    auto third = s->Lease(Req("L3", {"A", "B"}, kT0 + age + 1s));
    ASSERT_FALSE(third);
    EXPECT_TRUE(third.error().Is(kErrNoTaskAvailable));
  }
}

TEST(PlacementBackup, SameGatewayNeedsAgeAndAnOverdueEstimate) {
  struct Case {
    Duration age;
    double primary_speed;  // the victim's estSpeed
    double lane_speed;     // L2's speed for A; 0 = unknown
    bool want_backup;
  };
  const std::vector<Case> cases = {
      {10s, 1 * kMiBf, 2 * kMiBf, true},   // the worked example: 10 s left vs 4 s fresh
      {2999ms, 1 * kMiBf, 2 * kMiBf, false},  // younger than 3 s
      {3s, 1 * kMiBf, 2 * kMiBf, true},    // 5 s left vs 4 s
      {5s, 1 * kMiBf, 2 * kMiBf, false},   // 3 s left vs 4 s: the primary is ahead
      {5s, 1 * kMiBf, 0, true},            // no speed: no estimate test
      {8s, 1 * kMiBf, 2 * kMiBf, true},    // overdue: its age, 8 s
  };
  for (const auto& c : cases) {
    auto s = OneChunkLeased({"A"}, {}, c.primary_speed);
    std::map<std::string, double> speeds;
    if (c.lane_speed > 0) speeds["A"] = c.lane_speed;
    auto t = s->Lease(Req("L2", {"A"}, kT0 + c.age, speeds));
    EXPECT_EQ(t.has_value(), c.want_backup) << DurationText(c.age) << " lane " << c.lane_speed;
    if (t) {
      EXPECT_TRUE(t->is_backup);
      EXPECT_EQ(t->gateway_id, "A");
    } else {
      EXPECT_TRUE(t.error().Is(kErrNoTaskAvailable));
    }
  }
}

TEST(PlacementBackup, OwnLaneAndTierRules) {
  // The holder's own lane gets nothing.
  auto own = OneChunkLeased({"A", "B"}, {}, 0);
  EXPECT_FALSE(own->Lease(Req("L1", {"A", "B"}, kT0 + 10s)));

  // A chunk on a priority-1 gateway is not backed up from priority 5 only.
  auto high = OneChunkLeased({"A", "R"}, {{"A", 1}, {"R", 5}}, 0);
  EXPECT_FALSE(high->Lease(Req("L2", {"R"}, kT0 + 10s)));
  EXPECT_FALSE(high->Lease(Req("L2", {"unknown"}, kT0 + 10s)));

  // A chunk on a priority-5 gateway is backed up on priority 1 at once.
  auto low = OneChunkLeased({"A", "R"}, {{"A", 1}, {"R", 5}}, 0, "R");
  auto t = low->Lease(Req("L2", {"A", "R"}, kT0));
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->is_backup);
  EXPECT_EQ(t->gateway_id, "A");
}

TEST(PlacementBackup, VictimIsTheChunkExpectedToTakeLongest) {
  auto s = MakeScheduler({.total = 3 * 8 * kMiB, .ids = {"A", "B"}});
  ASSERT_TRUE(s->Lease(Req("L1", {"A"}, kT0, {{"A", 4 * kMiBf}})));  // chunk 0: 2 s expected
  ASSERT_TRUE(s->Lease(Req("L1", {"A"}, kT0)));                      // chunk 1: 32 s at the assumed speed
  ASSERT_TRUE(s->Lease(Req("L1", {"A"}, kT0)));                      // chunk 2: the same; chunk 1 wins the tie
  auto t = s->Lease(Req("L2", {"B"}, kT0 + 1s));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->chunk_index, 1);
  auto u = s->Lease(Req("L2", {"B"}, kT0 + 1s));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->chunk_index, 2);
  // Chunk 0 is overdue at 40 s and now the only single-lease chunk.
  auto v = s->Lease(Req("L2", {"B"}, kT0 + 40s));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->chunk_index, 0);
}

}  // namespace
}  // namespace calvane::multipull
