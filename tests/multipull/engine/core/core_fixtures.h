// Shared helpers of the scheduler and receiver tests: a scheduler with a
// fixed epoch and clock, and short names for leasing.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "multipull/engine/scheduler.h"
#include "support/manual_clock.h"

namespace calvane::multipull::coretest {

using namespace std::chrono_literals;

inline constexpr const char* kEpoch = "abcdefghijklm";
inline constexpr int64_t kMiB = 1024 * 1024;
// Tests express time as offsets from this, such as kT0 + 30s, and pass it in with each request.
inline const Instant kT0 = Instant{} + std::chrono::hours(24 * 365 * 50);

// A clock that stands at kT0.
inline const TimeSource* StillClock() {
  // Static, so the returned pointer stays valid for every scheduler that holds it.
  static const calvane::testing::ManualClock kClock(kT0, Time{} + std::chrono::hours(24 * 365 * 50));
  return &kClock;
}

struct SchedOptions {
  // Four chunks of 8 MiB, as a chunk of 0 leaves the size to the scheduler.
  int64_t total = 4 * 8 * kMiB;
  std::vector<std::string> ids = {"A"};
  int64_t chunk = 0;
  std::map<std::string, int> priorities = {};
};

// With epoch and clock fixed, task ids and times are repeatable. On failure it records a test
// failure and returns null.
inline SchedulerPtr MakeScheduler(const SchedOptions& o) {
  SchedulerHooks hooks;
  hooks.epoch = [] { return Result<std::string>(kEpoch); };
  hooks.clock = StillClock();
  auto s = NewScheduler({.total = o.total,
                         .gateway_ids = o.ids,
                         .priorities = o.priorities,
                         .chunk_size = o.chunk,
                         .hooks = std::move(hooks)});
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

// Speeds are the lane's own, in bytes per second by gateway id; a gateway left out has no known
// lane speed.
inline LeaseRequest Req(std::string lane, std::vector<std::string> ready, Instant now,
                        std::map<std::string, double> speeds = {}) {
  return LeaseRequest{std::move(lane), std::move(ready), std::move(speeds), now};
}

// TaskID(2, 7) gives "task:abcdefghijklm:2:7".
inline std::string TaskID(int chunk, uint64_t seq) {
  return "task:" + std::string(kEpoch) + ":" + std::to_string(chunk) + ":" + std::to_string(seq);
}

// Returns a copy, so call it again after further leases. An unknown id fails the test without
// stopping it and yields default metrics.
inline GatewayMetrics Metrics(Scheduler& s, const std::string& id) {
  for (const auto& m : s.GatewaySnapshots()) {
    if (m.gateway_id == id) return m;
  }
  ADD_FAILURE() << "no gateway " << id;
  return {};
}

}  // namespace calvane::multipull::coretest
