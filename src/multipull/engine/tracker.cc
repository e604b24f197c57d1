/*
 * Collects what lanes report about themselves and their upstreams and condenses it into counts and
 * a next retry time. Lanes are stored by key, with their statuses in a second map under the same
 * key, and one mutex guards both along with the node set. The error count is an atomic outside
 * that mutex, so a summary may pair it with slightly older lane counts.
 */
#include "multipull/engine/tracker.h"

#include "base/clock.h"
#include "http/url.h"

namespace calvane::multipull {

void LaneTracker::RegisterLocked(const egress::Lane& lane) {
  // Registering a known key replaces its lane; an empty node id is counted as the local node.
  lanes_[lane.Key()] = lane;
  nodes_.insert(lane.node_id.empty() ? std::string(egress::kLocalNodeID) : lane.node_id);
}

void LaneTracker::RegisterLane(const egress::Lane& lane) {
  std::lock_guard lock(mu_);
  RegisterLocked(lane);
}

void LaneTracker::ForgetNode(const std::string& node_id) {
  std::lock_guard lock(mu_);
  for (auto it = lanes_.begin(); it != lanes_.end();) {
    if (it->second.node_id != node_id) {
      ++it;
      continue;
    }
    // The statuses must go first, because the key is read from the lane entry that the next line
    // destroys.
    statuses_.erase(it->first);
    it = lanes_.erase(it);
  }
  nodes_.erase(node_id);
}

void LaneTracker::UpdateStatus(const egress::Lane& lane, const std::string& upstream_id,
                               const egress::GatewayStatus& status) {
  std::lock_guard lock(mu_);
  RegisterLocked(lane);
  statuses_[lane.Key()][upstream_id] = status;
}

void LaneTracker::RecordError() { errors_.fetch_add(1, std::memory_order_relaxed); }

LaneSummary LaneTracker::Summary() const {
  LaneSummary s;
  {
    std::lock_guard lock(mu_);
    s.nodes = static_cast<int>(nodes_.size());
    s.lanes = static_cast<int>(lanes_.size());
    for (const auto& [key, by_upstream] : statuses_) {
      for (const auto& [id, st] : by_upstream) {
        if (st.state == egress::HealthState::kReady) {
          ++s.ready_lanes;
          // One ready upstream is enough, so a lane with three of them still counts once.
          break;
        }
      }
    }
  }
  s.errors = errors_.load(std::memory_order_relaxed);
  return s;
}

// A single ready or unknown pair ends the search with nullopt, and disabled pairs are passed over.
// Cooldowns ending at 12:05 and 12:02 give 12:02.
std::optional<Instant> LaneTracker::NextRetry() const {
  std::lock_guard lock(mu_);
  std::optional<Instant> next;
  for (const auto& [key, by_upstream] : statuses_) {
    for (const auto& [id, st] : by_upstream) {
      switch (st.state) {
        case egress::HealthState::kReady:
        case egress::HealthState::kUnknown:
          return std::nullopt;
        case egress::HealthState::kCooldown:
          if (!next || st.cooldown_until < *next) next = st.cooldown_until;
          break;
        case egress::HealthState::kDisabled:
          break;
      }
    }
  }
  return next;
}

// The system proxy flag wins over the direct flag, and a proxy URL that cannot be parsed gets a
// general label, not the raw text.
std::string RouteName(const egress::Lane& lane) {
  if (lane.system_proxy) return "系统代理";
  if (lane.direct) return "直连";
  auto u = http::ParseURL(lane.proxy_url);
  if (u && !u->host.empty()) return u->HostPort();
  return "代理";
}

}  // namespace calvane::multipull
