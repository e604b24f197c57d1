/*
 * Exercises the table that tracks health for each pair of lane and upstream, and the JSON form of
 * its answers. Success, Failure and MarkReady change the records, while Status works out the
 * answer for the instant it is given, so cooldowns expire here without sleeping. The failure kind
 * sets the reach: transient failures cool down one pair, auth and protocol failures disable it, a
 * proxy failure disables the lane, and a fatal upstream failure disables that upstream on all
 * lanes. The JSON tests pair a monotonic instant with a wall time to get fixed bytes, and the last
 * test checks that parallel updates lose no counts.
 */
#include "egress/health.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "support/manual_clock.h"

namespace calvane::egress {
namespace {

using namespace std::chrono_literals;

// Far from the zero Instant, which stands for "not set" in cooldown_until and last_success_at.
const Instant kT0 = Instant{} + std::chrono::hours(1000);
// The wall time at kT0 on the wire, with a fractional part, so JSON shows
// nanoseconds.
const Time kWallT0 = Time{} + std::chrono::seconds(1766100000) + std::chrono::nanoseconds(123456700);

// GoogleTest builds a new fixture for each test, so table_ starts empty every time.
class HealthTableTest : public ::testing::Test {
 protected:
  HealthTable table_;
  const std::string lane_ = "local/direct#1";
  const std::string up_ = "registry";
};

TEST_F(HealthTableTest, UnseenPairIsBlankUnknownAndNotStored) {
  GatewayStatus s = table_.Status(lane_, up_, kT0);
  EXPECT_EQ(s, GatewayStatus{});
  EXPECT_EQ(s.state, HealthState::kUnknown);
  EXPECT_FALSE(table_.UpstreamDisabled(up_));
  // Nothing stored: a failure afterwards starts from zero counters.
  table_.Failure(lane_, up_, kFailureTransient, "x", kT0);
  // The earlier Status calls must leave no trace, so this first failure gives exactly 1.
  EXPECT_EQ(table_.Status(lane_, up_, kT0).failures, 1u);
}

TEST_F(HealthTableTest, TransientLadderAcrossCooldowns) {
  table_.MarkReady(lane_, up_, kT0);
  Instant now = kT0;
  // Each round: three failed probes; the expected cooldown length and level after it.
  struct Round {
    std::chrono::seconds length;
    int level_after;
  };
  // The level before a round picks its length: 0 gives 30s, 1 gives 120s and 2 gives 300s. The
  // level stops at 2, so the fourth round repeats 300s.
  const std::vector<Round> rounds = {{30s, 1}, {120s, 2}, {300s, 2}, {300s, 2}};
  for (size_t r = 0; r < rounds.size(); ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    // READY in the first round because of MarkReady, UNKNOWN in later ones because the previous
    // cooldown has just run out.
    HealthState before = table_.Status(lane_, up_, now).state;
    for (int i = 1; i <= 2; ++i) {
      table_.Failure(lane_, up_, kFailureTransient, "timeout " + std::to_string(i), now);
      GatewayStatus s = table_.Status(lane_, up_, now);
      EXPECT_EQ(s.state, before) << "below three failures the state is left as it was";
      EXPECT_EQ(s.consecutive_failures, i);
    }
    table_.Failure(lane_, up_, kFailureTransient, "timeout 3", now);
    GatewayStatus s = table_.Status(lane_, up_, now);
    EXPECT_EQ(s.state, HealthState::kCooldown);
    // The cooldown runs from the time of the third failure, not from the first of the streak.
    EXPECT_EQ(s.cooldown_until, now + rounds[r].length);
    EXPECT_EQ(s.cooldown_level, rounds[r].level_after);
    EXPECT_EQ(s.last_error, "timeout 3");
    // Still cooling just before the end.
    EXPECT_EQ(table_.Status(lane_, up_, now + rounds[r].length - 1ns).state, HealthState::kCooldown);
    // At the end: UNKNOWN, streak cleared, level and end time kept.
    now += rounds[r].length;
    s = table_.Status(lane_, up_, now);
    EXPECT_EQ(s.state, HealthState::kUnknown);
    // Clearing the streak is what makes the next round need three new failures; with the old count
    // kept, one more would be enough to cool down again.
    EXPECT_EQ(s.consecutive_failures, 0);
    EXPECT_EQ(s.cooldown_level, rounds[r].level_after);
    EXPECT_EQ(s.cooldown_until, now);
  }
  // Expiry clears the streak but not the running total, which reaches 3 x 4 = 12.
  EXPECT_EQ(table_.Status(lane_, up_, now).failures, 3u * rounds.size());
}

TEST_F(HealthTableTest, SuccessAfterCooldownResetsLevel) {
  for (int i = 0; i < 3; ++i) table_.Failure(lane_, up_, kFailureTransient, "e", kT0);
  Instant later = kT0 + 30s;
  // The end instant itself is already outside the cooldown: at exactly kT0 + 30s the pair is
  // usable again.
  ASSERT_EQ(table_.Status(lane_, up_, later).state, HealthState::kUnknown);
  table_.Success(lane_, up_, 100, 1s, later);
  GatewayStatus s = table_.Status(lane_, up_, later);
  EXPECT_EQ(s.state, HealthState::kReady);
  EXPECT_EQ(s.cooldown_level, 0);
  EXPECT_TRUE(IsZeroTime(s.cooldown_until));
  EXPECT_EQ(s.last_error, "");
  EXPECT_EQ(s.last_success_at, later);
  EXPECT_EQ(s.successes, 1u);
  // Three more failures give 30s again. Had the success left the level at 1, this cooldown would
  // last 120s.
  for (int i = 0; i < 3; ++i) table_.Failure(lane_, up_, kFailureTransient, "e", later);
  EXPECT_EQ(table_.Status(lane_, up_, later).cooldown_until, later + 30s);
}

TEST_F(HealthTableTest, MarkReadyKeepsSuccessesAndSpeed) {
  table_.Success(lane_, up_, 1000, 1s, kT0);
  table_.Failure(lane_, up_, kFailureTransient, "e", kT0);
  // MarkReady clears the streak and moves last_success_at, but adds no success and no speed
  // sample, so the counters from the two calls above stay at 1.
  table_.MarkReady(lane_, up_, kT0 + 5s);
  GatewayStatus s = table_.Status(lane_, up_, kT0 + 5s);
  EXPECT_EQ(s.state, HealthState::kReady);
  EXPECT_EQ(s.successes, 1u);
  EXPECT_EQ(s.failures, 1u);
  EXPECT_EQ(s.consecutive_failures, 0);
  EXPECT_EQ(s.ewma_speed, 1000);
  EXPECT_EQ(s.last_success_at, kT0 + 5s);
}

TEST_F(HealthTableTest, EWMASpeed) {
  struct Case {
    int64_t bytes;
    std::chrono::nanoseconds elapsed;
    double want;
  };
  // The cases share one record, so their order matters: each expected speed builds on the one
  // before. The second is 2097152 + 3145728 = 5242880, and the last three must leave it there.
  const std::vector<Case> cases = {
      {8388608, 2s, 4194304},  // first sample taken as is
      {8388608, 1s, 5242880},  // 0.25 x 8388608 + 0.75 x 4194304
      {0, 1s, 5242880},        // no bytes: no sample
      {1000, 0s, 5242880},     // no time: no sample
      {-5, 1s, 5242880},
  };
  for (const auto& c : cases) {
    table_.Success(lane_, up_, c.bytes, c.elapsed, kT0);
    EXPECT_DOUBLE_EQ(table_.Status(lane_, up_, kT0).ewma_speed, c.want) << c.bytes << " bytes";
  }
  // A success without a usable speed sample is still counted, so all five calls show up.
  EXPECT_EQ(table_.Status(lane_, up_, kT0).successes, cases.size());
  // With 0 as the first argument the other value comes back whole, not weighted by 0.25 or 0.75.
  EXPECT_EQ(FoldEWMA(0, 7), 7);
}

TEST_F(HealthTableTest, PairDisablingKinds) {
  for (FailureKind kind : {kFailureAuth, kFailureProtocol}) {
    // A new table for each kind, so the pair disabled by the first kind can't make the second one
    // pass.
    HealthTable t;
    t.MarkReady("a", "u1", kT0);
    t.MarkReady("a", "u2", kT0);
    t.Failure("a", "u1", kind, "denied", kT0);
    // Asked an hour later, well past the longest cooldown of 300s, to show that disabling doesn't
    // expire.
    GatewayStatus s = t.Status("a", "u1", kT0 + 1h);
    EXPECT_EQ(s.state, HealthState::kDisabled) << kind;
    EXPECT_FALSE(s.upstream_disabled);
    EXPECT_EQ(s.consecutive_failures, 0) << "only transient failures count toward a cooldown";
    EXPECT_EQ(t.Status("a", "u2", kT0).state, HealthState::kReady) << "other pairs of the lane unaffected";
    EXPECT_EQ(t.Status("b", "u1", kT0).state, HealthState::kUnknown) << "other lanes unaffected";
    EXPECT_FALSE(t.UpstreamDisabled("u1"));
  }
}

// Transient failures after a pair was disabled never cool it down: a
// cooldown would expire and bring the pair back.
TEST_F(HealthTableTest, TransientFailuresKeepADisabledPairDisabled) {
  table_.MarkReady(lane_, up_, kT0);
  table_.Failure(lane_, up_, kFailureAuth, "denied", kT0);
  // Five failures are more than the three that would start a cooldown on an enabled pair.
  for (int i = 0; i < 5; i++) table_.Failure(lane_, up_, kFailureTransient, "timeout", kT0 + std::chrono::seconds(i));
  for (std::chrono::seconds later : {0s, 3600s}) {
    GatewayStatus s = table_.Status(lane_, up_, kT0 + later);
    EXPECT_EQ(s.state, HealthState::kDisabled);
    EXPECT_EQ(s.cooldown_until, Instant{});
    EXPECT_EQ(s.cooldown_level, 0);
    // One auth failure plus five transient ones. Counting and last_error go on while the state
    // stays fixed.
    EXPECT_EQ(s.failures, 6u);
    EXPECT_EQ(s.last_error, "timeout");
  }
}

TEST_F(HealthTableTest, ProxyFailureDisablesWholeLane) {
  table_.MarkReady(lane_, "u1", kT0);
  table_.MarkReady(lane_, "u2", kT0);
  table_.MarkReady("local/other", "u1", kT0);
  table_.Failure(lane_, "u1", kFailureProxy, "proxy authentication required", kT0);
  // The failure was reported for u1 alone, yet it also covers u2 and an upstream the table has no
  // record of. upstream_disabled stays false because the lane is at fault, not the upstream.
  for (const char* u : {"u1", "u2", "never-seen"}) {
    GatewayStatus s = table_.Status(lane_, u, kT0);
    EXPECT_EQ(s.state, HealthState::kDisabled) << u;
    EXPECT_FALSE(s.upstream_disabled) << u;
  }
  // Comparing the whole record also catches a changed speed, success count or last_success_at, not
  // just a changed state.
  GatewayStatus before = table_.Status(lane_, "u2", kT0);
  table_.MarkReady(lane_, "u2", kT0 + 1s);
  table_.Success(lane_, "u2", 100, 1s, kT0 + 1s);
  EXPECT_EQ(table_.Status(lane_, "u2", kT0 + 1s), before) << "MarkReady and Success change nothing on a disabled lane";
  // Failures are still counted.
  table_.Failure(lane_, "u2", kFailureTransient, "late", kT0);
  // Just the late failure: the proxy failure disabled this pair too but was counted under u1.
  EXPECT_EQ(table_.Status(lane_, "u2", kT0).failures, 1u);
  EXPECT_EQ(table_.Status("local/other", "u1", kT0).state, HealthState::kReady);
  EXPECT_FALSE(table_.UpstreamDisabled("u1"));
}

TEST_F(HealthTableTest, UpstreamFatalDisablesUpstreamEverywhere) {
  table_.MarkReady("l1", up_, kT0);
  table_.MarkReady("l1", "other", kT0);
  // Reported through a lane that was never marked ready. It still reaches l1, which was ready, and
  // l2, which has no record.
  table_.Failure("verify", up_, kFailureUpstreamFatal, "layer checksum mismatch", kT0);
  EXPECT_TRUE(table_.UpstreamDisabled(up_));
  for (const char* l : {"l1", "l2", "verify"}) {
    GatewayStatus s = table_.Status(l, up_, kT0);
    EXPECT_EQ(s.state, HealthState::kDisabled) << l;
    EXPECT_TRUE(s.upstream_disabled) << l;
  }
  // The stored record keeps its own state: the flag is only in answers.
  GatewayStatus s = table_.Status("l1", up_, kT0);
  EXPECT_EQ(s.successes, 0u);
  // This is the time MarkReady stored, so the answer still carries the record's own data beneath
  // the DISABLED state.
  EXPECT_EQ(s.last_success_at, kT0);
  EXPECT_EQ(table_.Status("l1", "other", kT0).state, HealthState::kReady);
  // Ignored while the upstream is disabled, so the success count stays 0.
  table_.Success("l1", up_, 100, 1s, kT0);
  EXPECT_EQ(table_.Status("l1", up_, kT0).successes, 0u);
}

TEST_F(HealthTableTest, UnknownKindOnlyCounts) {
  table_.MarkReady(lane_, up_, kT0);
  // A value outside the handled kinds must not disable or cool down anything; it adds to the total
  // and replaces last_error, without touching the streak.
  table_.Failure(lane_, up_, static_cast<FailureKind>(9), "odd", kT0);
  GatewayStatus s = table_.Status(lane_, up_, kT0);
  EXPECT_EQ(s.state, HealthState::kReady);
  EXPECT_EQ(s.failures, 1u);
  EXPECT_EQ(s.consecutive_failures, 0);
  EXPECT_EQ(s.last_error, "odd");
}

TEST(GatewayStatusJson, ExactBytes) {
  // Timestamps are expected with a Z suffix, so the zone is fixed first. tzset makes the C library
  // pick up the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    const char* name;
    GatewayStatus status;
    std::string want;
  };
  GatewayStatus full;
  full.upstream_disabled = true;
  full.state = HealthState::kCooldown;
  full.successes = 7;
  full.failures = 4;
  full.consecutive_failures = 3;
  // The half is exact in binary, so the printed number needs no rounding.
  full.ewma_speed = 5242880.5;
  full.last_error = "read <body>: eof & more";
  full.cooldown_until = kT0;
  full.cooldown_level = 1;
  // Takes off the fractional part of kWallT0, so this time prints as a whole second while
  // cooldown_until keeps its .1234567.
  full.last_success_at = kT0 - std::chrono::nanoseconds(123456700);
  const std::vector<Case> cases = {
      {"blank", GatewayStatus{},
       R"({"state":"UNKNOWN","successes":0,"failures":0,"consecutive_failures":0,"ewma_speed":0,)"
       R"("cooldown_until":"0001-01-01T00:00:00Z","cooldown_level":0,"last_success_at":"0001-01-01T00:00:00Z"})"},
      {"full", full,
       R"({"upstream_disabled":true,"state":"COOLDOWN","successes":7,"failures":4,"consecutive_failures":3,)"
       R"("ewma_speed":5242880.5,"last_error":"read \u003cbody\u003e: eof \u0026 more",)"
       R"("cooldown_until":"2025-12-18T23:20:00.1234567Z","cooldown_level":1,"last_success_at":"2025-12-18T23:20:00Z"})"},
  };
  // Ties kT0 to kWallT0, so any other instant maps to kWallT0 plus its distance from kT0. Decoding
  // needs the same pair, or the instants would not come back equal.
  const calvane::testing::ManualClock wire(kT0, kWallT0);
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeJSON(GatewayStatusToJson(c.status, wire)), c.want) << c.name;
    auto back = ParseJSON(c.want);
    ASSERT_TRUE(back) << c.name;
    auto decoded = GatewayStatusFromJson(*back, wire);
    ASSERT_TRUE(decoded) << decoded.error().message();
    // The blank case shows that left-out fields decode to their defaults and that year 1 maps back
    // to the zero Instant rather than through the clock offset.
    EXPECT_EQ(*decoded, c.status) << c.name;
  }
}

TEST(GatewayStatusJson, NeverSucceededFromTable) {
  HealthTable t;
  t.Failure("l", "u", kFailureTransient, "boom", kT0);
  // No clock is passed here, and the unset time must still print as year 1. A failure alone never
  // sets last_success_at.
  Json j = GatewayStatusToJson(t.Status("l", "u", kT0));
  EXPECT_EQ(j["last_success_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["last_error"], "boom");
  HealthTable fresh;
  EXPECT_FALSE(GatewayStatusToJson(fresh.Status("l", "u", kT0)).contains("last_error"));
}

TEST(GatewayStatusJson, DecodeRejectsBadInput) {
  for (const char* text : {R"([])", R"({"state":"SLEEPY"})", R"({"successes":"many"})",
                           R"({"cooldown_until":"yesterday"})", R"({"successes":-1})", R"({"failures":1.5})",
                           R"({"consecutive_failures":2147483648})", R"({"cooldown_level":"1"})",
                           R"({"ewma_speed":"fast"})", R"({"upstream_disabled":"yes"})"}) {
    auto j = ParseJSON(text);
    // Each text is valid JSON, so the rejection has to come from the decoder. The cases cover a
    // wrong top-level shape, an unknown state, wrong types, a negative or fractional counter, and
    // 2147483648, one more than a 32-bit int holds.
    ASSERT_TRUE(j) << text;
    EXPECT_FALSE(GatewayStatusFromJson(*j)) << text;
  }
}

}  // namespace
}  // namespace calvane::egress

namespace calvane::egress {
namespace {

// Many writers and readers at once: run under ThreadSanitizer.
TEST(HealthTableConcurrency, ParallelOperationsKeepCounts) {
  HealthTable table;
  constexpr int kThreads = 8;
  constexpr int kOps = 2000;
  {
    // The inner scope joins the threads as the vector is destroyed, so the totals below are read
    // after the last update.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it; table outlives the threads
      // and is shared by reference.
      threads.emplace_back([&table, t] {
        // Two lanes for eight threads, so four threads compete for each record.
        std::string lane = "lane" + std::to_string(t % 2);
        for (int i = 0; i < kOps; ++i) {
          table.Success(lane, "u", 10, std::chrono::seconds(1), kT0);
          table.Failure(lane, "u", kFailureTransient, "e", kT0);
          (void)table.Status(lane, "u", kT0);
          (void)table.UpstreamDisabled("u");
        }
      });
    }
  }
  uint64_t successes = table.Status("lane0", "u", kT0).successes + table.Status("lane1", "u", kT0).successes;
  uint64_t failures = table.Status("lane0", "u", kT0).failures + table.Status("lane1", "u", kT0).failures;
  // 8 x 2000 = 16000 for each counter. Interleaved failures may start a cooldown along the way,
  // and successes must be counted even then.
  EXPECT_EQ(successes, uint64_t{kThreads} * kOps);
  EXPECT_EQ(failures, uint64_t{kThreads} * kOps);
}

}  // namespace
}  // namespace calvane::egress
