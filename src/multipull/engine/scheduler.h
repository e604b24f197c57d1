// The chunk scheduler: splits the archive into fixed-size chunks, hands them
// out as leases, chooses the upstream ("gateway") of each lease, races a tail
// backup near the end, and records completions, failures, resumes and resets.
//
// Every operation holds one mutex for its whole run and does no I/O. Lock
// order, outermost first: a chunk's receive slot, the resume save lock, the
// scheduler, the health table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/timer.h"
#include "egress/health.h"
#include "upstream/upstream.h"

namespace calvane::multipull {

using namespace std::chrono_literals;

// "no task available": nothing can be leased to this lane now.
extern const Error kErrNoTaskAvailable;
// "stale task lease": the task ID names no lease.
extern const Error kErrStaleTaskLease;
// "task upload already active": a second upload for the same lease.
extern const Error kErrTaskUploadActive;
// "node refused": the node delivered chunks of too many corrupt layers.
extern const Error kErrNodeRefused;

// Exploration is considered only with more pending chunks than this.
inline constexpr int kExplorePendingThreshold = 3;
// A backup on the primary's own gateway needs the primary to be this old.
inline constexpr Duration kBackupMinAge = 3s;
// Speed assumed by EstimateRemaining for a lease without an estimate.
inline constexpr double kAssumedSpeedBytesPerSecond = 262144.0;
// Lane key of health records made by layer checks.
inline constexpr const char* kVerifyLaneKey = "verify";
// A helper node whose chunks were in this many corrupt layers, none of its
// chunks having passed a check, gets no more leases for the session.
inline constexpr int kCorruptLayersBeforeRefusal = 2;

// One leased chunk; also the JSON body of the assist lease answer.
struct Task {
  std::string id;
  int chunk_index = 0;
  int64_t offset = 0;
  int64_t length = 0;
  std::string gateway_id;
  bool is_backup = false;

  bool operator==(const Task&) const = default;
};

// Keys "id", "chunk_index", "offset", "length", "gateway_id", "is_backup"
// (left out when false).
Json TaskToJson(const Task& t);
Result<Task> TaskFromJson(const Json& j);

struct LeaseRequest {
  std::string lane_key;
  std::vector<std::string> ready_gateways;       // READY on this lane, in the lane's order
  std::map<std::string, double> gateway_speeds;  // the lane's own EWMA, bytes/s
  Instant now{};                                 // zero: the scheduler's clock
  // The helper node the lane belongs to; empty for the pull's own lanes,
  // whose deliveries are the pull's own evidence.
  std::string node_id;
  // When positive, the lease is given back once its lane has been silent
  // (no lease, upload or Touch) this long.
  Duration idle_limit{};
  // Set: only the chunks it accepts are leased (a session that serves one
  // image of a bundle). Called with the scheduler's lock held.
  std::function<bool(int chunk_index)> serves;
};

struct GatewayMetrics {
  std::string gateway_id;
  int priority = 0;
  int in_flight = 0;
  double global_ewma = 0;
  int64_t completed_bytes = 0;
  uint64_t completed_tasks = 0;
  uint64_t failed_tasks = 0;

  bool operator==(const GatewayMetrics&) const = default;
};

enum class ChunkState : uint8_t { kChunkPending = 0, kChunkLeased = 1, kChunkDone = 2 };

struct ChunkRecord {
  int index = 0;
  int64_t offset = 0;
  int64_t length = 0;
  ChunkState state = ChunkState::kChunkPending;
  std::string source;                     // gateway whose upload completed it; empty when restored
  std::string source_lane;                // lane key of that upload
  std::string source_node;                // its helper node; empty for the pull's own lanes
  std::vector<std::string> active_leases;  // live leases, at most two
  // Helper node lanes that delivered into a corrupt layer over this chunk:
  // they get no lease of it until it is done again.
  std::set<std::string> barred_lanes;
};

struct LeaseRecord {
  Task task;
  std::string lane_key;
  Instant started_at{};
  Instant expires_at{};
  double est_speed = 0;  // effective speed the gateway was chosen with; 0 = unknown
  bool receiving = false;
  bool finished = false;
  std::string node_id;   // as in LeaseRequest
  Duration idle_limit{};  // as in LeaseRequest
};

struct GatewayStats {
  std::string id;
  int priority = 0;
  int in_flight = 0;
  double global_ewma = 0;
  Instant last_assigned_at{};  // zero: never
  int64_t completed_bytes = 0;
  uint64_t completed_tasks = 0;
  uint64_t failed_tasks = 0;
};

// Time left for a lease, or its age once it is overdue.
Duration EstimateRemaining(const LeaseRecord& lease, Instant now);

// Injection points for tests; defaults are the machine's clock and RandomID(8).
struct SchedulerHooks {
  const TimeSource* clock = &SystemClock();
  std::function<Result<std::string>()> epoch;
};

struct TaskLookup {
  Task task;
  bool finished = false;
  std::string lane_key;  // the lane the lease was given to
  std::string node_id;   // its helper node; empty for the pull's own lanes
};

struct ReceiveStart {
  Task task;
  bool already_done = false;  // lease finished or chunk done: discard the upload
};

struct Completion {
  int64_t bytes = 0;
  std::vector<std::string> superseded;  // other live leases of the chunk, now unknown
};

struct ProgressCounts {
  int64_t done_bytes = 0;
  int64_t total_bytes = 0;
  int done_chunks = 0;
  int chunk_count = 0;
};

class Scheduler;
using SchedulerPtr = std::shared_ptr<Scheduler>;

struct SchedulerOptions {
  int64_t total = 0;
  std::vector<std::string> gateway_ids;  // in the order snapshots list them
  std::map<std::string, int> priorities;
  // Zero or below takes the defaults above, as do out-of-range ratios.
  int64_t chunk_size = 0;
  Duration lease_time{};
  Duration explore_interval{};
  double speed_band_ratio = 0;
  double slow_cap_ratio = 0;
  SchedulerHooks hooks;
};

Result<SchedulerPtr> NewScheduler(SchedulerOptions opts);

class Scheduler {
 public:
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  int64_t ChunkSize() const { return chunk_size_; }
  int64_t Total() const { return total_; }
  // Created by the scheduler and lent to workers and the assist server.
  const std::shared_ptr<egress::HealthTable>& Health() const { return health_; }
  // The clock its leases run on; whatever serves the session uses it too.
  const TimeSource& clock() const { return *clock_; }

  // A primary lease on the lowest pending chunk, or a tail backup when none
  // is pending; ErrNoTaskAvailable otherwise.
  Result<multipull::Task> Lease(const LeaseRequest& req);
  // The archive offset of the lowest pending chunk; -1 when none is.
  int64_t NextPendingOffset();
  Result<TaskLookup> Task(const std::string& task_id);
  Result<ReceiveStart> BeginReceive(const std::string& task_id);
  void EndReceive(const std::string& task_id);
  // now zero: the scheduler's clock.
  Result<Completion> Complete(const std::string& task_id, Instant now = {});
  // Never fails; unknown and finished leases are ignored.
  Result<void> Fail(const std::string& task_id);
  // The lane is alive: its idle-limited leases start their silence anew.
  void Touch(const std::string& lane_key, Instant now = {});
  // Drops what is kept about lanes that are gone (their live leases stay
  // until they expire or end).
  void ForgetLanes(const std::vector<std::string>& lane_keys);
  bool NodeRefused(const std::string& node_id);
  void ObserveGatewaySpeed(const std::string& gateway_id, double speed);
  Result<void> Restore(const std::vector<int>& indices);
  std::vector<int> CompletedChunks();
  // Resets every chunk overlapping a damaged layer and blames its suppliers
  // in the health table: an upstream only for what the pull's own lanes
  // delivered, a helper node's lane for what it delivered (and that lane is
  // barred from the layer's chunks). Returns the number of chunks reset.
  int ResetLayers(const std::vector<LayerInfo>& layers, const std::set<std::string>& configured_gateways,
                  Instant now = {});
  bool Done();
  ProgressCounts Progress();
  std::vector<GatewayMetrics> GatewaySnapshots();
  bool AllDisabled();

 private:
  friend Result<SchedulerPtr> NewScheduler(SchedulerOptions);
  Scheduler() = default;

  struct Selection {
    std::string gateway_id;
    bool found = false;
    double eff_speed = 0;
  };

  Instant NowOr(Instant t) const;
  void RequeueExpiredLocked(Instant now);
  multipull::Task CreateLeaseLocked(ChunkRecord& chunk, const LeaseRequest& req, const std::string& gateway_id,
                                    bool backup, double speed, Instant now);
  // Drops a live lease: in-flight count, the chunk's list, the record. The
  // chunk's state is left to the caller.
  void DropLeaseLocked(const std::string& task_id);
  void MarkPendingLocked(ChunkRecord& chunk);
  struct Delivery {
    std::string gateway;
    std::string lane;
    std::string node;
    auto operator<=>(const Delivery&) const = default;
  };
  int ResetRangeLocked(int64_t offset, int64_t size, std::set<Delivery>& deliveries);
  void BarRangeLocked(int64_t offset, int64_t size, const std::set<std::string>& lanes);
  bool BarredLocked(const ChunkRecord& chunk, const LeaseRequest& req) const;
  bool LaneSilentLocked(const LeaseRecord& lease, Instant now) const;
  GatewayStats* StatsLocked(const std::string& id);

  // Placement policy (placement.cc).
  Selection SelectGatewayLocked(int pending, const std::string* excluded, const std::string& lane_key,
                                const std::vector<std::string>& ready, const std::map<std::string, double>& speeds,
                                Instant now);
  Result<multipull::Task> LeaseTailBackupLocked(const LeaseRequest& req, Instant now);

  std::mutex mu_;
  int64_t total_ = 0;
  int64_t chunk_size_ = 0;
  Duration lease_time_{};
  Duration explore_interval_{};
  double speed_band_ratio_ = 0;
  double slow_cap_ratio_ = 0;
  std::shared_ptr<egress::HealthTable> health_;
  std::vector<std::string> gateway_order_;
  std::unordered_map<std::string, GatewayStats> gateways_;
  std::vector<ChunkRecord> chunks_;
  std::unordered_map<std::string, LeaseRecord> leases_;
  // IDs in leases that are not finished, so the sweep and the tail step do
  // not walk every finished lease of a long pull.
  std::unordered_set<std::string> live_leases_;
  std::string lease_epoch_;
  uint64_t lease_seq_ = 0;
  int64_t done_bytes_ = 0;
  int done_chunks_ = 0;
  int pending_count_ = 0;
  // No chunk below this index is pending; keeps Lease from rescanning the
  // done prefix of a large table.
  int pending_hint_ = 0;
  // Last sign of life of lanes holding idle-limited leases.
  std::unordered_map<std::string, Instant> lane_seen_;
  std::unordered_map<std::string, int> corrupt_layers_by_node_;
  std::unordered_set<std::string> refused_nodes_;
  const TimeSource* clock_ = &SystemClock();
};

}  // namespace calvane::multipull
