/*
 * Tracks how well each pair of lane and upstream works, and converts such a record to JSON and
 * back. Successes make a pair ready, repeated transient failures put it into a cooldown that
 * lengthens by level, and the other kinds disable the pair, its lane or its upstream. No timer
 * runs: an expired cooldown ends when Status is next asked. One mutex guards all of the table's
 * state, and the helpers ending in Locked expect it to be held.
 */
#include "egress/health.h"

#include <fmt/format.h>

#include "base/json_field.h"
#include "base/time_format.h"

namespace calvane::egress {

// These spellings are also the stored form, so changing one makes records written earlier
// unreadable. A value outside the enum gives UNKNOWN.
std::string_view HealthStateText(HealthState s) {
  switch (s) {
    case HealthState::kUnknown:
      return "UNKNOWN";
    case HealthState::kReady:
      return "READY";
    case HealthState::kCooldown:
      return "COOLDOWN";
    case HealthState::kDisabled:
      return "DISABLED";
  }
  return "UNKNOWN";
}

Result<HealthState> ParseHealthState(std::string_view text) {
  // Compares with HealthStateText so that both directions share one spelling; a new state must be
  // added to this list as well.
  for (auto s : {HealthState::kUnknown, HealthState::kReady, HealthState::kCooldown, HealthState::kDisabled}) {
    if (HealthStateText(s) == text) return s;
  }
  return Fail(fmt::format("unknown health state {}", Quote(text)));
}

// Time points are written as wall time through clock, and GatewayStatusFromJson turns them back
// with the clock it is given.
Json GatewayStatusToJson(const GatewayStatus& s, const TimeSource& clock) {
  Json j = Json::object();
  if (s.upstream_disabled) j["upstream_disabled"] = true;
  j["state"] = std::string(HealthStateText(s.state));
  j["successes"] = s.successes;
  j["failures"] = s.failures;
  j["consecutive_failures"] = s.consecutive_failures;
  j["ewma_speed"] = s.ewma_speed;
  if (!s.last_error.empty()) j["last_error"] = s.last_error;
  j["cooldown_until"] = FormatRFC3339Nano(clock.ToWall(s.cooldown_until));
  j["cooldown_level"] = s.cooldown_level;
  j["last_success_at"] = FormatRFC3339Nano(clock.ToWall(s.last_success_at));
  return j;
}

Result<GatewayStatus> GatewayStatusFromJson(const Json& j, const TimeSource& clock) {
  if (!j.is_object()) return Fail("gateway status: not a JSON object");
  GatewayStatus s;
  JsonFields f(j, "");
  auto fail = [](const Error& e) { return Fail(Error::Wrap("gateway status", e)); };
  // The whole list is read before the loop starts, which then returns the first error in list
  // order. The partly filled status is discarded.
  for (auto r : {f.Optional("upstream_disabled", s.upstream_disabled), f.Optional("successes", s.successes),
                 f.Optional("failures", s.failures), f.Optional("consecutive_failures", s.consecutive_failures),
                 f.Optional("ewma_speed", s.ewma_speed), f.Optional("last_error", s.last_error),
                 f.Optional("cooldown_level", s.cooldown_level)}) {
    if (!r) return fail(r.error());
  }
  auto state = f.Get<std::string>("state");
  if (!state) return fail(state.error());
  if (*state) {
    auto st = ParseHealthState(**state);
    if (!st) return fail(st.error());
    s.state = *st;
  }
  for (auto [key, field] :
       {std::pair{"cooldown_until", &s.cooldown_until}, std::pair{"last_success_at", &s.last_success_at}}) {
    auto text = f.Get<std::string>(key);
    if (!text) return fail(text.error());
    if (!*text) continue;
    auto t = ParseRFC3339(**text);
    if (!t) return Fail(Error::Wrap(fmt::format("gateway status {}", key), t.error()));
    *field = clock.FromWall(*t);
  }
  return s;
}

// Accepts any int: levels below 0 count as 0 and those above 2 as 2.
std::chrono::seconds CooldownForLevel(int level) {
  if (level <= 0) return kCooldownLevel0Seconds;
  if (level == 1) return kCooldownLevel1Seconds;
  return kCooldownLevel2Seconds;
}

double FoldEWMA(double old_value, double sample) {
  // Zero means no sample yet, so the first one is taken whole and not averaged with zero.
  if (old_value == 0) return sample;
  return kEWMASampleWeight * sample + (1 - kEWMASampleWeight) * old_value;
}

// Looks at the lane-wide and upstream-wide sets only, not at the state of the pair's own record.
bool HealthTable::DisabledLocked(const std::string& lane_key, const std::string& upstream_id) const {
  return disabled_lanes_.contains(lane_key) || disabled_upstreams_.contains(upstream_id);
}

// Clearing the level makes the next cooldown start at the shortest step. Successes are not counted
// here because MarkReady uses this as well.
void HealthTable::ReadyLocked(GatewayStatus& rec, Instant now) {
  rec.state = HealthState::kReady;
  rec.consecutive_failures = 0;
  rec.last_error.clear();
  rec.cooldown_until = Instant{};
  rec.cooldown_level = 0;
  rec.last_success_at = now;
}

GatewayStatus HealthTable::Status(const std::string& lane_key, const std::string& upstream_id, Instant now) {
  std::lock_guard lock(mu_);
  GatewayStatus rec;
  auto lane_it = records_.find(lane_key);
  GatewayStatus* stored = nullptr;
  if (lane_it != records_.end()) {
    auto it = lane_it->second.find(upstream_id);
    if (it != lane_it->second.end()) stored = &it->second;
  }
  if (stored) rec = *stored;
  // The sets override the stored state, and do so even for a pair without a record. Only the
  // returned copy is changed.
  if (DisabledLocked(lane_key, upstream_id)) {
    rec.state = HealthState::kDisabled;
    rec.upstream_disabled = disabled_upstreams_.contains(upstream_id);
    return rec;
  }
  if (stored && stored->state == HealthState::kCooldown && now >= stored->cooldown_until) {
    // The cooldown is over; the next probe decides. The level is kept so a
    // pair that keeps failing waits longer each time.
    stored->state = HealthState::kUnknown;
    // The count starts over, so kFailuresBeforeCooldown new failures are needed for the next
    // cooldown.
    stored->consecutive_failures = 0;
    rec = *stored;
  }
  return rec;
}

bool HealthTable::UpstreamDisabled(const std::string& upstream_id) {
  std::lock_guard lock(mu_);
  return disabled_upstreams_.contains(upstream_id);
}

void HealthTable::MarkReady(const std::string& lane_key, const std::string& upstream_id, Instant now) {
  std::lock_guard lock(mu_);
  // Returning before the map is indexed keeps a late success from reviving a disabled lane or
  // upstream, or creating a record for it.
  if (DisabledLocked(lane_key, upstream_id)) return;
  ReadyLocked(records_[lane_key][upstream_id], now);
}

void HealthTable::Success(const std::string& lane_key, const std::string& upstream_id, int64_t bytes,
                          std::chrono::nanoseconds elapsed, Instant now) {
  std::lock_guard lock(mu_);
  if (DisabledLocked(lane_key, upstream_id)) return;
  auto& rec = records_[lane_key][upstream_id];
  rec.successes++;
  ReadyLocked(rec, now);
  // Guards the division and skips empty transfers. 1000000 bytes in 500 ms give a sample of
  // 2000000 bytes per second.
  if (bytes > 0 && elapsed.count() > 0) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    rec.ewma_speed = FoldEWMA(rec.ewma_speed, static_cast<double>(bytes) / seconds);
  }
}

void HealthTable::Failure(const std::string& lane_key, const std::string& upstream_id, FailureKind kind,
                          std::string_view message, Instant now) {
  std::lock_guard lock(mu_);
  // Disabled pairs are counted here too, so their last error stays current.
  auto& rec = records_[lane_key][upstream_id];
  rec.failures++;
  rec.last_error = std::string(message);
  // Keyed by upstream alone, so a failure on one lane replaces that of another. The growing number
  // shows whether anything failed since an earlier FailureSeq.
  last_failures_[upstream_id] = UpstreamFailure{std::string(message), now, ++failure_seq_};
  switch (kind) {
    case kFailureTransient:
      rec.consecutive_failures++;
      // A disabled pair stays disabled for the session: a late transient
      // failure must not turn it into a cooldown that later expires.
      if (rec.state == HealthState::kDisabled || DisabledLocked(lane_key, upstream_id)) break;
      if (rec.consecutive_failures >= kFailuresBeforeCooldown) {
        rec.state = HealthState::kCooldown;
        // The level is used before it is raised, so the first cooldown has level 0 and the next
        // level 1. The failure count is not reset, so one more transient failure during a cooldown
        // restarts it at the raised level.
        rec.cooldown_until = now + CooldownForLevel(rec.cooldown_level);
        if (rec.cooldown_level < kMaxCooldownLevel) rec.cooldown_level++;
      }
      break;
    // These two end only this pair; the lane and the upstream stay usable in other pairs.
    case kFailureAuth:
    case kFailureProtocol:
      rec.state = HealthState::kDisabled;
      break;
    case kFailureProxy:
      // The fault lies with the lane, so Status reports it disabled for each upstream.
      disabled_lanes_.insert(lane_key);
      rec.state = HealthState::kDisabled;
      break;
    case kFailureUpstreamFatal:
      // Here the upstream is given up on each lane.
      disabled_upstreams_.insert(upstream_id);
      rec.state = HealthState::kDisabled;
      break;
  }
}

std::map<std::string, UpstreamFailure> HealthTable::LastFailures() {
  std::lock_guard lock(mu_);
  // A copy, so the caller can read it after the lock is released.
  return last_failures_;
}

uint64_t HealthTable::FailureSeq() {
  std::lock_guard lock(mu_);
  return failure_seq_;
}

}  // namespace calvane::egress
