#include "multipull/engine/scheduler.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/json_field.h"
#include "base/random.h"

namespace calvane::multipull {

const Error kErrNoTaskAvailable = Error::Sentinel("no task available");
const Error kErrStaleTaskLease = Error::Sentinel("stale task lease");
const Error kErrTaskUploadActive = Error::Sentinel("task upload already active");

namespace {

constexpr size_t kLeaseEpochBytes = 8;

// "%w %q": the sentinel's text, a blank, the quoted task ID.
Error NamedTaskError(const Error& sentinel, const std::string& task_id) {
  return Error::WrapMessage(sentinel.message() + " " + Quote(task_id), sentinel);
}

}  // namespace

Json TaskToJson(const Task& t) {
  Json j = Json::object();
  j["id"] = t.ID;
  j["chunk_index"] = t.ChunkIndex;
  j["offset"] = t.Offset;
  j["length"] = t.Length;
  j["gateway_id"] = t.GatewayID;
  if (t.IsBackup) j["is_backup"] = true;
  return j;
}

Result<Task> TaskFromJson(const Json& j) {
  if (!j.is_object()) return calvane::Fail("task: not a JSON object");
  Task t;
  JsonFields f(j, "");
  for (auto r : {f.Optional("id", t.ID), f.Optional("chunk_index", t.ChunkIndex), f.Optional("offset", t.Offset),
                 f.Optional("length", t.Length), f.Optional("gateway_id", t.GatewayID),
                 f.Optional("is_backup", t.IsBackup)}) {
    if (!r) return calvane::Fail(Error::Wrap("task", r.error()));
  }
  return t;
}

Result<SchedulerPtr> NewScheduler(SchedulerOptions opts) {
  const int64_t total = opts.Total;
  const double speed_band_ratio = opts.SpeedBandRatio;
  const double slow_cap_ratio = opts.SlowCapRatio;
  SchedulerHooks& hooks = opts.Hooks;
  if (total <= 0) return calvane::Fail(fmt::format("total size must be positive, got {}", total));
  if (opts.GatewayIDs.empty()) return calvane::Fail("scheduler requires at least one gateway");
  SchedulerPtr s(new Scheduler());
  for (const auto& id : opts.GatewayIDs) {
    if (id.empty()) return calvane::Fail("gateway ID is empty");
    if (s->gateways.contains(id)) return calvane::Fail(fmt::format("duplicate gateway ID {}", Quote(id)));
    GatewayStats st;
    st.id = id;
    if (auto it = opts.Priorities.find(id); it != opts.Priorities.end()) st.priority = it->second;
    s->gateways.emplace(id, std::move(st));
    s->gatewayOrder.push_back(id);
  }
  auto epoch = hooks.epoch ? hooks.epoch() : RandomID(kLeaseEpochBytes);
  if (!epoch) return calvane::Fail(Error::Wrap("generate lease epoch", epoch.error()));
  s->leaseEpoch = *epoch;

  s->total = total;
  s->chunkSize = opts.ChunkSize > 0 ? opts.ChunkSize : kDefaultChunkSizeBytes;
  const int64_t count = (total + s->chunkSize - 1) / s->chunkSize;
  // Chunk indices are ints on the wire and in the resume file.
  if (count > std::numeric_limits<int>::max()) {
    return calvane::Fail(fmt::format("chunk count {} for total {} and chunk size {} exceeds {}", count, total,
                                     s->chunkSize, std::numeric_limits<int>::max()));
  }
  s->chunks.resize(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    auto& c = s->chunks[static_cast<size_t>(i)];
    c.index = static_cast<int>(i);
    c.offset = i * s->chunkSize;
    c.length = std::min(s->chunkSize, total - c.offset);
  }
  s->pendingCount = static_cast<int>(count);

  s->leaseTime = opts.LeaseTime > Duration::zero() ? opts.LeaseTime : kDefaultLeaseTime;
  s->exploreInterval = opts.ExploreInterval > Duration::zero() ? opts.ExploreInterval : kDefaultExploreInterval;
  s->speedBandRatio =
      (speed_band_ratio <= 0 || speed_band_ratio > 1) ? kDefaultSpeedBandRatio : speed_band_ratio;
  s->slowCapRatio = (slow_cap_ratio <= 0 || slow_cap_ratio >= 1) ? kDefaultSlowCapRatio : slow_cap_ratio;
  s->health = std::make_shared<egress::HealthTable>();
  s->clock = hooks.clock ? std::move(hooks.clock) : [] { return Now(); };
  return s;
}

Time Scheduler::NowOr(Time t) const { return IsZeroTime(t) ? clock() : t; }

GatewayStats* Scheduler::StatsLocked(const std::string& id) {
  auto it = gateways.find(id);
  return it == gateways.end() ? nullptr : &it->second;
}

void Scheduler::MarkPendingLocked(ChunkRecord& chunk) {
  chunk.state = ChunkState::kChunkPending;
  ++pendingCount;
  pendingHint = std::min(pendingHint, chunk.index);
}

void Scheduler::DropLeaseLocked(const std::string& task_id) {
  auto it = leases.find(task_id);
  if (it == leases.end()) return;
  if (auto* gw = StatsLocked(it->second.task.GatewayID); gw && gw->inFlight > 0) --gw->inFlight;
  auto& active = chunks[static_cast<size_t>(it->second.task.ChunkIndex)].activeLeases;
  std::erase(active, task_id);
  liveLeases.erase(task_id);
  leases.erase(it);
}

void Scheduler::RequeueExpiredLocked(Time now) {
  std::vector<std::string> expired;
  for (const auto& id : liveLeases) {
    const auto& l = leases.at(id);
    if (!l.receiving && l.expiresAt <= now) expired.push_back(id);
  }
  for (const auto& id : expired) {
    const int index = leases.at(id).task.ChunkIndex;
    DropLeaseLocked(id);
    auto& chunk = chunks[static_cast<size_t>(index)];
    if (chunk.state == ChunkState::kChunkLeased && chunk.activeLeases.empty()) MarkPendingLocked(chunk);
  }
}

Task Scheduler::CreateLeaseLocked(ChunkRecord& chunk, const std::string& lane_key, const std::string& gateway_id,
                                  bool backup, double speed, Time now) {
  ++leaseSeq;
  multipull::Task task;
  task.ID = fmt::format("task:{}:{}:{}", leaseEpoch, chunk.index, leaseSeq);
  task.ChunkIndex = chunk.index;
  task.Offset = chunk.offset;
  task.Length = chunk.length;
  task.GatewayID = gateway_id;
  task.IsBackup = backup;

  Duration d = leaseTime > Duration::zero() ? leaseTime : kDefaultLeaseTime;
  if (speed <= 0) {
    d = std::max(d, kLeaseFloorUnknownSpeed);
  } else {
    // Truncated to whole nanoseconds before the slack is added.
    const double ns = kLeaseSpeedFactor * static_cast<double>(chunk.length) / speed * 1e9;
    d = std::max(d, Duration(static_cast<int64_t>(ns)) + kLeaseSpeedSlack);
  }

  LeaseRecord rec;
  rec.task = task;
  rec.laneKey = lane_key;
  rec.startedAt = now;
  rec.expiresAt = now + std::chrono::duration_cast<Time::duration>(d);
  rec.estSpeed = speed;
  leases[task.ID] = std::move(rec);
  liveLeases.insert(task.ID);
  chunk.activeLeases.push_back(task.ID);
  if (auto* gw = StatsLocked(gateway_id)) {
    ++gw->inFlight;
    gw->lastAssignedAt = now;
  }
  return task;
}

Result<Task> Scheduler::Lease(const LeaseRequest& req) {
  std::lock_guard lock(mu);
  const Time now = NowOr(req.Now);
  RequeueExpiredLocked(now);
  if (doneChunks == static_cast<int>(chunks.size())) return calvane::Fail(kErrNoTaskAvailable);
  if (pendingCount <= 0) return LeaseTailBackupLocked(req, now);

  auto sel = SelectGatewayLocked(pendingCount, nullptr, req.LaneKey, req.ReadyGateways, req.GatewaySpeeds, now);
  if (!sel.found) return calvane::Fail(kErrNoTaskAvailable);

  for (size_t i = static_cast<size_t>(pendingHint); i < chunks.size(); ++i) {
    auto& chunk = chunks[i];
    if (chunk.state != ChunkState::kChunkPending) continue;
    pendingHint = static_cast<int>(i);
    auto task = CreateLeaseLocked(chunk, req.LaneKey, sel.gatewayID, false, sel.effSpeed, now);
    chunk.state = ChunkState::kChunkLeased;
    --pendingCount;
    return task;
  }
  pendingHint = static_cast<int>(chunks.size());
  return LeaseTailBackupLocked(req, now);
}

Result<TaskLookup> Scheduler::Task(const std::string& task_id) {
  std::lock_guard lock(mu);
  auto it = leases.find(task_id);
  if (it == leases.end()) return calvane::Fail(NamedTaskError(kErrStaleTaskLease, task_id));
  return TaskLookup{it->second.task, it->second.finished, it->second.laneKey};
}

Result<ReceiveStart> Scheduler::BeginReceive(const std::string& task_id) {
  std::lock_guard lock(mu);
  auto it = leases.find(task_id);
  if (it == leases.end()) return calvane::Fail(NamedTaskError(kErrStaleTaskLease, task_id));
  auto& l = it->second;
  if (l.finished || chunks[static_cast<size_t>(l.task.ChunkIndex)].state == ChunkState::kChunkDone) {
    return ReceiveStart{l.task, true};
  }
  if (l.receiving) return calvane::Fail(NamedTaskError(kErrTaskUploadActive, task_id));
  l.receiving = true;
  return ReceiveStart{l.task, false};
}

void Scheduler::EndReceive(const std::string& task_id) {
  std::lock_guard lock(mu);
  auto it = leases.find(task_id);
  if (it != leases.end() && !it->second.finished) it->second.receiving = false;
}

Result<Completion> Scheduler::Complete(const std::string& task_id, Time now_in) {
  std::lock_guard lock(mu);
  const Time now = NowOr(now_in);
  auto it = leases.find(task_id);
  if (it == leases.end()) return calvane::Fail(NamedTaskError(kErrStaleTaskLease, task_id));
  auto& l = it->second;
  if (l.finished) return Completion{};
  auto& chunk = chunks[static_cast<size_t>(l.task.ChunkIndex)];
  l.finished = true;
  l.receiving = false;
  liveLeases.erase(task_id);
  if (chunk.state == ChunkState::kChunkDone) {
    // The chunk was completed by another path (restore); this lease no
    // longer counts as in flight on its chunk.
    std::erase(chunk.activeLeases, task_id);
    if (auto* gw = StatsLocked(l.task.GatewayID); gw && gw->inFlight > 0) --gw->inFlight;
    return Completion{};
  }
  if (auto* gw = StatsLocked(l.task.GatewayID)) {
    if (gw->inFlight > 0) --gw->inFlight;
    gw->completedBytes += chunk.length;
    ++gw->completedTasks;
    const auto elapsed = now - l.startedAt;
    if (elapsed > Time::duration::zero()) {
      const double seconds = std::chrono::duration<double>(elapsed).count();
      gw->globalEWMA = egress::FoldEWMA(gw->globalEWMA, static_cast<double>(chunk.length) / seconds);
    }
  }
  Completion out;
  out.bytes = chunk.length;
  const auto others = chunk.activeLeases;
  for (const auto& other : others) {
    if (other == task_id) continue;
    DropLeaseLocked(other);
    out.superseded.push_back(other);
  }
  chunk.activeLeases.clear();
  chunk.state = ChunkState::kChunkDone;
  chunk.source = l.task.GatewayID;
  ++doneChunks;
  doneBytes += chunk.length;
  return out;
}

Result<void> Scheduler::Fail(const std::string& task_id) {
  std::lock_guard lock(mu);
  auto it = leases.find(task_id);
  if (it == leases.end() || it->second.finished) return Ok();
  if (auto* gw = StatsLocked(it->second.task.GatewayID)) ++gw->failedTasks;
  const int index = it->second.task.ChunkIndex;
  DropLeaseLocked(task_id);
  auto& chunk = chunks[static_cast<size_t>(index)];
  if (chunk.state == ChunkState::kChunkLeased && chunk.activeLeases.empty()) MarkPendingLocked(chunk);
  return Ok();
}

void Scheduler::ObserveGatewaySpeed(const std::string& gateway_id, double speed) {
  std::lock_guard lock(mu);
  if (speed <= 0) return;
  if (auto* gw = StatsLocked(gateway_id)) gw->globalEWMA = egress::FoldEWMA(gw->globalEWMA, speed);
}

Result<void> Scheduler::Restore(const std::vector<int>& indices) {
  std::lock_guard lock(mu);
  const int count = static_cast<int>(chunks.size());
  for (int index : indices) {
    if (index < 0 || index >= count) {
      return calvane::Fail(fmt::format("completed chunk index {} out of range [0,{})", index, count));
    }
    auto& chunk = chunks[static_cast<size_t>(index)];
    if (chunk.state != ChunkState::kChunkPending) continue;
    chunk.state = ChunkState::kChunkDone;
    chunk.source.clear();
    --pendingCount;
    ++doneChunks;
    doneBytes += chunk.length;
  }
  return Ok();
}

std::vector<int> Scheduler::CompletedChunks() {
  std::lock_guard lock(mu);
  std::vector<int> out;
  for (const auto& c : chunks) {
    if (c.state == ChunkState::kChunkDone) out.push_back(c.index);
  }
  return out;
}

int Scheduler::ResetRangeLocked(int64_t offset, int64_t size, std::set<std::string>& suspects) {
  if (size < 1 || offset >= total || offset + size <= 0) return 0;
  const int64_t first = std::max<int64_t>(offset, 0) / chunkSize;
  const int64_t last = std::min(offset + size - 1, total - 1) / chunkSize;
  int reset = 0;
  for (int64_t i = first; i <= last; ++i) {
    auto& chunk = chunks[static_cast<size_t>(i)];
    const auto live = chunk.activeLeases;
    for (const auto& id : live) DropLeaseLocked(id);
    chunk.activeLeases.clear();
    switch (chunk.state) {
      case ChunkState::kChunkLeased:
        MarkPendingLocked(chunk);
        ++reset;
        break;
      case ChunkState::kChunkDone:
        if (!chunk.source.empty()) suspects.insert(chunk.source);
        --doneChunks;
        doneBytes -= chunk.length;
        chunk.source.clear();
        MarkPendingLocked(chunk);
        ++reset;
        break;
      case ChunkState::kChunkPending:
        break;
    }
  }
  return reset;
}

int Scheduler::ResetLayers(const std::vector<LayerInfo>& layers, const std::set<std::string>& configured_gateways,
                           Time now_in) {
  std::lock_guard lock(mu);
  const Time now = NowOr(now_in);
  std::set<std::string> suspects;
  int reset = 0;
  for (const auto& layer : layers) reset += ResetRangeLocked(layer.TarDataOffset, layer.Size, suspects);
  if (suspects.empty()) return reset;

  // Blame the suppliers only when someone else could serve the layer: an
  // enabled gateway that supplied none of it, or a configured gateway among
  // the suspects (then only the other suspects are blamed).
  bool stoppedEarly = false;
  bool configuredSuspect = false;
  for (const auto& id : gatewayOrder) {
    if (health->UpstreamDisabled(id)) continue;
    if (!suspects.contains(id)) {
      stoppedEarly = true;
      break;
    }
    if (configured_gateways.contains(id)) configuredSuspect = true;
  }
  for (const auto& id : gatewayOrder) {
    if (!suspects.contains(id)) continue;
    const bool blamed = stoppedEarly || (configuredSuspect && !configured_gateways.contains(id));
    if (blamed) {
      health->Failure(kVerifyLaneKey, id, egress::kFailureUpstreamFatal, "layer checksum mismatch", now);
    }
  }
  return reset;
}

bool Scheduler::Done() {
  std::lock_guard lock(mu);
  return doneChunks == static_cast<int>(chunks.size());
}

ProgressCounts Scheduler::Progress() {
  std::lock_guard lock(mu);
  return ProgressCounts{doneBytes, total, doneChunks, static_cast<int>(chunks.size())};
}

std::vector<GatewayMetrics> Scheduler::GatewaySnapshots() {
  std::lock_guard lock(mu);
  std::vector<GatewayMetrics> out;
  out.reserve(gatewayOrder.size());
  for (const auto& id : gatewayOrder) {
    const auto& g = gateways.at(id);
    out.push_back(GatewayMetrics{g.id, g.priority, g.inFlight, g.globalEWMA, g.completedBytes, g.completedTasks,
                                 g.failedTasks});
  }
  return out;
}

bool Scheduler::AllDisabled() {
  std::lock_guard lock(mu);
  for (const auto& id : gatewayOrder) {
    if (!health->UpstreamDisabled(id)) return false;
  }
  return true;
}

}  // namespace calvane::multipull
