#include "egress/health.h"

#include <fmt/format.h>

#include "base/json_field.h"

namespace calvane::egress {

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
  for (auto s : {HealthState::kUnknown, HealthState::kReady, HealthState::kCooldown, HealthState::kDisabled}) {
    if (HealthStateText(s) == text) return s;
  }
  return Fail(fmt::format("unknown health state {}", Quote(text)));
}

Json GatewayStatusToJson(const GatewayStatus& s) {
  Json j = Json::object();
  if (s.UpstreamDisabled) j["upstream_disabled"] = true;
  j["state"] = std::string(HealthStateText(s.State));
  j["successes"] = s.Successes;
  j["failures"] = s.Failures;
  j["consecutive_failures"] = s.ConsecutiveFailures;
  j["ewma_speed"] = s.EWMASpeed;
  if (!s.LastError.empty()) j["last_error"] = s.LastError;
  j["cooldown_until"] = FormatRFC3339Nano(s.CooldownUntil);
  j["cooldown_level"] = s.CooldownLevel;
  j["last_success_at"] = FormatRFC3339Nano(s.LastSuccessAt);
  return j;
}

Result<GatewayStatus> GatewayStatusFromJson(const Json& j) {
  if (!j.is_object()) return Fail("gateway status: not a JSON object");
  GatewayStatus s;
  JsonFields f(j, "");
  auto fail = [](const Error& e) { return Fail(Error::Wrap("gateway status", e)); };
  for (auto r : {f.Optional("upstream_disabled", s.UpstreamDisabled), f.Optional("successes", s.Successes),
                 f.Optional("failures", s.Failures), f.Optional("consecutive_failures", s.ConsecutiveFailures),
                 f.Optional("ewma_speed", s.EWMASpeed), f.Optional("last_error", s.LastError),
                 f.Optional("cooldown_level", s.CooldownLevel)}) {
    if (!r) return fail(r.error());
  }
  auto state = f.Get<std::string>("state");
  if (!state) return fail(state.error());
  if (*state) {
    auto st = ParseHealthState(**state);
    if (!st) return fail(st.error());
    s.State = *st;
  }
  for (auto [key, field] : {std::pair{"cooldown_until", &s.CooldownUntil}, std::pair{"last_success_at", &s.LastSuccessAt}}) {
    auto text = f.Get<std::string>(key);
    if (!text) return fail(text.error());
    if (!*text) continue;
    auto t = ParseRFC3339(**text);
    if (!t) return Fail(Error::Wrap(fmt::format("gateway status {}", key), t.error()));
    *field = *t;
  }
  return s;
}

std::chrono::seconds CooldownForLevel(int level) {
  if (level <= 0) return kCooldownLevel0Seconds;
  if (level == 1) return kCooldownLevel1Seconds;
  return kCooldownLevel2Seconds;
}

double FoldEWMA(double old_value, double sample) {
  if (old_value == 0) return sample;
  return kEWMASampleWeight * sample + (1 - kEWMASampleWeight) * old_value;
}

bool HealthTable::DisabledLocked(const std::string& lane_key, const std::string& upstream_id) const {
  return disabledLanes.contains(lane_key) || disabledUpstreams.contains(upstream_id);
}

void HealthTable::ReadyLocked(GatewayStatus& rec, Time now) {
  rec.State = HealthState::kReady;
  rec.ConsecutiveFailures = 0;
  rec.LastError.clear();
  rec.CooldownUntil = Time{};
  rec.CooldownLevel = 0;
  rec.LastSuccessAt = now;
}

GatewayStatus HealthTable::Status(const std::string& lane_key, const std::string& upstream_id, Time now) {
  std::lock_guard lock(mu);
  GatewayStatus rec;
  auto lane_it = records.find(lane_key);
  GatewayStatus* stored = nullptr;
  if (lane_it != records.end()) {
    auto it = lane_it->second.find(upstream_id);
    if (it != lane_it->second.end()) stored = &it->second;
  }
  if (stored) rec = *stored;
  if (DisabledLocked(lane_key, upstream_id)) {
    rec.State = HealthState::kDisabled;
    rec.UpstreamDisabled = disabledUpstreams.contains(upstream_id);
    return rec;
  }
  if (stored && stored->State == HealthState::kCooldown && now >= stored->CooldownUntil) {
    // The cooldown is over; the next probe decides. The level is kept so a
    // pair that keeps failing waits longer each time.
    stored->State = HealthState::kUnknown;
    stored->ConsecutiveFailures = 0;
    rec = *stored;
  }
  return rec;
}

bool HealthTable::UpstreamDisabled(const std::string& upstream_id) {
  std::lock_guard lock(mu);
  return disabledUpstreams.contains(upstream_id);
}

void HealthTable::MarkReady(const std::string& lane_key, const std::string& upstream_id, Time now) {
  std::lock_guard lock(mu);
  if (DisabledLocked(lane_key, upstream_id)) return;
  ReadyLocked(records[lane_key][upstream_id], now);
}

void HealthTable::Success(const std::string& lane_key, const std::string& upstream_id, int64_t bytes,
                          std::chrono::nanoseconds elapsed, Time now) {
  std::lock_guard lock(mu);
  if (DisabledLocked(lane_key, upstream_id)) return;
  auto& rec = records[lane_key][upstream_id];
  rec.Successes++;
  ReadyLocked(rec, now);
  if (bytes > 0 && elapsed.count() > 0) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    rec.EWMASpeed = FoldEWMA(rec.EWMASpeed, static_cast<double>(bytes) / seconds);
  }
}

void HealthTable::Failure(const std::string& lane_key, const std::string& upstream_id, FailureKind kind,
                          std::string_view message, Time now) {
  std::lock_guard lock(mu);
  auto& rec = records[lane_key][upstream_id];
  rec.Failures++;
  rec.LastError = std::string(message);
  lastFailures[upstream_id] = UpstreamFailure{std::string(message), now, ++failureSeq};
  switch (kind) {
    case kFailureTransient:
      rec.ConsecutiveFailures++;
      // A disabled pair stays disabled for the session: a late transient
      // failure must not turn it into a cooldown that later expires.
      if (rec.State == HealthState::kDisabled || DisabledLocked(lane_key, upstream_id)) break;
      if (rec.ConsecutiveFailures >= kFailuresBeforeCooldown) {
        rec.State = HealthState::kCooldown;
        rec.CooldownUntil = now + CooldownForLevel(rec.CooldownLevel);
        if (rec.CooldownLevel < kMaxCooldownLevel) rec.CooldownLevel++;
      }
      break;
    case kFailureAuth:
    case kFailureProtocol:
      rec.State = HealthState::kDisabled;
      break;
    case kFailureProxy:
      disabledLanes.insert(lane_key);
      rec.State = HealthState::kDisabled;
      break;
    case kFailureUpstreamFatal:
      disabledUpstreams.insert(upstream_id);
      rec.State = HealthState::kDisabled;
      break;
  }
}

std::map<std::string, UpstreamFailure> HealthTable::LastFailures() {
  std::lock_guard lock(mu);
  return lastFailures;
}

uint64_t HealthTable::FailureSeq() {
  std::lock_guard lock(mu);
  return failureSeq;
}

}  // namespace calvane::egress
