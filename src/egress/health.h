// The lane x upstream health table: whether a lane can currently use an
// upstream, plus lanes and upstreams disabled for the rest of a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace calvane::egress {

enum class HealthState { kUnknown, kReady, kCooldown, kDisabled };

// "UNKNOWN", "READY", "COOLDOWN", "DISABLED".
std::string_view HealthStateText(HealthState s);
Result<HealthState> ParseHealthState(std::string_view text);

// Values are fixed: they cross process boundaries. Any other value only
// counts the failure.
enum FailureKind : int {
  kFailureTransient = 0,
  kFailureAuth = 1,
  kFailureProxy = 2,
  kFailureProtocol = 3,
  kFailureUpstreamFatal = 4,
};

// One lane x upstream record.
struct GatewayStatus {
  bool upstream_disabled = false;  // set only in answers for a disabled upstream
  HealthState state = HealthState::kUnknown;
  uint64_t successes = 0;
  uint64_t failures = 0;
  int consecutive_failures = 0;  // transient failures since the last success or readiness
  double ewma_speed = 0;         // bytes per second; 0 = unknown
  std::string last_error;
  Instant cooldown_until{};
  int cooldown_level = 0;  // 0..kMaxCooldownLevel
  Instant last_success_at{};

  bool operator==(const GatewayStatus&) const = default;
};

// The wire form: keys in a fixed order, times always written, as wall times
// (clock turns the instants into them and back).
Json GatewayStatusToJson(const GatewayStatus& s, const TimeSource& clock = SystemClock());
Result<GatewayStatus> GatewayStatusFromJson(const Json& j, const TimeSource& clock = SystemClock());

inline constexpr int kFailuresBeforeCooldown = 3;
inline constexpr int kMaxCooldownLevel = 2;
inline constexpr std::chrono::seconds kCooldownLevel0Seconds{30};
inline constexpr std::chrono::seconds kCooldownLevel1Seconds{120};
inline constexpr std::chrono::seconds kCooldownLevel2Seconds{300};
inline constexpr double kEWMASampleWeight = 0.25;

// Cooldown length for a level (levels above the highest use the longest).
std::chrono::seconds CooldownForLevel(int level);
// new = 0.25 x sample + 0.75 x old; an old value of exactly 0 takes the sample.
double FoldEWMA(double old_value, double sample);

// The newest failure of one upstream on any lane. Seq orders failures across
// the whole table (1 for the first), so a caller can tell whether one came
// after a moment it noted with FailureSeq.
struct UpstreamFailure {
  std::string message;
  Instant at{};
  uint64_t seq = 0;
};

// Guards itself with one mutex and never calls out while holding it, so it
// is always the innermost lock of its callers.
class HealthTable {
 public:
  GatewayStatus Status(const std::string& lane_key, const std::string& upstream_id, Instant now);
  bool UpstreamDisabled(const std::string& upstream_id);
  // A probe succeeded.
  void MarkReady(const std::string& lane_key, const std::string& upstream_id, Instant now);
  // A request succeeded; bytes over elapsed feeds the speed average.
  void Success(const std::string& lane_key, const std::string& upstream_id, int64_t bytes,
               std::chrono::nanoseconds elapsed, Instant now);
  // Recorded even for disabled lanes and upstreams.
  void Failure(const std::string& lane_key, const std::string& upstream_id, FailureKind kind, std::string_view message,
               Instant now);
  // The newest failure of each upstream that has failed at all.
  std::map<std::string, UpstreamFailure> LastFailures();
  // The Seq of the newest failure so far; 0 before the first.
  uint64_t FailureSeq();

 private:
  bool DisabledLocked(const std::string& lane_key, const std::string& upstream_id) const;
  void ReadyLocked(GatewayStatus& rec, Instant now);

  std::mutex mu_;
  std::map<std::string, std::map<std::string, GatewayStatus>> records_;
  std::set<std::string> disabled_lanes_;
  std::set<std::string> disabled_upstreams_;
  std::map<std::string, UpstreamFailure> last_failures_;
  uint64_t failure_seq_ = 0;
};

}  // namespace calvane::egress
