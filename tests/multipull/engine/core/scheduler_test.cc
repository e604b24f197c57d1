/*
 * Drives the chunk scheduler through its public calls: lanes lease chunks, complete or fail them,
 * restore finished ones and reset those under corrupt layers, and the checks read back tasks,
 * error texts, progress and per-gateway metrics. Time is an argument, given as kT0 plus an offset,
 * so expiry and idle limits are reached without waiting. State builds up inside a test: which
 * chunk a lease returns depends on what was leased, finished or given back before it, so the order
 * of calls matters. The last test covers the JSON form of a task.
 */
#include "multipull/engine/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>


#include "base/clock.h"
#include "multipull/engine/core/core_fixtures.h"

namespace calvane::multipull {
namespace {

using namespace coretest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The chunk count is the total divided by the chunk size, rounded up, and the last chunk holds the
// remainder: 10 bytes in chunks of 3 give 3, 3, 3, 1. A chunk size of zero or below selects 8 MiB,
// so the -5 row splits exactly like the 0 row above it.
TEST(SchedulerConstruction, ChunkCountsAtTheBoundaries) {
  struct Case {
    int64_t total;
    int64_t chunk;
    std::vector<int64_t> lengths;
  };
  const int64_t c8 = 8 * kMiB;
  const std::vector<Case> cases = {
      {1, 0, {1}},
      {2 * c8, 0, {c8, c8}},
      {2 * c8 + 1, 0, {c8, c8, 1}},
      {2 * c8 + 1, -5, {c8, c8, 1}},
      {10, 3, {3, 3, 3, 1}},
  };
  for (const auto& c : cases) {
    auto s = MakeScheduler({.total = c.total, .chunk = c.chunk});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ChunkSize(), c.chunk > 0 ? c.chunk : c8);
    EXPECT_EQ(s->Total(), c.total);
    EXPECT_EQ(s->Progress().chunk_count, static_cast<int>(c.lengths.size()));
    int64_t offset = 0;
    // No lease is completed or failed here and the time stands still, so each call has to take the
    // next pending chunk in index order. The running offset shows that the chunks join without gap
    // or overlap.
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      auto t = s->Lease(Req("L", {"A"}, kT0));
      ASSERT_TRUE(t) << "total " << c.total << " chunk " << i;
      EXPECT_EQ(t->chunk_index, static_cast<int>(i));
      EXPECT_EQ(t->offset, offset);
      EXPECT_EQ(t->length, c.lengths[i]) << "total " << c.total << " chunk " << i;
      offset += t->length;
    }
    EXPECT_EQ(offset, c.total);
  }
}

TEST(SchedulerConstruction, RejectsBadInputWithExactMessages) {
  struct Case {
    int64_t total;
    std::vector<std::string> ids;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, {"A"}, "total size must be positive, got 0"},
      {-3, {"A"}, "total size must be positive, got -3"},
      {10, {}, "scheduler requires at least one gateway"},
      {10, {"A", ""}, "gateway ID is empty"},
      {10, {"A", "B", "A"}, "duplicate gateway ID \"A\""},
  };
  // More chunks than an int can index.
  auto huge = NewScheduler({.total = int64_t{1} << 40, .gateway_ids = {"A"}, .chunk_size = 16});
  // 2^40 bytes in chunks of 16 make 2^36 = 68719476736 chunks, above the largest 32-bit int.
  // Construction has to fail, because chunk indexes in tasks and progress are ints.
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "chunk count 68719476736 for total 1099511627776 and chunk size 16 exceeds 2147483647");
  for (const auto& c : cases) {
    auto s = NewScheduler({.total = c.total, .gateway_ids = c.ids});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
  }
  SchedulerHooks hooks;
  const Error source = Error::New("entropy gone");
  // The hook replaces the epoch source with one that fails. The scheduler prefixes the message but
  // keeps the cause, so Is() still matches the original error.
  hooks.epoch = [source] { return Result<std::string>(Fail(source)); };
  auto s = NewScheduler({.total = 10, .gateway_ids = {"A"}, .hooks = hooks});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "generate lease epoch: entropy gone");
  EXPECT_TRUE(s.error().Is(source));
}

TEST(SchedulerLease, TaskIDsCarryEpochChunkAndARisingSequence) {
  auto real = NewScheduler({.total = 100, .gateway_ids = {"A"}, .chunk_size = 10});
  ASSERT_TRUE(real);
  auto first = (*real)->Lease(Req("L", {"A"}, kT0));
  ASSERT_TRUE(first);
  // A fresh epoch: 13 characters of lower-case base32.
  const std::string& id = first->id;
  // The ID is "task:", the epoch, the chunk index and the sequence number: 5 + 13 + 4 = 22
  // characters. The epoch therefore sits at positions 5 to 17, the range checked below.
  ASSERT_EQ(id.size(), std::string("task:").size() + 13 + std::string(":0:1").size()) << id;
  EXPECT_TRUE(id.starts_with("task:") && id.ends_with(":0:1")) << id;
  EXPECT_TRUE(std::all_of(id.begin() + 5, id.begin() + 18,
                          [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }))
      << id;

  auto s = MakeScheduler({.total = 3 * 10, .ids = {"A", "B"}, .chunk = 10});
  auto t1 = s->Lease(Req("L1", {"A"}, kT0));
  auto t2 = s->Lease(Req("L1", {"A"}, kT0));
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(t1->id, TaskID(0, 1));
  EXPECT_EQ(t2->id, TaskID(1, 2));
  EXPECT_EQ(t1->gateway_id, "A");
  EXPECT_FALSE(t1->is_backup);
  // Failing the only lease makes chunk 0 pending again. The lowest pending index goes first, so
  // the next lease takes chunk 0 before the untouched chunk 2, while the sequence moves on from 2
  // to 3.
  ASSERT_TRUE(s->Fail(t1->id));
  auto again = s->Lease(Req("L1", {"A"}, kT0));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, TaskID(0, 3)) << "a re-leased chunk gets a new ID";
  auto t3 = s->Lease(Req("L1", {"A"}, kT0));
  ASSERT_TRUE(t3);
  EXPECT_EQ(t3->id, TaskID(2, 4));
  // Nothing pending: a backup from another lane continues the sequence.
  auto backup = s->Lease(Req("L2", {"B"}, kT0));
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->is_backup);
  // All three chunks are leased by L1 at this point, so the test doesn't fix which one is backed
  // up. It pins only the sequence number, 5.
  EXPECT_EQ(backup->id, TaskID(backup->chunk_index, 5));
}

TEST(SchedulerLease, NothingLeasableGivesNoTaskAvailable) {
  auto s = MakeScheduler({.total = 20, .ids = {"A", "B"}, .chunk = 10});
  // The failure is recorded for lane "x" but disables the upstream as a whole, so lane "L" can't
  // use B either.
  s->Health()->Failure("x", "B", egress::kFailureUpstreamFatal, "gone", kT0);
  // An empty ready list, a disabled gateway, an unknown gateway and a mix of the last two end in
  // the same error, although both chunks are pending.
  for (const auto& ready : std::vector<std::vector<std::string>>{{}, {"B"}, {"nope"}, {"B", "nope"}}) {
    auto t = s->Lease(Req("L", ready, kT0));
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().Is(kErrNoTaskAvailable));
    EXPECT_EQ(t.error().message(), "no task available");
  }
  // A refused lease must leave the in-flight count alone, since no task exists that could later
  // bring it down.
  EXPECT_EQ(Metrics(*s, "A").in_flight, 0);

  // Here the gateway is usable but both chunks are done, the other way to have nothing to lease.
  ASSERT_TRUE(s->Restore({0, 1}));
  EXPECT_TRUE(s->Done());
  auto t = s->Lease(Req("L", {"A"}, kT0));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(kErrNoTaskAvailable));
}

// With a known speed the lease lasts three times the expected transfer time plus 15 s, but not
// less than 120 s. At 65536 bytes/s an 8 MiB chunk needs 128 s, so 3 x 128 + 15 = 399 s. With no
// known speed it lasts 300 s.
TEST(SchedulerLease, LeaseDurationFollowsSpeed) {
  struct Case {
    double lane_speed;
    Duration duration;
  };
  const std::vector<Case> cases = {
      {0, 300s},                  // unknown speed: the floor
      {1.0 * kMiB, 120s},         // 3 x 8 s + 15 s is below the lease time
      {65536, 399s},              // 3 x 128 s + 15 s
      {3.0 * kMiB, 120s},
      {2.0 * 65536, 207s},         // 3 x 64 s + 15 s
  };
  for (const auto& c : cases) {
    auto s = MakeScheduler({.total = 3 * 8 * kMiB});
    std::map<std::string, double> speeds;
    // The zero row leaves the map empty, so it tests a missing speed and not a stored speed of
    // zero.
    if (c.lane_speed > 0) speeds["A"] = c.lane_speed;
    auto t = s->Lease(Req("L", {"A"}, kT0, speeds));
    ASSERT_TRUE(t);
    // One nanosecond early the lease holds, so the next lease takes chunk 1.
    auto before = s->Lease(Req("L", {"A"}, kT0 + c.duration - 1ns));
    ASSERT_TRUE(before);
    EXPECT_EQ(before->chunk_index, 1) << "speed " << c.lane_speed;
    // At its expiry it is taken back and chunk 0 is leased again.
    auto at = s->Lease(Req("L", {"A"}, kT0 + c.duration));
    ASSERT_TRUE(at);
    EXPECT_EQ(at->chunk_index, 0) << "speed " << c.lane_speed;
    // One is the lease on chunk 1, taken a nanosecond earlier, and the other is the new lease on
    // chunk 0. The expired lease has left the count; otherwise this would be 3.
    EXPECT_EQ(Metrics(*s, "A").in_flight, 2);
  }
}

TEST(SchedulerLease, ReceivingLeaseNeverExpires) {
  auto s = MakeScheduler({.total = 3 * 8 * kMiB});
  auto t = s->Lease(Req("L", {"A"}, kT0));
  ASSERT_TRUE(t);
  ASSERT_TRUE(s->BeginReceive(t->id));
  // Ten hours is far past the 300 s this lease was given, so only the open receive keeps chunk 0
  // from being taken back.
  auto later = s->Lease(Req("L", {"A"}, kT0 + 10h));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->chunk_index, 1);
  auto task = s->Task(t->id);
  ASSERT_TRUE(task);
  EXPECT_FALSE(task->finished);

  // Ending the receive without a Complete doesn't finish the chunk. The lease falls under its old
  // expiry again, which has long passed, so the next Lease call reclaims it and the old ID goes
  // stale.
  s->EndReceive(t->id);
  auto next = s->Lease(Req("L", {"A"}, kT0 + 10h));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->chunk_index, 0) << "taken back once the upload ended";
  auto stale = s->Task(t->id);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(kErrStaleTaskLease));
}

TEST(SchedulerReceipt, BracketRefusesUnknownAndDuplicateUploads) {
  auto s = MakeScheduler({.total = 20, .chunk = 10});
  auto unknown = s->BeginReceive("task:x:0:9");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(kErrStaleTaskLease));
  EXPECT_EQ(unknown.error().message(), "stale task lease \"task:x:0:9\"");
  s->EndReceive("task:x:0:9");  // ignored

  auto t = s->Lease(Req("L", {"A"}, kT0));
  ASSERT_TRUE(t);
  auto first = s->BeginReceive(t->id);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->already_done);
  EXPECT_EQ(first->task, *t);
  // One lease admits one upload at a time. The refusal has its own error, distinct from a stale
  // lease, because the lease itself is still valid.
  auto dup = s->BeginReceive(t->id);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(kErrTaskUploadActive));
  EXPECT_EQ(dup.error().message(), "task upload already active \"" + t->id + "\"");
  // Closing the bracket frees the lease for another upload under the same ID, as it has not
  // expired.
  s->EndReceive(t->id);
  EXPECT_TRUE(s->BeginReceive(t->id));
}

// Two lanes hold the same chunk, and the first to complete wins. The result names the losing task
// ID, and the losing gateway's in-flight count drops with it, without a Fail call for that lease.
TEST(SchedulerComplete, FirstOfTwoLeasesSupersedesTheOther) {
  auto s = MakeScheduler({.total = 10, .ids = {"A", "B"}, .chunk = 10});
  auto primary = s->Lease(Req("L1", {"A"}, kT0));
  auto backup = s->Lease(Req("L2", {"B"}, kT0));
  ASSERT_TRUE(primary && backup);
  ASSERT_TRUE(backup->is_backup);
  ASSERT_EQ(backup->chunk_index, 0);

  auto c = s->Complete(primary->id, kT0 + 2s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->bytes, 10);
  EXPECT_THAT(c->superseded, ElementsAre(backup->id));
  EXPECT_TRUE(s->Done());
  EXPECT_EQ(Metrics(*s, "A").in_flight, 0);
  EXPECT_EQ(Metrics(*s, "B").in_flight, 0);
  EXPECT_EQ(Metrics(*s, "A").completed_tasks, 1u);
  EXPECT_EQ(Metrics(*s, "A").completed_bytes, 10);

  // Complete, BeginReceive and Task must agree that the losing lease is stale, even though its
  // chunk is done.
  for (auto r :
       {s->Complete(backup->id, kT0).error(), s->BeginReceive(backup->id).error(), s->Task(backup->id).error()}) {
    EXPECT_TRUE(r.Is(kErrStaleTaskLease));
    EXPECT_EQ(r.message(), "stale task lease \"" + backup->id + "\"");
  }
  // Completing the winner again succeeds but reports 0 bytes, so a caller that adds up the
  // returned bytes doesn't count the chunk twice.
  auto again = s->Complete(primary->id, kT0 + 3s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, 0);
  EXPECT_THAT(again->superseded, IsEmpty());
  auto look = s->Task(primary->id);
  ASSERT_TRUE(look);
  EXPECT_TRUE(look->finished);
  auto begin = s->BeginReceive(primary->id);
  ASSERT_TRUE(begin);
  EXPECT_TRUE(begin->already_done);
  EXPECT_EQ(s->Progress().done_bytes, 10);
  EXPECT_EQ(s->Progress().done_chunks, 1);
}

TEST(SchedulerComplete, CompletionAndLaneReportsFeedTheGlobalSpeed) {
  auto s = MakeScheduler({.total = 3 * 8 * kMiB, .ids = {"A", "B"}});
  auto t = s->Lease(Req("L", {"A"}, kT0));
  ASSERT_TRUE(t);
  // 8 MiB in 2 s gives a sample of 4 MiB/s, measured from the lease time to the time passed to
  // Complete.
  ASSERT_TRUE(s->Complete(t->id, kT0 + 2s));
  EXPECT_DOUBLE_EQ(Metrics(*s, "A").global_ewma, 4.0 * kMiB) << "first sample taken as is";
  s->ObserveGatewaySpeed("A", 8.0 * kMiB);
  // A new sample weighs one quarter: 0.75 x 4 + 0.25 x 8 = 5 MiB/s.
  EXPECT_DOUBLE_EQ(Metrics(*s, "A").global_ewma, 5.0 * kMiB);
  // Zero and negative speeds and unknown gateways are ignored, so the average stays at 5 MiB/s.
  s->ObserveGatewaySpeed("A", 0);
  s->ObserveGatewaySpeed("A", -1);
  s->ObserveGatewaySpeed("nope", 100);
  EXPECT_DOUBLE_EQ(Metrics(*s, "A").global_ewma, 5.0 * kMiB);
  // A completion with no elapsed time adds no sample.
  auto u = s->Lease(Req("L", {"B"}, kT0));
  ASSERT_TRUE(u);
  ASSERT_TRUE(s->Complete(u->id, kT0));
  // Zero elapsed time has no finite speed. The completion still counts as a task, but the average
  // stays at 0, meaning no sample yet.
  EXPECT_EQ(Metrics(*s, "B").global_ewma, 0);
  EXPECT_EQ(Metrics(*s, "B").completed_tasks, 1u);
}

TEST(SchedulerFail, ReturnsTheChunkOnlyWhenItsLastLeaseFails) {
  auto s = MakeScheduler({.total = 10, .ids = {"A", "B"}, .chunk = 10});
  // Failing an unknown ID is not an error, so a late failure report for a lease that is gone does
  // no harm.
  EXPECT_TRUE(s->Fail("task:unknown:0:1"));
  auto primary = s->Lease(Req("L1", {"A"}, kT0));
  auto backup = s->Lease(Req("L2", {"B"}, kT0));
  ASSERT_TRUE(primary && backup);
  ASSERT_TRUE(s->Fail(backup->id));
  EXPECT_EQ(Metrics(*s, "B").failed_tasks, 1u);
  EXPECT_EQ(Metrics(*s, "B").in_flight, 0);
  // Still leased by the primary: no pending chunk for a primary lease, and
  // the primary's own lane gets no backup.
  auto none = s->Lease(Req("L1", {"A"}, kT0));
  ASSERT_FALSE(none);
  ASSERT_TRUE(s->Fail(primary->id));
  auto again = s->Lease(Req("L1", {"A"}, kT0));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->is_backup);
  EXPECT_EQ(again->chunk_index, 0);
  ASSERT_TRUE(s->Complete(again->id, kT0));
  ASSERT_TRUE(s->Fail(again->id));  // finished: ignored
  // The one failure is that of the earlier primary lease. A Fail after completion neither adds to
  // it nor reopens the chunk.
  EXPECT_EQ(Metrics(*s, "A").failed_tasks, 1u);
  EXPECT_TRUE(s->Done());
}

TEST(SchedulerRestore, CountsRepeatsOnceAndStopsAtTheFirstBadIndex) {
  auto s = MakeScheduler({.total = 100, .chunk = 10});
  ASSERT_TRUE(s->Restore({3, 3}));
  EXPECT_EQ(s->Progress().done_chunks, 1);
  EXPECT_EQ(s->Progress().done_bytes, 10);

  // Indexes are applied one by one, not as a unit: 1 is marked done, 99 stops the call, and 2 is
  // never reached. That is why the completed list below is 1, 3.
  auto r = s->Restore({1, 99, 2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "completed chunk index 99 out of range [0,10)");
  auto neg = s->Restore({-1});
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "completed chunk index -1 out of range [0,10)");
  EXPECT_THAT(s->CompletedChunks(), ElementsAre(1, 3));

  // A leased chunk is left alone.
  auto t = s->Lease(Req("L", {"A"}, kT0));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->chunk_index, 0);
  // Chunk 0 is leased, so Restore skips it without an error and marks only 9. The lease stays
  // valid, and completing it still yields its 10 bytes.
  ASSERT_TRUE(s->Restore({0, 9}));
  EXPECT_THAT(s->CompletedChunks(), ElementsAre(1, 3, 9));
  auto c = s->Complete(t->id, kT0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->bytes, 10);
  EXPECT_EQ(s->Progress().done_chunks, 4);
  EXPECT_EQ(Metrics(*s, "A").completed_tasks, 1u);
}

TEST(SchedulerReset, CountsLeasedAndDoneChunksOfTheRange) {
  auto s = MakeScheduler({.total = 100, .chunk = 10});
  ASSERT_TRUE(s->Restore({2, 3}));
  // Layer [25, 45) overlaps chunks 2, 3 (done) and 4 (pending).
  EXPECT_EQ(s->ResetLayers({{"sha256:x", 20, 25}}, {}, kT0), 2);
  EXPECT_EQ(s->Progress().done_chunks, 0);
  EXPECT_EQ(s->Progress().done_bytes, 0);

  auto t0 = s->Lease(Req("L", {"A"}, kT0));
  auto t1 = s->Lease(Req("L", {"A"}, kT0));
  ASSERT_TRUE(t0 && t1);
  ASSERT_EQ(t1->chunk_index, 1);
  ASSERT_TRUE(s->Complete(t0->id, kT0));
  // Chunk 0 done, chunk 1 leased; size 0 and exact ends touch nothing more.
  EXPECT_EQ(s->ResetLayers({{"sha256:y", 20, 0}, {"sha256:z", 0, 50}}, {}, kT0), 2);
  EXPECT_EQ(Metrics(*s, "A").in_flight, 0);
  auto stale = s->BeginReceive(t1->id);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(kErrStaleTaskLease));
  auto next = s->Lease(Req("L", {"A"}, kT0));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->chunk_index, 0);
}

// Suspects are the gateways that supplied chunks of the layer. If some enabled gateway supplied
// none, every suspect is blamed, configured or not. If all enabled gateways are suspects, only the
// unconfigured ones are blamed, and only when a configured one is among them. Otherwise nobody is.
TEST(SchedulerReset, BlameRule) {
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    std::vector<std::string> disabled_before;
    std::map<int, std::string> supplied;  // chunk index -> gateway of its completion
    std::set<std::string> configured;
    std::set<std::string> blamed;
  };
  const std::vector<Case> cases = {
      {"another gateway supplied none", {"A", "B"}, {}, {{0, "A"}, {1, "A"}}, {}, {"A"}},
      {"configured and registry suspects", {"A", "R"}, {}, {{0, "A"}, {1, "R"}}, {"A"}, {"R"}},
      {"only upstream", {"R"}, {}, {{0, "R"}}, {}, {}},
      {"every enabled one suspect, none configured", {"A", "B"}, {}, {{0, "A"}, {1, "B"}}, {}, {}},
      {"disabled gateways do not count", {"A", "B", "C"}, {"C"}, {{0, "A"}, {1, "B"}}, {}, {}},
      {"all configured", {"A", "B"}, {}, {{0, "A"}, {1, "B"}}, {"A", "B"}, {}},
      {"early stop blames configured too", {"A", "B", "C"}, {}, {{0, "A"}, {1, "B"}}, {"A"}, {"A", "B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = MakeScheduler({.total = 30, .ids = c.ids, .chunk = 10});
    // The map iterates in rising index order, which matches the order in which the scheduler hands
    // out chunks. A row with its keys out of sequence, such as 0 and 2, would fail the index check
    // below.
    for (const auto& [index, gw] : c.supplied) {
      // Lease chunks in order on the wanted gateway.
      auto t = s->Lease(Req("L" + std::to_string(index), {gw}, kT0));
      ASSERT_TRUE(t);
      ASSERT_EQ(t->chunk_index, index);
      ASSERT_TRUE(s->Complete(t->id, kT0));
    }
    // Gateways are disabled after the deliveries and before the reset, so the blame rule sees them
    // as already out of use.
    for (const auto& id : c.disabled_before) s->Health()->Failure("x", id, egress::kFailureUpstreamFatal, "off", kT0);
    EXPECT_EQ(s->ResetLayers({{"sha256:l", 20, 0}}, c.configured, kT0 + 1s), static_cast<int>(c.supplied.size()));
    for (const auto& id : c.ids) {
      const bool expect_disabled =
          c.blamed.contains(id) ||
          std::find(c.disabled_before.begin(), c.disabled_before.end(), id) != c.disabled_before.end();
      EXPECT_EQ(s->Health()->UpstreamDisabled(id), expect_disabled) << id;
      if (c.blamed.contains(id)) {
        auto st = s->Health()->Status("verify", id, kT0 + 1s);
        EXPECT_EQ(st.last_error, "layer checksum mismatch");
        EXPECT_EQ(st.failures, 1u);
      }
    }
    // In each row the two sets are disjoint and their sum is below the number of gateways, so
    // blame never takes away the last one.
    EXPECT_EQ(s->AllDisabled(), c.blamed.size() + c.disabled_before.size() == c.ids.size());
  }
}

// A lease for a lane of a helper node.
LeaseRequest NodeReq(const std::string& node, const std::string& lane, std::vector<std::string> ready, Instant now) {
  // The node name is part of the lane ID, so lane "1" of node h and lane "1" of node n stay apart.
  // Health status is looked up under the same "h/1" form.
  LeaseRequest r = Req(node + "/" + lane, std::move(ready), now);
  r.node_id = node;
  return r;
}

TEST(SchedulerReset, CorruptLayersFromNodesCountAgainstTheirLanesAndNodes) {
  // Two layers of three chunks each; node h lies, node n does not.
  auto s = MakeScheduler({.total = 60, .ids = {"A", "B"}, .chunk = 10});
  const std::vector<LayerInfo> first_layer = {{"sha256:one", 30, 0}};
  // A failed ASSERT in here returns only from the lambda, and the test itself goes on. Look at the
  // first failure reported, as later ones may follow from it.
  auto deliver = [&](const LeaseRequest& req, int want) {
    auto t = s->Lease(req);
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_EQ(t->chunk_index, want);
    ASSERT_TRUE(s->Complete(t->id, kT0));
  };
  deliver(NodeReq("h", "1", {"A"}, kT0), 0);
  deliver(NodeReq("n", "1", {"A"}, kT0), 1);
  deliver(NodeReq("h", "2", {"A"}, kT0), 2);
  // These three chunks lie outside the first layer and stay done through both resets. They are
  // what later keeps node n from being refused.
  for (int c = 3; c < 6; ++c) deliver(NodeReq("n", "2", {"A"}, kT0), c);

  EXPECT_EQ(s->ResetLayers(first_layer, {}, kT0 + 1s), 3);
  // Only nodes delivered the layer: no upstream is blamed for it, though B
  // supplied none of it.
  EXPECT_FALSE(s->Health()->UpstreamDisabled("A"));
  for (const char* lane : {"h/1", "n/1", "h/2"}) {
    SCOPED_TRACE(lane);
    auto st = s->Health()->Status(lane, "A", kT0 + 1s);
    EXPECT_EQ(st.state, egress::HealthState::kDisabled);
    EXPECT_EQ(st.last_error, "layer checksum mismatch");
    EXPECT_EQ(s->Health()->Status(lane, "B", kT0 + 1s).state, egress::HealthState::kUnknown);
  }
  // Lane n/2 delivered only chunks 3 to 5, so it is not marked, although its node took part in the
  // corrupt layer.
  EXPECT_EQ(s->Health()->Status("n/2", "A", kT0 + 1s).state, egress::HealthState::kUnknown);

  // The lanes that delivered into the layer get none of its chunks, on any
  // upstream; other lanes, of the same nodes too, do.
  for (const char* lane : {"1", "2"}) {
    // Only B is offered, and B is still enabled for these lanes, so the refusal comes from the
    // lane's part in the corrupt layer and not from gateway health. Chunks 0 to 2 are the only
    // ones pending.
    auto barred = s->Lease(NodeReq("h", lane, {"B"}, kT0 + 2s));
    ASSERT_FALSE(barred) << "h/" << lane << " got chunk " << barred->chunk_index;
    EXPECT_TRUE(barred.error().Is(kErrNoTaskAvailable));
  }
  EXPECT_FALSE(s->Lease(NodeReq("n", "1", {"B"}, kT0 + 2s)));
  deliver(NodeReq("h", "3", {"B"}, kT0 + 2s), 0);
  deliver(Req("own", {"A"}, kT0 + 2s), 1);
  deliver(NodeReq("n", "3", {"B"}, kT0 + 2s), 2);
  // One corrupt layer is below the limit of two, so the node may still lease through new lanes.
  EXPECT_FALSE(s->NodeRefused("h"));

  // The layer fails again. Node h has no chunk standing that checked out
  // and has now been in two corrupt layers: it gets nothing more. Node n
  // has too, but its chunks of the other layer passed.
  EXPECT_EQ(s->ResetLayers(first_layer, {}, kT0 + 3s), 3);
  EXPECT_TRUE(s->NodeRefused("h"));
  EXPECT_FALSE(s->NodeRefused("n"));
  // A fresh lane with both gateways ready rules out the lane bar and gateway health as the cause.
  // The node has its own error, so a caller can tell it from having no task for now.
  auto refused = s->Lease(NodeReq("h", "4", {"A", "B"}, kT0 + 4s));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrNodeRefused));
  EXPECT_EQ(refused.error().message(), "node refused \"h\": its chunks were in 2 or more corrupt layers");
  // What the pull's own lane delivered is the pull's own evidence: the
  // upstream it came from is blamed, as B could serve the layer.
  EXPECT_TRUE(s->Health()->UpstreamDisabled("A"));
  deliver(NodeReq("n", "4", {"B"}, kT0 + 4s), 0);
}

TEST(SchedulerLease, NodeLeasesGoBackWhenTheirLaneFallsSilent) {
  auto s = MakeScheduler({.total = 40, .chunk = 10});
  LeaseRequest quiet = NodeReq("n", "quiet", {"A"}, kT0);
  quiet.idle_limit = 30s;
  LeaseRequest alive = NodeReq("n", "alive", {"A"}, kT0);
  alive.idle_limit = 30s;
  auto q = s->Lease(quiet);
  auto a = s->Lease(alive);
  auto own = s->Lease(Req("own", {"A"}, kT0));
  ASSERT_TRUE(q && a && own);
  // Touch restarts the idle clock of one lane. "alive" may now stay silent until 50 s, while
  // "quiet", last heard from at 0 s, runs out at 30 s.
  s->Touch("n/alive", kT0 + 20s);
  auto peek = [&](Instant now) {
    // A lease on another lane sweeps; its own chunk is given back at once.
    auto t = s->Lease(Req("probe", {"A"}, now));
    EXPECT_TRUE(t);
    // EXPECT doesn't stop the lambda, so this return keeps the empty result from being read. -1
    // matches no chunk index.
    if (!t) return -1;
    (void)s->Fail(t->id);
    return t->chunk_index;
  };
  // Chunks 0 to 2 are still leased at 29 s, so the probe gets chunk 3.
  EXPECT_EQ(peek(kT0 + 29s), 3);
  EXPECT_EQ(peek(kT0 + 30s), q->chunk_index) << "silent for 30 s: its lease is back";
  // The two are the "alive" and "own" leases; the probe has already failed its own.
  EXPECT_EQ(Metrics(*s, "A").in_flight, 2);
  EXPECT_EQ(peek(kT0 + 49s), q->chunk_index);
  EXPECT_EQ(Metrics(*s, "A").in_flight, 2) << "the touched lane keeps its lease";
  (void)peek(kT0 + 50s);
  EXPECT_EQ(Metrics(*s, "A").in_flight, 1) << "the pull's own lanes are not held to it";
  EXPECT_TRUE(s->Task(own->id));
  EXPECT_FALSE(s->Task(a->id));
}

TEST(SchedulerCounters, ProgressSnapshotsAndCompletedChunks) {
  auto s = MakeScheduler({.total = 25, .ids = {"B", "A"}, .chunk = 10, .priorities = {{"A", 2}}});
  EXPECT_FALSE(s->Done());
  EXPECT_FALSE(s->AllDisabled());
  auto snaps = s->GatewaySnapshots();
  ASSERT_EQ(snaps.size(), 2u);
  // Snapshots keep the order in which the gateways were given, B before A, and are not sorted by
  // ID or priority. The second field is the priority, 0 when none is set.
  EXPECT_EQ(snaps[0], (GatewayMetrics{"B", 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(snaps[1], (GatewayMetrics{"A", 2, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(s->Restore({2}));
  auto p = s->Progress();
  // Chunk 2 is the short last one, 25 - 20 = 5 bytes, so done bytes can't be derived as done
  // chunks times chunk size.
  EXPECT_EQ(p.done_bytes, 5);
  EXPECT_EQ(p.total_bytes, 25);
  EXPECT_EQ(p.done_chunks, 1);
  EXPECT_EQ(p.chunk_count, 3);
  EXPECT_THAT(s->CompletedChunks(), ElementsAre(2));
  for (const auto& id : {"A", "B"}) s->Health()->Failure("x", id, egress::kFailureUpstreamFatal, "off", kT0);
  EXPECT_TRUE(s->AllDisabled());
}

TEST(SchedulerTask, JsonFormLeavesOutIsBackupWhenFalse) {
  Task t{"task:e:4:7", 4, 33554432, 8388608, "oci:registry-1.docker.io", false};
  // The whole text is compared, so key order and the missing is_backup key are part of what is
  // pinned.
  EXPECT_EQ(EncodeJSON(TaskToJson(t)),
            R"({"id":"task:e:4:7","chunk_index":4,"offset":33554432,"length":8388608,"gateway_id":"oci:registry-1.docker.io"})");
  t.is_backup = true;
  const std::string text = EncodeJSON(TaskToJson(t));
  EXPECT_EQ(text,
            R"({"id":"task:e:4:7","chunk_index":4,"offset":33554432,"length":8388608,"gateway_id":"oci:registry-1.docker.io","is_backup":true})");
  auto back = TaskFromJson(*ParseJSON(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_FALSE(TaskFromJson(*ParseJSON("[]")));
  // A value that does not fit its field is refused, never wrapped into another chunk.
  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"id":5})", "task: cannot unmarshal number into field id of type string"},
      {R"({"chunk_index":4294967296})", "task: cannot unmarshal number into field chunk_index of type int"},
      {R"({"chunk_index":-2147483649})", "task: cannot unmarshal number into field chunk_index of type int"},
      {R"({"offset":1.5})", "task: cannot unmarshal number into field offset of type int64"},
      {R"({"length":18446744073709551615})", "task: cannot unmarshal number into field length of type int64"},
      {R"({"is_backup":1})", "task: cannot unmarshal number into field is_backup of type bool"},
  };
  // Narrowing without a check would turn 4294967296 (2^32) into chunk 0, -2147483649 into
  // 2147483647, and a length of 2^64 - 1 into -1. A fraction is not truncated, and 1 is not taken
  // for true.
  for (const auto& c : bad) {
    auto r = TaskFromJson(*ParseJSON(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace calvane::multipull
