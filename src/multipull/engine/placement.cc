// Placement policy of the scheduler: which gateway serves the next chunk, and
// which in-flight chunk gets a tail backup lease from where.
#include <algorithm>
#include <climits>
#include <unordered_set>

#include "multipull/engine/scheduler.h"

namespace calvane::multipull {

namespace {

struct Candidate {
  const GatewayStats* gw = nullptr;
  double effSpeed = 0;
};

Duration SecondsToDuration(double seconds) { return Duration(static_cast<int64_t>(seconds * 1e9)); }

}  // namespace

Duration EstimateRemaining(const LeaseRecord& lease, Time now) {
  const double speed = lease.estSpeed > 0 ? lease.estSpeed : kAssumedSpeedBytesPerSecond;
  const Duration expected = SecondsToDuration(static_cast<double>(lease.task.Length) / speed);
  const Duration elapsed = std::chrono::duration_cast<Duration>(now - lease.startedAt);
  if (elapsed < expected) return expected - elapsed;
  return elapsed;
}

Scheduler::Selection Scheduler::SelectGatewayLocked(int pending, const std::string* excluded,
                                                    const std::string& /*lane_key*/,
                                                    const std::vector<std::string>& ready,
                                                    const std::map<std::string, double>& speeds, Time now) {
  Selection none;
  std::unordered_set<std::string> eligible;
  for (const auto& id : ready) {
    if (excluded && id == *excluded) continue;
    if (!gateways.contains(id)) continue;
    if (health->UpstreamDisabled(id)) continue;
    eligible.insert(id);
  }
  if (eligible.empty()) return none;

  int bestTier = INT_MAX;
  for (const auto& id : eligible) bestTier = std::min(bestTier, gateways.at(id).priority);

  double reference = 0;
  std::vector<Candidate> cands;
  for (const auto& id : gatewayOrder) {
    const auto& gw = gateways.at(id);
    if (gw.priority != bestTier) continue;
    if (eligible.contains(id)) {
      double eff = gw.globalEWMA;
      if (auto it = speeds.find(id); it != speeds.end() && it->second > 0) {
        eff = gw.globalEWMA > 0 ? std::min(it->second, gw.globalEWMA) : it->second;
      }
      cands.push_back(Candidate{&gw, eff});
    }
    if (!health->UpstreamDisabled(id)) reference = std::max(reference, gw.globalEWMA);
  }
  double top = 0;
  for (const auto& c : cands) top = std::max(top, c.effSpeed);
  reference = std::max(reference, top);

  // Re-measure gateways that sit idle: never tried ones without a speed, and
  // ones not assigned for a while.
  if (!excluded && pending > kExplorePendingThreshold && top > 0) {
    const Candidate* pick = nullptr;
    for (const auto& c : cands) {
      if (c.gw->inFlight != 0) continue;
      const bool never = IsZeroTime(c.gw->lastAssignedAt);
      const bool explorable = (never && c.effSpeed == 0) || (!never && now - c.gw->lastAssignedAt >= exploreInterval);
      if (!explorable) continue;
      // The zero time sorts first, so never assigned counts as earliest.
      if (!pick || c.gw->lastAssignedAt < pick->gw->lastAssignedAt) pick = &c;
    }
    if (pick) return Selection{pick->gw->id, true, pick->effSpeed};
  }

  // Slow gateways that already hold work get no more primary work.
  if (reference > 0) {
    std::erase_if(cands, [&](const Candidate& c) {
      return c.gw->globalEWMA > 0 && c.gw->globalEWMA < slowCapRatio * reference && c.gw->inFlight >= 1;
    });
  }
  if (cands.empty()) return none;

  double best = 0;
  for (const auto& c : cands) best = std::max(best, c.effSpeed);
  const Candidate* pick = nullptr;
  for (const auto& c : cands) {
    const bool inBand = best <= 0 || c.effSpeed <= 0 || c.effSpeed >= speedBandRatio * best;
    if (!inBand) continue;
    if (!pick || c.gw->inFlight < pick->gw->inFlight ||
        (c.gw->inFlight == pick->gw->inFlight && c.effSpeed > pick->effSpeed)) {
      pick = &c;
    }
  }
  if (!pick) {
    for (const auto& c : cands) {
      if (!pick || c.effSpeed > pick->effSpeed) pick = &c;
    }
  }
  return Selection{pick->gw->id, true, pick->effSpeed};
}

Result<Task> Scheduler::LeaseTailBackupLocked(const LeaseRequest& req, Time now) {
  int minReady = INT_MAX;
  for (const auto& id : req.ReadyGateways) {
    if (auto* gw = StatsLocked(id)) minReady = std::min(minReady, gw->priority);
  }

  // The victim: the single-lease chunk, held by another lane, expected to
  // take longest. Only live leases can be victims, so walk those.
  const LeaseRecord* victim = nullptr;
  Duration victimRemaining{};
  for (const auto& id : liveLeases) {
    const auto& l = leases.at(id);
    const auto& chunk = chunks[static_cast<size_t>(l.task.ChunkIndex)];
    if (chunk.state != ChunkState::kChunkLeased || chunk.activeLeases.size() != 1) continue;
    if (l.laneKey == req.LaneKey) continue;
    const auto* gw = StatsLocked(l.task.GatewayID);
    if (!gw || gw->priority < minReady) continue;
    const Duration rem = EstimateRemaining(l, now);
    if (!victim || rem > victimRemaining ||
        (rem == victimRemaining && l.task.ChunkIndex < victim->task.ChunkIndex)) {
      victim = &l;
      victimRemaining = rem;
    }
  }
  if (!victim) return calvane::Fail(kErrNoTaskAvailable);

  const int victimPriority = gateways.at(victim->task.GatewayID).priority;
  std::vector<std::string> backupReady;
  for (const auto& id : req.ReadyGateways) {
    if (auto* gw = StatsLocked(id); gw && gw->priority <= victimPriority) backupReady.push_back(id);
  }
  auto& chunk = chunks[static_cast<size_t>(victim->task.ChunkIndex)];
  const std::string victimGateway = victim->task.GatewayID;

  // Another gateway races the chunk at once.
  auto sel = SelectGatewayLocked(0, &victimGateway, req.LaneKey, backupReady, req.GatewaySpeeds, now);
  if (sel.found) return CreateLeaseLocked(chunk, req.LaneKey, sel.gatewayID, true, sel.effSpeed, now);

  // The victim's own gateway only when the primary is old enough and a fresh
  // copy would not be expected to finish later than the primary.
  sel = SelectGatewayLocked(0, nullptr, req.LaneKey, backupReady, req.GatewaySpeeds, now);
  if (!sel.found) return calvane::Fail(kErrNoTaskAvailable);
  if (now - victim->startedAt < kBackupMinAge) return calvane::Fail(kErrNoTaskAvailable);
  if (sel.effSpeed > 0 &&
      victimRemaining < SecondsToDuration(static_cast<double>(chunk.length) / sel.effSpeed)) {
    return calvane::Fail(kErrNoTaskAvailable);
  }
  return CreateLeaseLocked(chunk, req.LaneKey, sel.gatewayID, true, sel.effSpeed, now);
}

}  // namespace calvane::multipull
