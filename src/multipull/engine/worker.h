// Workers: one download stream on one lane. A worker keeps the lane's view of
// every upstream current by probing, leases chunks from its work client among
// the upstreams READY on the lane, streams each chunk from its upstream into
// the work client, and records every outcome in the health table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/text.h"
#include "egress/health.h"
#include "egress/lane.h"
#include "http/client.h"
#include "multipull/engine/scheduler.h"
#include "upstream/upstream.h"

namespace calvane::multipull {

using namespace std::chrono_literals;

inline constexpr Duration kWorkerPollPeriodDefault = 100ms;
inline constexpr Duration kLeaseCallTimeout = 30s;
inline constexpr Duration kFailCallTimeout = 10s;
// Deadline of a range request when the lane's speed is unknown, and of a probe.
inline constexpr Duration kRequestTimeoutUnknownSpeed = 300s;
// Range request deadline with a known speed: the larger of the floor and
// factor x (length / speed) + slack.
inline constexpr Duration kRequestTimeoutFloor = 120s;
inline constexpr double kRequestTimeoutSpeedFactor = 3.0;
inline constexpr Duration kRequestTimeoutSlack = 15s;
// A probe is small: it gets the stall timeout to be answered and once more to
// end, but never less than this floor, so a loaded machine is no reason to
// drop a sound source. A probe that drips is abandoned, not held for the
// range deadline.
inline constexpr Duration kProbeTimeoutFloor = 10s;
// A probe faster than this still counts as taking this long.
inline constexpr double kProbeMinElapsedSeconds = 0.001;
// After a failed probe the next one of the same pair waits this long, so the
// failures that start a cooldown span a few seconds instead of one instant:
// a source that is back a moment after its cooldown ended is still found.
inline constexpr Duration kProbeRetrySpacing = 2s;

// The stream a worker hands to Upload: Interrupt wakes a read blocked on the
// network from another thread (it ends the range request) without ending the
// context the upload runs under, so a superseded upload reads as a lost race.
class InterruptibleStream : public ReadCloser {
 public:
  virtual void Interrupt() = 0;
};

// Where tasks come from and where their bytes go: the local coordinator in a
// pull, the remote client on an assist node.
class WorkClient {
 public:
  virtual ~WorkClient() = default;
  // The task is given up; an error means the client was not told.
  virtual Result<void> Fail(const Ctx& ctx, const egress::Lane& lane, const Task& task, const Error& err) = 0;
  // True once the whole download is complete.
  virtual bool Finished() = 0;
  // ErrNoTaskAvailable in the chain means: ask again later.
  virtual Result<Task> Lease(const Ctx& ctx, const egress::Lane& lane, const std::vector<std::string>& ready,
                             const std::map<std::string, double>& speeds) = 0;
  // Reads exactly the task's length from stream. A TargetError in the chain
  // is fatal; ErrStaleTaskLease means the upload lost or the lease is gone.
  virtual Result<void> Upload(const Ctx& ctx, const egress::Lane& lane, const Task& task, ReadCloser& stream) = 0;
};

// A work client that also wants every changed lane x upstream status.
class LaneStatusClient {
 public:
  virtual ~LaneStatusClient() = default;
  virtual void ReportLaneStatus(const Ctx& ctx, const egress::Lane& lane, const std::string& upstream_id,
                                const egress::GatewayStatus& status) = 0;
};

class WorkerObserver {
 public:
  virtual ~WorkerObserver() = default;
  // err is empty on success.
  virtual void OnChunkDone(const egress::Lane& lane, const Task& task, Duration elapsed, const Error& err) = 0;
  // speed is 0 when not ok.
  virtual void OnProbe(const egress::Lane& lane, const UpstreamPtr& upstream, bool ok, double speed,
                       const Error& err) = 0;
};

// Deadline of one range request: configured when positive, else from the
// lane's speed for this upstream (0: unknown).
Duration RequestTimeout(Duration configured, int64_t length, double speed);

// Deadline of one probe, and of a range request no longer than one:
// configured when positive, else twice the stall timeout within
// [kProbeTimeoutFloor, kRequestTimeoutUnknownSpeed].
Duration ProbeTimeout(Duration configured, Duration stall_timeout);

// What a worker does after a task failed. Decided by the kind of error alone.
enum class TaskOutcome {
  kLostRace,       // the upload lost or the lease is gone: no failure of the upstream
  kFatal,          // the target itself failed: the worker stops with the error
  kStopQuietly,    // the worker is stopping anyway
  kUpstreamFault,  // record in the health table, report and give the task up
};
TaskOutcome DecideOutcome(const Error& err, bool stopping);

// The text of a failure as the health table keeps it and the progress line
// shows it: the cause, without the internal task it happened in.
std::string FailureText(const Error& err);

struct Worker {
  http::ClientPtr registry_client;  // for direct registry upstreams; may be null
  egress::Lane lane;
  http::ClientPtr http_client;  // required
  std::map<std::string, UpstreamPtr> upstreams;
  std::vector<std::string> upstream_order;      // empty: every key of Upstreams
  std::shared_ptr<egress::HealthTable> health;  // required
  std::shared_ptr<WorkClient> client;           // required
  std::shared_ptr<WorkerObserver> observer;     // may be null
  Duration poll_period{};                       // 0: kWorkerPollPeriodDefault
  int64_t probe_size = 0;                       // 0: kProbeSizeDefaultBytes
  Duration stall_timeout{};                     // 0: kStallTimeoutDefault
  Duration request_timeout{};                   // 0: computed per request
  std::map<std::string, egress::GatewayStatus> reported_statuses;
  RouteMeterPtr route;  // may be null
  // The health table's clock; tests replace it.
  const TimeSource* clock = &SystemClock();

  // Runs until the work is finished, the context ends or the lane has no
  // usable upstream left (no error), or a fatal condition (the error).
  Result<void> Run(const Ctx& ctx);

 private:
  struct RunState;
  void ReportStatus(RunState& st, const std::string& upstream_id, const egress::GatewayStatus& status);
  void RecordProbe(RunState& st, const std::string& upstream_id, Duration elapsed, const Error& err);
  void StartProbe(RunState& st, const std::string& upstream_id);
  http::ClientPtr ClientFor(const Upstream& up) const;
  Instant now() const { return clock->Now(); }
};

}  // namespace calvane::multipull
