// Placement policy of the scheduler: which gateway serves the next chunk, and
// which in-flight chunk gets a tail backup lease from where.
#include <algorithm>
#include <climits>
#include <unordered_set>

#include "base/clock.h"
#include "multipull/engine/scheduler.h"

namespace calvane::multipull {

namespace {

struct Candidate {
  const GatewayStats* gw = nullptr;
  double eff_speed = 0;
};

Duration SecondsToDuration(double seconds) { return Duration(static_cast<int64_t>(seconds * 1e9)); }

}  // namespace

Duration EstimateRemaining(const LeaseRecord& lease, Instant now) {
  const double speed = lease.est_speed > 0 ? lease.est_speed : kAssumedSpeedBytesPerSecond;
  const Duration expected = SecondsToDuration(static_cast<double>(lease.task.length) / speed);
  const Duration elapsed = std::chrono::duration_cast<Duration>(now - lease.started_at);
  if (elapsed < expected) return expected - elapsed;
  return elapsed;
}

Scheduler::Selection Scheduler::SelectGatewayLocked(int pending, const std::string* excluded,
                                                    const std::string& /*lane_key*/,
                                                    const std::vector<std::string>& ready,
                                                    const std::map<std::string, double>& speeds, Instant now) {
  Selection none;
  std::unordered_set<std::string> eligible;
  for (const auto& id : ready) {
    if (excluded && id == *excluded) continue;
    if (!gateways_.contains(id)) continue;
    if (health_->UpstreamDisabled(id)) continue;
    eligible.insert(id);
  }
  if (eligible.empty()) return none;

  int best_tier = INT_MAX;
  for (const auto& id : eligible) best_tier = std::min(best_tier, gateways_.at(id).priority);

  double reference = 0;
  std::vector<Candidate> cands;
  for (const auto& id : gateway_order_) {
    const auto& gw = gateways_.at(id);
    if (gw.priority != best_tier) continue;
    if (eligible.contains(id)) {
      double eff = gw.global_ewma;
      if (auto it = speeds.find(id); it != speeds.end() && it->second > 0) {
        eff = gw.global_ewma > 0 ? std::min(it->second, gw.global_ewma) : it->second;
      }
      cands.push_back(Candidate{&gw, eff});
    }
    if (!health_->UpstreamDisabled(id)) reference = std::max(reference, gw.global_ewma);
  }
  double top = 0;
  for (const auto& c : cands) top = std::max(top, c.eff_speed);
  reference = std::max(reference, top);

  // Re-measure gateways that sit idle: never tried ones without a speed, and
  // ones not assigned for a while.
  if (!excluded && pending > kExplorePendingThreshold && top > 0) {
    const Candidate* pick = nullptr;
    for (const auto& c : cands) {
      if (c.gw->in_flight != 0) continue;
      const bool never = IsZeroTime(c.gw->last_assigned_at);
      const bool explorable =
          (never && c.eff_speed == 0) || (!never && now - c.gw->last_assigned_at >= explore_interval_);
      if (!explorable) continue;
      // The zero time sorts first, so never assigned counts as earliest.
      if (!pick || c.gw->last_assigned_at < pick->gw->last_assigned_at) pick = &c;
    }
    if (pick) return Selection{pick->gw->id, true, pick->eff_speed};
  }

  // Slow gateways that already hold work get no more primary work.
  if (reference > 0) {
    std::erase_if(cands, [&](const Candidate& c) {
      return c.gw->global_ewma > 0 && c.gw->global_ewma < slow_cap_ratio_ * reference && c.gw->in_flight >= 1;
    });
  }
  if (cands.empty()) return none;

  double best = 0;
  for (const auto& c : cands) best = std::max(best, c.eff_speed);
  const Candidate* pick = nullptr;
  for (const auto& c : cands) {
    const bool in_band = best <= 0 || c.eff_speed <= 0 || c.eff_speed >= speed_band_ratio_ * best;
    if (!in_band) continue;
    if (!pick || c.gw->in_flight < pick->gw->in_flight ||
        (c.gw->in_flight == pick->gw->in_flight && c.eff_speed > pick->eff_speed)) {
      pick = &c;
    }
  }
  if (!pick) {
    for (const auto& c : cands) {
      if (!pick || c.eff_speed > pick->eff_speed) pick = &c;
    }
  }
  return Selection{pick->gw->id, true, pick->eff_speed};
}

Result<Task> Scheduler::LeaseTailBackupLocked(const LeaseRequest& req, Instant now) {
  int min_ready = INT_MAX;
  for (const auto& id : req.ready_gateways) {
    if (auto* gw = StatsLocked(id)) min_ready = std::min(min_ready, gw->priority);
  }

  // The victim: the single-lease chunk, held by another lane, expected to
  // take longest. Only live leases can be victims, so walk those.
  const LeaseRecord* victim = nullptr;
  Duration victim_remaining{};
  for (const auto& id : live_leases_) {
    const auto& l = leases_.at(id);
    const auto& chunk = chunks_[static_cast<size_t>(l.task.chunk_index)];
    if (chunk.state != ChunkState::kChunkLeased || chunk.active_leases.size() != 1) continue;
    if (l.lane_key == req.lane_key || BarredLocked(chunk, req)) continue;
    const auto* gw = StatsLocked(l.task.gateway_id);
    if (!gw || gw->priority < min_ready) continue;
    const Duration rem = EstimateRemaining(l, now);
    if (!victim || rem > victim_remaining ||
        (rem == victim_remaining && l.task.chunk_index < victim->task.chunk_index)) {
      victim = &l;
      victim_remaining = rem;
    }
  }
  if (!victim) return calvane::Fail(kErrNoTaskAvailable);

  const int victim_priority = gateways_.at(victim->task.gateway_id).priority;
  std::vector<std::string> backup_ready;
  for (const auto& id : req.ready_gateways) {
    if (auto* gw = StatsLocked(id); gw && gw->priority <= victim_priority) backup_ready.push_back(id);
  }
  auto& chunk = chunks_[static_cast<size_t>(victim->task.chunk_index)];
  const std::string victim_gateway = victim->task.gateway_id;

  // Another gateway races the chunk at once.
  auto sel = SelectGatewayLocked(0, &victim_gateway, req.lane_key, backup_ready, req.gateway_speeds, now);
  if (sel.found) return CreateLeaseLocked(chunk, req, sel.gateway_id, true, sel.eff_speed, now);

  // The victim's own gateway only when the primary is old enough and a fresh
  // copy would not be expected to finish later than the primary.
  sel = SelectGatewayLocked(0, nullptr, req.lane_key, backup_ready, req.gateway_speeds, now);
  if (!sel.found) return calvane::Fail(kErrNoTaskAvailable);
  if (now - victim->started_at < kBackupMinAge) return calvane::Fail(kErrNoTaskAvailable);
  if (sel.eff_speed > 0 && victim_remaining < SecondsToDuration(static_cast<double>(chunk.length) / sel.eff_speed)) {
    return calvane::Fail(kErrNoTaskAvailable);
  }
  return CreateLeaseLocked(chunk, req, sel.gateway_id, true, sel.eff_speed, now);
}

}  // namespace calvane::multipull
