#include "multipull/engine/tracker.h"

#include "http/url.h"

namespace calvane::multipull {

void LaneTracker::RegisterLocked(const egress::Lane& lane) {
  lanes[lane.Key()] = lane;
  nodes.insert(lane.NodeID.empty() ? std::string(egress::kLocalNodeID) : lane.NodeID);
}

void LaneTracker::RegisterLane(const egress::Lane& lane) {
  std::lock_guard lock(mu);
  RegisterLocked(lane);
}

void LaneTracker::UpdateStatus(const egress::Lane& lane, const std::string& upstream_id,
                               const egress::GatewayStatus& status) {
  std::lock_guard lock(mu);
  RegisterLocked(lane);
  statuses[lane.Key()][upstream_id] = status;
}

void LaneTracker::RecordError() { errors.fetch_add(1, std::memory_order_relaxed); }

LaneSummary LaneTracker::Summary() const {
  LaneSummary s;
  {
    std::lock_guard lock(mu);
    s.Nodes = static_cast<int>(nodes.size());
    s.Lanes = static_cast<int>(lanes.size());
    for (const auto& [key, byUpstream] : statuses) {
      for (const auto& [id, st] : byUpstream) {
        if (st.State == egress::HealthState::kReady) {
          ++s.ReadyLanes;
          break;
        }
      }
    }
  }
  s.Errors = errors.load(std::memory_order_relaxed);
  return s;
}

std::string RouteName(const egress::Lane& lane) {
  if (lane.SystemProxy) return "系统代理";
  if (lane.Direct) return "直连";
  auto u = http::ParseURL(lane.ProxyURL);
  if (u && !u->host.empty()) return u->HostPort();
  return "代理";
}

}  // namespace calvane::multipull
