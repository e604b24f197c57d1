#include "egress/health.h"

#include <fmt/format.h>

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
  try {
    if (auto it = j.find("upstream_disabled"); it != j.end()) s.UpstreamDisabled = it->get<bool>();
    if (auto it = j.find("state"); it != j.end()) {
      auto st = ParseHealthState(it->get<std::string>());
      if (!st) return Fail(Error::Wrap("gateway status", st.error()));
      s.State = *st;
    }
    if (auto it = j.find("successes"); it != j.end()) s.Successes = it->get<uint64_t>();
    if (auto it = j.find("failures"); it != j.end()) s.Failures = it->get<uint64_t>();
    if (auto it = j.find("consecutive_failures"); it != j.end()) s.ConsecutiveFailures = it->get<int>();
    if (auto it = j.find("ewma_speed"); it != j.end()) s.EWMASpeed = it->get<double>();
    if (auto it = j.find("last_error"); it != j.end()) s.LastError = it->get<std::string>();
    if (auto it = j.find("cooldown_level"); it != j.end()) s.CooldownLevel = it->get<int>();
    for (auto [key, field] : {std::pair{"cooldown_until", &s.CooldownUntil}, std::pair{"last_success_at", &s.LastSuccessAt}}) {
      auto it = j.find(key);
      if (it == j.end()) continue;
      auto t = ParseRFC3339(it->get<std::string>());
      if (!t) return Fail(Error::Wrap(fmt::format("gateway status {}", key), t.error()));
      *field = *t;
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("gateway status: {}", e.what()));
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
    case FailureTransient:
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
    case FailureAuth:
    case FailureProtocol:
      rec.State = HealthState::kDisabled;
      break;
    case FailureProxy:
      disabledLanes.insert(lane_key);
      rec.State = HealthState::kDisabled;
      break;
    case FailureUpstreamFatal:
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
