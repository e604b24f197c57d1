// The lane tracker: lanes, nodes and lane x upstream statuses as workers and
// the assist server report them, for the progress display.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "egress/health.h"
#include "egress/lane.h"

namespace calvane::multipull {

struct LaneSummary {
  int Nodes = 0;
  int ReadyLanes = 0;
  int Lanes = 0;
  uint64_t Errors = 0;
};

// Lives for one pull run and only grows.
class LaneTracker {
 public:
  void RegisterLane(const egress::Lane& lane);
  void UpdateStatus(const egress::Lane& lane, const std::string& upstream_id, const egress::GatewayStatus& status);
  void RecordError();
  LaneSummary Summary() const;

 private:
  void RegisterLocked(const egress::Lane& lane);

  mutable std::mutex mu;
  std::map<std::string, egress::Lane> lanes;
  std::set<std::string> nodes;
  std::map<std::string, std::map<std::string, egress::GatewayStatus>> statuses;
  std::atomic<uint64_t> errors{0};
};

// The label of a lane's route in the progress display.
std::string RouteName(const egress::Lane& lane);

}  // namespace calvane::multipull
