// The lane tracker: lanes, nodes and lane x upstream statuses as workers and
// the assist server report them, for the progress display.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/clock.h"
#include "egress/health.h"
#include "egress/lane.h"

namespace calvane::multipull {

struct LaneSummary {
  int nodes = 0;
  int ready_lanes = 0;
  int lanes = 0;
  uint64_t errors = 0;
};

// Lives for one pull run; lanes of helper nodes that left are forgotten.
class LaneTracker {
 public:
  void RegisterLane(const egress::Lane& lane);
  // Drops the node's lanes and their statuses.
  void ForgetNode(const std::string& node_id);
  void UpdateStatus(const egress::Lane& lane, const std::string& upstream_id, const egress::GatewayStatus& status);
  void RecordError();
  LaneSummary Summary() const;
  // When no lane has a source it can use or is trying, and at least one is
  // cooling down: the earliest end of those cooldowns (the next try).
  std::optional<Instant> NextRetry() const;

 private:
  void RegisterLocked(const egress::Lane& lane);

  mutable std::mutex mu_;
  std::map<std::string, egress::Lane> lanes_;
  std::set<std::string> nodes_;
  std::map<std::string, std::map<std::string, egress::GatewayStatus>> statuses_;
  std::atomic<uint64_t> errors_{0};
};

// The label of a lane's route in the progress display.
std::string RouteName(const egress::Lane& lane);

}  // namespace calvane::multipull
