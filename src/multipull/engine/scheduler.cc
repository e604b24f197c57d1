/*
 * Tracks each chunk of one archive through three states: pending, leased and done. Lease sweeps
 * lapsed leases, has a gateway chosen and binds a chunk to a new task ID; BeginReceive then claims
 * the upload, and Complete or Fail settles it. The pending and done counters, the pending hint,
 * the live-lease set and each gateway's in-flight count mirror the chunk and lease tables, so they
 * must change together under the mutex. ResetLayers runs the path backwards: it returns chunks to
 * pending and uses the source noted by Complete to decide whom to blame.
 */
#include "multipull/engine/scheduler.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json_field.h"
#include "base/random.h"

namespace calvane::multipull {

const Error kErrNoTaskAvailable = Error::Sentinel("no task available");
const Error kErrStaleTaskLease = Error::Sentinel("stale task lease");
const Error kErrTaskUploadActive = Error::Sentinel("task upload already active");
const Error kErrNodeRefused = Error::Sentinel("node refused");

namespace {

constexpr size_t kLeaseEpochBytes = 8;

// "%w %q": the sentinel's text, a blank, the quoted task ID.
Error NamedTaskError(const Error& sentinel, const std::string& task_id) {
  // The sentinel travels with the new message, so a caller can still tell the kind of error while
  // the text names the task.
  return Error::WrapMessage(sentinel.message() + " " + Quote(task_id), sentinel);
}

}  // namespace

Json TaskToJson(const Task& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["chunk_index"] = t.chunk_index;
  j["offset"] = t.offset;
  j["length"] = t.length;
  j["gateway_id"] = t.gateway_id;
  if (t.is_backup) j["is_backup"] = true;
  return j;
}

Result<Task> TaskFromJson(const Json& j) {
  if (!j.is_object()) return calvane::Fail("task: not a JSON object");
  Task t;
  JsonFields f(j, "");
  // All six reads run while the braced list is built, in the order written; the loop then reports
  // the first that failed. TaskToJson omits is_backup when it is false, so a missing key must be
  // accepted here.
  for (auto r :
       {f.Optional("id", t.id), f.Optional("chunk_index", t.chunk_index), f.Optional("offset", t.offset),
        f.Optional("length", t.length), f.Optional("gateway_id", t.gateway_id), f.Optional("is_backup", t.is_backup)}) {
    if (!r) return calvane::Fail(Error::Wrap("task", r.error()));
  }
  return t;
}

// Validates the options, then builds the full chunk table with every chunk pending. Nothing is
// shared until it returns, so the fields are filled without taking the mutex.
Result<SchedulerPtr> NewScheduler(SchedulerOptions opts) {
  const int64_t total = opts.total;
  const double speed_band_ratio = opts.speed_band_ratio;
  const double slow_cap_ratio = opts.slow_cap_ratio;
  SchedulerHooks& hooks = opts.hooks;
  if (total <= 0) return calvane::Fail(fmt::format("total size must be positive, got {}", total));
  if (opts.gateway_ids.empty()) return calvane::Fail("scheduler requires at least one gateway");
  // The constructor is private and open to this friend function, which std::make_shared could not
  // use.
  SchedulerPtr s(new Scheduler());
  for (const auto& id : opts.gateway_ids) {
    if (id.empty()) return calvane::Fail("gateway ID is empty");
    if (s->gateways_.contains(id)) return calvane::Fail(fmt::format("duplicate gateway ID {}", Quote(id)));
    GatewayStats st;
    st.id = id;
    if (auto it = opts.priorities.find(id); it != opts.priorities.end()) st.priority = it->second;
    s->gateways_.emplace(id, std::move(st));
    s->gateway_order_.push_back(id);
  }
  // The epoch becomes part of each task ID. An ID from a scheduler with another epoch is thus not
  // found in leases_ and counts as stale, even if its chunk index and sequence number match.
  auto epoch = hooks.epoch ? hooks.epoch() : RandomID(kLeaseEpochBytes);
  if (!epoch) return calvane::Fail(Error::Wrap("generate lease epoch", epoch.error()));
  s->lease_epoch_ = *epoch;

  s->total_ = total;
  s->chunk_size_ = opts.chunk_size > 0 ? opts.chunk_size : settings::kChunkSizeDefaultBytes;
  // Rounds up so that a short last chunk is counted: a total of 10 with chunk size 4 gives (10 +
  // 3) / 4 = 3 chunks, of lengths 4, 4 and 2.
  const int64_t count = (total + s->chunk_size_ - 1) / s->chunk_size_;
  // Chunk indices are ints on the wire and in the resume file.
  if (count > std::numeric_limits<int>::max()) {
    return calvane::Fail(fmt::format("chunk count {} for total {} and chunk size {} exceeds {}", count, total,
                                     s->chunk_size_, std::numeric_limits<int>::max()));
  }
  s->chunks_.resize(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    auto& c = s->chunks_[static_cast<size_t>(i)];
    c.index = static_cast<int>(i);
    c.offset = i * s->chunk_size_;
    c.length = std::min(s->chunk_size_, total - c.offset);
  }
  s->pending_count_ = static_cast<int>(count);

  s->lease_time_ = opts.lease_time > Duration::zero() ? opts.lease_time : settings::kLeaseTime;
  s->explore_interval_ = opts.explore_interval > Duration::zero() ? opts.explore_interval : settings::kExploreInterval;
  // The accepted ranges differ at the top: a band ratio of exactly 1 is kept, while a slow cap
  // ratio of 1 falls back to its default.
  s->speed_band_ratio_ = (speed_band_ratio <= 0 || speed_band_ratio > 1) ? settings::kSpeedBandRatio : speed_band_ratio;
  s->slow_cap_ratio_ = (slow_cap_ratio <= 0 || slow_cap_ratio >= 1) ? settings::kSlowCapRatio : slow_cap_ratio;
  s->health_ = std::make_shared<egress::HealthTable>();
  s->clock_ = hooks.clock;
  return s;
}

Instant Scheduler::NowOr(Instant t) const { return IsZeroTime(t) ? clock_->Now() : t; }

// Returns null for an unknown gateway, which callers check before touching the counters.
GatewayStats* Scheduler::StatsLocked(const std::string& id) {
  auto it = gateways_.find(id);
  return it == gateways_.end() ? nullptr : &it->second;
}

// The chunk must not be pending already, or it would be counted twice. Lowering the hint keeps the
// rule that nothing below it is pending: with the hint at 40, returning chunk 7 moves it to 7,
// otherwise Lease would start its scan past that chunk.
void Scheduler::MarkPendingLocked(ChunkRecord& chunk) {
  chunk.state = ChunkState::kChunkPending;
  ++pending_count_;
  pending_hint_ = std::min(pending_hint_, chunk.index);
}

// Removes elements from live_leases_ and from the chunk's active_leases, so callers loop over a
// copy of the IDs. With the record gone, a later Complete for this ID gets the stale lease error.
void Scheduler::DropLeaseLocked(const std::string& task_id) {
  auto it = leases_.find(task_id);
  if (it == leases_.end()) return;
  if (auto* gw = StatsLocked(it->second.task.gateway_id); gw && gw->in_flight > 0) --gw->in_flight;
  auto& active = chunks_[static_cast<size_t>(it->second.task.chunk_index)].active_leases;
  std::erase(active, task_id);
  live_leases_.erase(task_id);
  leases_.erase(it);
}

// Silence runs from the later of the lane's last sign of life and the lease's start, so a new
// lease is not charged for quiet time before it. With a limit of 30 s, a lane seen at second 100
// and a lease started at 110, the lease lapses at 140.
bool Scheduler::LaneSilentLocked(const LeaseRecord& lease, Instant now) const {
  if (lease.idle_limit <= Duration::zero()) return false;
  auto it = lane_seen_.find(lease.lane_key);
  const Instant seen = it == lane_seen_.end() ? lease.started_at : std::max(it->second, lease.started_at);
  return now - seen >= lease.idle_limit;
}

// The bar applies to helper nodes' lanes alone; the pull's own lanes, which have an empty node ID,
// are held back by the serves filter at most.
bool Scheduler::BarredLocked(const ChunkRecord& chunk, const LeaseRequest& req) const {
  if (req.serves && !req.serves(chunk.index)) return true;
  return !req.node_id.empty() && chunk.barred_lanes.contains(req.lane_key);
}

// A lease whose upload is running is spared, however late it is. The IDs are collected first
// because dropping a lease changes the set being walked, and a chunk goes back to pending only
// when no other lease, such as a backup, still covers it.
void Scheduler::RequeueExpiredLocked(Instant now) {
  std::vector<std::string> expired;
  for (const auto& id : live_leases_) {
    const auto& l = leases_.at(id);
    if (!l.receiving && (l.expires_at <= now || LaneSilentLocked(l, now))) expired.push_back(id);
  }
  for (const auto& id : expired) {
    const int index = leases_.at(id).task.chunk_index;
    DropLeaseLocked(id);
    auto& chunk = chunks_[static_cast<size_t>(index)];
    if (chunk.state == ChunkState::kChunkLeased && chunk.active_leases.empty()) MarkPendingLocked(chunk);
  }
}

// Records the lease but leaves the chunk's state and the pending count alone: Lease changes them
// for a primary, while a backup joins a chunk that is already leased.
Task Scheduler::CreateLeaseLocked(ChunkRecord& chunk, const LeaseRequest& req, const std::string& gateway_id,
                                  bool backup, double speed, Instant now) {
  ++lease_seq_;
  // Inside the class, the bare names Task and Fail mean the member functions, so the struct and
  // the error helper are written with their namespace.
  multipull::Task task;
  task.id = fmt::format("task:{}:{}:{}", lease_epoch_, chunk.index, lease_seq_);
  task.chunk_index = chunk.index;
  task.offset = chunk.offset;
  task.length = chunk.length;
  task.gateway_id = gateway_id;
  task.is_backup = backup;

  // The configured lease time is a lower bound that a slow source can stretch. For 4,000,000 bytes
  // at 1,000,000 bytes/s the transfer estimate is 4 s, so the lease lasts 4 s times the speed
  // factor plus the slack, if that is longer. An unknown speed gets a fixed floor instead.
  Duration d = lease_time_ > Duration::zero() ? lease_time_ : settings::kLeaseTime;
  if (speed <= 0) {
    d = std::max<Duration>(d, settings::kLeaseFloorUnknownSpeed);
  } else {
    // Truncated to whole nanoseconds before the slack is added.
    const double ns = settings::kLeaseSpeedFactor * static_cast<double>(chunk.length) / speed * 1e9;
    d = std::max(d, Duration(static_cast<int64_t>(ns)) + settings::kLeaseSpeedSlack);
  }

  LeaseRecord rec;
  rec.task = task;
  rec.lane_key = req.lane_key;
  rec.node_id = req.node_id;
  rec.idle_limit = req.idle_limit;
  rec.started_at = now;
  rec.expires_at = now + std::chrono::duration_cast<Instant::duration>(d);
  rec.est_speed = speed;
  leases_[task.id] = std::move(rec);
  live_leases_.insert(task.id);
  chunk.active_leases.push_back(task.id);
  if (auto* gw = StatsLocked(gateway_id)) {
    ++gw->in_flight;
    gw->last_assigned_at = now;
  }
  return task;
}

// The gateway is chosen before the chunk and does not depend on which chunk follows.
Result<Task> Scheduler::Lease(const LeaseRequest& req) {
  std::lock_guard lock(mu_);
  const Instant now = NowOr(req.now);
  if (!req.node_id.empty() && refused_nodes_.contains(req.node_id)) {
    return calvane::Fail(Error::WrapMessage(
        fmt::format("{} {}: its chunks were in {} or more corrupt layers", kErrNodeRefused.message(),
                    Quote(req.node_id), kCorruptLayersBeforeRefusal),
        kErrNodeRefused));
  }
  // Asking for work is itself a sign of life. It is noted before the sweep, which would otherwise
  // take back this lane's older leases as silent.
  if (req.idle_limit > Duration::zero()) lane_seen_[req.lane_key] = now;
  RequeueExpiredLocked(now);
  if (done_chunks_ == static_cast<int>(chunks_.size())) return calvane::Fail(kErrNoTaskAvailable);
  if (pending_count_ <= 0) return LeaseTailBackupLocked(req, now);

  auto sel = SelectGatewayLocked(pending_count_, nullptr, req.lane_key, req.ready_gateways, req.gateway_speeds, now);
  if (!sel.found) return calvane::Fail(kErrNoTaskAvailable);

  bool first = true;
  for (size_t i = static_cast<size_t>(pending_hint_); i < chunks_.size(); ++i) {
    auto& chunk = chunks_[i];
    if (chunk.state != ChunkState::kChunkPending) continue;
    // The hint stops at the first pending chunk even if this lane may not have it, because another
    // lane may. If 5 and 6 are done, 7 is barred here and 8 is pending, the hint becomes 7 and
    // chunk 8 is leased.
    if (first) pending_hint_ = static_cast<int>(i);
    first = false;
    if (BarredLocked(chunk, req)) continue;
    auto task = CreateLeaseLocked(chunk, req, sel.gateway_id, false, sel.eff_speed, now);
    chunk.state = ChunkState::kChunkLeased;
    --pending_count_;
    return task;
  }
  if (first) pending_hint_ = static_cast<int>(chunks_.size());
  // Reached when chunks are pending but this lane may take none of them; it can still be offered a
  // backup of a leased chunk.
  return LeaseTailBackupLocked(req, now);
}

// Does not sweep expired leases, so a chunk whose lease has lapsed is still passed over until the
// next Lease call returns it to pending.
int64_t Scheduler::NextPendingOffset() {
  std::lock_guard lock(mu_);
  if (pending_count_ <= 0) return -1;
  for (size_t i = static_cast<size_t>(pending_hint_); i < chunks_.size(); ++i) {
    if (chunks_[i].state == ChunkState::kChunkPending) return static_cast<int64_t>(i) * chunk_size_;
  }
  return -1;
}

// Finished leases stay in the table, so a completed task is still found, with finished set, while
// a dropped one is stale.
Result<TaskLookup> Scheduler::Task(const std::string& task_id) {
  std::lock_guard lock(mu_);
  auto it = leases_.find(task_id);
  if (it == leases_.end()) return calvane::Fail(NamedTaskError(kErrStaleTaskLease, task_id));
  return TaskLookup{it->second.task, it->second.finished, it->second.lane_key, it->second.node_id};
}

// Claims the lease for one upload at a time. The receiving flag also shields it from expiry, so a
// claim must be followed by EndReceive, Complete or Fail, or the chunk could stay tied to this
// lease.
Result<ReceiveStart> Scheduler::BeginReceive(const std::string& task_id) {
  std::lock_guard lock(mu_);
  auto it = leases_.find(task_id);
  if (it == leases_.end()) return calvane::Fail(NamedTaskError(kErrStaleTaskLease, task_id));
  auto& l = it->second;
  if (l.finished || chunks_[static_cast<size_t>(l.task.chunk_index)].state == ChunkState::kChunkDone) {
    return ReceiveStart{l.task, true};
  }
  if (l.receiving) return calvane::Fail(NamedTaskError(kErrTaskUploadActive, task_id));
  l.receiving = true;
  return ReceiveStart{l.task, false};
}

// Releases the claim of an upload that did not complete. The lease itself stays live and may be
// claimed again until it expires or fails; after Complete this call changes nothing.
void Scheduler::EndReceive(const std::string& task_id) {
  std::lock_guard lock(mu_);
  auto it = leases_.find(task_id);
  if (it == leases_.end() || it->second.finished) return;
  it->second.receiving = false;
  // The upload was a sign of life: its silence starts now.
  if (it->second.idle_limit > Duration::zero()) lane_seen_[it->second.lane_key] = clock_->Now();
}

// The expiry time is not checked: a late upload still counts as long as no sweep has dropped its
// lease. A repeated call returns an empty Completion, so bytes and tasks are not counted twice.
Result<Completion> Scheduler::Complete(const std::string& task_id, Instant now_in) {
  std::lock_guard lock(mu_);
  const Instant now = NowOr(now_in);
  auto it = leases_.find(task_id);
  if (it == leases_.end()) return calvane::Fail(NamedTaskError(kErrStaleTaskLease, task_id));
  auto& l = it->second;
  if (l.finished) return Completion{};
  auto& chunk = chunks_[static_cast<size_t>(l.task.chunk_index)];
  l.finished = true;
  l.receiving = false;
  // Leaves the live set but keeps its record in leases_, which is how a repeated Complete is told
  // from a stale one.
  live_leases_.erase(task_id);
  if (chunk.state == ChunkState::kChunkDone) {
    // The chunk was completed by another path (restore); this lease no
    // longer counts as in flight on its chunk.
    std::erase(chunk.active_leases, task_id);
    if (auto* gw = StatsLocked(l.task.gateway_id); gw && gw->in_flight > 0) --gw->in_flight;
    return Completion{};
  }
  if (auto* gw = StatsLocked(l.task.gateway_id)) {
    if (gw->in_flight > 0) --gw->in_flight;
    gw->completed_bytes += chunk.length;
    ++gw->completed_tasks;
    const auto elapsed = now - l.started_at;
    // Speed is measured from the granting of the lease, so waiting before the transfer counts too:
    // 8,000,000 bytes finished 4 s after the lease give a sample of 2,000,000 bytes/s. Without
    // positive elapsed time there is no sample, which avoids a division by zero.
    if (elapsed > Instant::duration::zero()) {
      const double seconds = std::chrono::duration<double>(elapsed).count();
      gw->global_ewma = egress::FoldEWMA(gw->global_ewma, static_cast<double>(chunk.length) / seconds);
    }
  }
  Completion out;
  out.bytes = chunk.length;
  // A copy, because DropLeaseLocked erases from chunk.active_leases. The first lease to complete
  // wins the race, and the dropped IDs are returned so the caller can act on the losers.
  const auto others = chunk.active_leases;
  for (const auto& other : others) {
    if (other == task_id) continue;
    DropLeaseLocked(other);
    out.superseded.push_back(other);
  }
  chunk.active_leases.clear();
  chunk.state = ChunkState::kChunkDone;
  chunk.source = l.task.gateway_id;
  chunk.source_lane = l.lane_key;
  chunk.source_node = l.node_id;
  chunk.barred_lanes.clear();
  ++done_chunks_;
  done_bytes_ += chunk.length;
  return out;
}

// Counts the failure against the gateway, which a lease that merely expires does not. The chunk
// returns to pending only if no second lease is still working on it.
Result<void> Scheduler::Fail(const std::string& task_id) {
  std::lock_guard lock(mu_);
  auto it = leases_.find(task_id);
  if (it == leases_.end() || it->second.finished) return Ok();
  if (auto* gw = StatsLocked(it->second.task.gateway_id)) ++gw->failed_tasks;
  const int index = it->second.task.chunk_index;
  DropLeaseLocked(task_id);
  auto& chunk = chunks_[static_cast<size_t>(index)];
  if (chunk.state == ChunkState::kChunkLeased && chunk.active_leases.empty()) MarkPendingLocked(chunk);
  return Ok();
}

void Scheduler::Touch(const std::string& lane_key, Instant now) {
  std::lock_guard lock(mu_);
  lane_seen_[lane_key] = NowOr(now);
}

// Without an entry, silence is measured from the lease's own start. An idle-limited lease older
// than its limit is therefore taken back at the next sweep, unless its upload is running.
void Scheduler::ForgetLanes(const std::vector<std::string>& lane_keys) {
  std::lock_guard lock(mu_);
  for (const auto& key : lane_keys) lane_seen_.erase(key);
}

bool Scheduler::NodeRefused(const std::string& node_id) {
  std::lock_guard lock(mu_);
  return refused_nodes_.contains(node_id);
}

// Feeds the same average that Complete updates; a speed of zero or below is no measurement and is
// ignored.
void Scheduler::ObserveGatewaySpeed(const std::string& gateway_id, double speed) {
  std::lock_guard lock(mu_);
  if (speed <= 0) return;
  if (auto* gw = StatsLocked(gateway_id)) gw->global_ewma = egress::FoldEWMA(gw->global_ewma, speed);
}

// Indices are applied one by one, so an out-of-range index returns an error with the earlier ones
// already marked done. Duplicates and chunks that are leased or done are skipped, which keeps the
// counters right.
Result<void> Scheduler::Restore(const std::vector<int>& indices) {
  std::lock_guard lock(mu_);
  const int count = static_cast<int>(chunks_.size());
  for (int index : indices) {
    if (index < 0 || index >= count) {
      return calvane::Fail(fmt::format("completed chunk index {} out of range [0,{})", index, count));
    }
    auto& chunk = chunks_[static_cast<size_t>(index)];
    if (chunk.state != ChunkState::kChunkPending) continue;
    chunk.state = ChunkState::kChunkDone;
    // With no source on record, a later reset of this chunk blames nobody.
    chunk.source.clear();
    chunk.source_lane.clear();
    chunk.source_node.clear();
    --pending_count_;
    ++done_chunks_;
    done_bytes_ += chunk.length;
  }
  return Ok();
}

std::vector<int> Scheduler::CompletedChunks() {
  std::lock_guard lock(mu_);
  std::vector<int> out;
  for (const auto& c : chunks_) {
    if (c.state == ChunkState::kChunkDone) out.push_back(c.index);
  }
  return out;
}

// Works on whole chunks, clamped to the archive. With chunk size 4 and a total of 10, offset 3 and
// size 2 cover bytes 3 and 4, so chunks 0 and 1 are both reset. A range that is empty or lies
// outside the archive resets nothing.
int Scheduler::ResetRangeLocked(int64_t offset, int64_t size, std::set<Delivery>& deliveries) {
  if (size < 1 || offset >= total_ || offset + size <= 0) return 0;
  const int64_t first = std::max<int64_t>(offset, 0) / chunk_size_;
  const int64_t last = std::min(offset + size - 1, total_ - 1) / chunk_size_;
  int reset = 0;
  for (int64_t i = first; i <= last; ++i) {
    auto& chunk = chunks_[static_cast<size_t>(i)];
    // Leases go even while an upload is running: its Complete then finds no lease and cannot mark
    // the reset chunk done.
    const auto live = chunk.active_leases;
    for (const auto& id : live) DropLeaseLocked(id);
    chunk.active_leases.clear();
    switch (chunk.state) {
      case ChunkState::kChunkLeased:
        MarkPendingLocked(chunk);
        ++reset;
        break;
      case ChunkState::kChunkDone:
        if (!chunk.source.empty()) deliveries.insert(Delivery{chunk.source, chunk.source_lane, chunk.source_node});
        --done_chunks_;
        done_bytes_ -= chunk.length;
        chunk.source.clear();
        chunk.source_lane.clear();
        chunk.source_node.clear();
        MarkPendingLocked(chunk);
        ++reset;
        break;
      // Already pending, so not counted again. A chunk shared by two damaged layers is counted,
      // and its supplier reported, for the first of them only.
      case ChunkState::kChunkPending:
        break;
    }
  }
  return reset;
}

// Uses the same chunk arithmetic as ResetRangeLocked, so the bar covers every chunk of the layer,
// including those the lane did not deliver. It holds for each chunk until Complete clears it.
void Scheduler::BarRangeLocked(int64_t offset, int64_t size, const std::set<std::string>& lanes) {
  if (size < 1 || offset >= total_ || offset + size <= 0) return;
  const int64_t first = std::max<int64_t>(offset, 0) / chunk_size_;
  const int64_t last = std::min(offset + size - 1, total_ - 1) / chunk_size_;
  for (int64_t i = first; i <= last; ++i) chunks_[static_cast<size_t>(i)].barred_lanes.insert(lanes.begin(), lanes.end());
}

// Works in three steps: reset the layers and collect who delivered them, refuse nodes with too
// many corrupt layers, then blame gateways.
int Scheduler::ResetLayers(const std::vector<LayerInfo>& layers, const std::set<std::string>& configured_gateways,
                           Instant now_in) {
  std::lock_guard lock(mu_);
  const Instant now = NowOr(now_in);
  // Only what the pull's own lanes delivered can blame an upstream: a node
  // cannot make the pull give up a source by lying about it.
  std::set<std::string> suspects;
  std::set<std::string> nodes;
  int reset = 0;
  for (const auto& layer : layers) {
    std::set<Delivery> deliveries;
    reset += ResetRangeLocked(layer.tar_data_offset, layer.size, deliveries);
    std::set<std::string> lanes;
    std::set<std::string> layer_nodes;
    for (const auto& d : deliveries) {
      if (d.node.empty()) {
        suspects.insert(d.gateway);
        continue;
      }
      lanes.insert(d.lane);
      layer_nodes.insert(d.node);
      // That lane is not given this upstream again.
      health_->Failure(d.lane, d.gateway, egress::kFailureProtocol, "layer checksum mismatch", now);
    }
    if (!lanes.empty()) BarRangeLocked(layer.tar_data_offset, layer.size, lanes);
    // A set feeds this count, so a node is charged once per layer however many of its chunks were
    // in it. The counts carry over between calls.
    for (const auto& n : layer_nodes) ++corrupt_layers_by_node_[n];
    nodes.insert(layer_nodes.begin(), layer_nodes.end());
  }
  // A node none of whose chunks is still standing delivered nothing that
  // checked out; once that covers enough layers it is not trusted again.
  if (!nodes.empty()) {
    // Must follow the reset of all layers; earlier, chunks of a damaged layer still to be handled
    // would speak for their node.
    std::set<std::string> vouched;
    for (const auto& c : chunks_) {
      if (c.state == ChunkState::kChunkDone && !c.source_node.empty()) vouched.insert(c.source_node);
    }
    for (const auto& n : nodes) {
      if (!vouched.contains(n) && corrupt_layers_by_node_[n] >= kCorruptLayersBeforeRefusal) refused_nodes_.insert(n);
    }
  }
  if (suspects.empty()) return reset;

  // Blame the suppliers only when someone else could serve the layer: an
  // enabled gateway that supplied none of it, or a configured gateway among
  // the suspects (then only the other suspects are blamed).
  bool stopped_early = false;
  bool configured_suspect = false;
  for (const auto& id : gateway_order_) {
    if (health_->UpstreamDisabled(id)) continue;
    if (!suspects.contains(id)) {
      stopped_early = true;
      break;
    }
    if (configured_gateways.contains(id)) configured_suspect = true;
  }
  // Say A and B supplied the layers, both are enabled and B is configured. If no other gateway is
  // enabled, A alone is blamed; if an enabled C supplied nothing, both are. If neither A nor B is
  // configured and there is no C, nobody is blamed, which keeps the last sources in use.
  for (const auto& id : gateway_order_) {
    if (!suspects.contains(id)) continue;
    const bool blamed = stopped_early || (configured_suspect && !configured_gateways.contains(id));
    if (blamed) {
      health_->Failure(kVerifyLaneKey, id, egress::kFailureUpstreamFatal, "layer checksum mismatch", now);
    }
  }
  return reset;
}

bool Scheduler::Done() {
  std::lock_guard lock(mu_);
  return done_chunks_ == static_cast<int>(chunks_.size());
}

// One lock covers all four numbers, so bytes and chunk counts belong to the same moment.
ProgressCounts Scheduler::Progress() {
  std::lock_guard lock(mu_);
  return ProgressCounts{done_bytes_, total_, done_chunks_, static_cast<int>(chunks_.size())};
}

std::vector<GatewayMetrics> Scheduler::GatewaySnapshots() {
  std::lock_guard lock(mu_);
  std::vector<GatewayMetrics> out;
  out.reserve(gateway_order_.size());
  // Follows the order given at construction, because gateways_ is an unordered map and would list
  // them arbitrarily.
  for (const auto& id : gateway_order_) {
    const auto& g = gateways_.at(id);
    out.push_back(GatewayMetrics{g.id, g.priority, g.in_flight, g.global_ewma, g.completed_bytes, g.completed_tasks,
                                 g.failed_tasks});
  }
  return out;
}

bool Scheduler::AllDisabled() {
  std::lock_guard lock(mu_);
  for (const auto& id : gateway_order_) {
    if (!health_->UpstreamDisabled(id)) return false;
  }
  return true;
}

}  // namespace calvane::multipull
