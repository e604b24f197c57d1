#include "multipull/assist/session_server.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/clock.h"
#include "base/text.h"
#include "http/url.h"

namespace calvane::multipull {

namespace {

constexpr std::string_view kFailSuffix = "/fail";

void AnswerEmpty(http::ServerResponse& resp, int status) {
  resp.status = status;
  resp.body.clear();
}

}  // namespace

// ---- upload slots ----

bool UploadSlots::Acquire(const Ctx& ctx, Duration tick, const std::function<void()>& on_tick) {
  // The callback takes mu_ so a cancel cannot slip between the waiter's
  // check of ctx and its wait.
  CancelRegistration wake(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto ready = [&] { return free_ > 0 || ctx->Done(); };
  if (on_tick && tick > Duration::zero()) {
    while (!cv_.wait_for(lock, tick, ready)) {
      lock.unlock();
      on_tick();
      lock.lock();
    }
  } else {
    cv_.wait(lock, ready);
  }
  if (free_ == 0 || ctx->Done()) return false;
  --free_;
  return true;
}

void UploadSlots::Release() {
  std::lock_guard lock(mu_);
  ++free_;
  cv_.notify_one();
}

// ---- construction ----

Result<SessionServerPtr> NewSessionServer(std::string session_id, ArchiveSummary plan,
                                          std::vector<UpstreamDescriptor> descriptors, SchedulerPtr scheduler,
                                          ReceiverPtr receiver, std::shared_ptr<LaneTracker> tracker,
                                          int upload_limit) {
  if (session_id.empty() || session_id.find('/') != std::string::npos) {
    return Fail("invalid assist session ID");
  }
  SessionServerPtr s(new SessionServer(upload_limit > 0 ? upload_limit : kDefaultUploadSlots));
  s->prefix_ = "/session/" + session_id;
  s->session_id_ = std::move(session_id);
  s->plan_ = std::move(plan);
  s->upstreams_ = std::move(descriptors);
  s->scheduler_ = std::move(scheduler);
  s->receiver_ = std::move(receiver);
  s->tracker_ = std::move(tracker);
  return s;
}

http::Handler SessionServer::Handler() {
  return [self = shared_from_this()](http::ServerRequest& req, http::ServerResponse& resp) {
    self->ServeHttp(req, resp);
  };
}

void SessionServer::Mount(http::Router& router) { router.HandlePrefix("", prefix_ + "/", Handler()); }

bool SessionServer::HasJoinedLanes() {
  std::lock_guard lock(mu_);
  return ever_joined_;
}

int SessionServer::NodeCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(nodes_.size());
}

int SessionServer::LaneCount() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, node] : nodes_) n += node.lanes.size();
  return static_cast<int>(n);
}

bool SessionServer::advertised(const std::string& upstream_id) const { return descriptor(upstream_id) != nullptr; }

const UpstreamDescriptor* SessionServer::descriptor(const std::string& upstream_id) const {
  auto it = std::find_if(upstreams_.begin(), upstreams_.end(),
                         [&](const UpstreamDescriptor& d) { return d.id == upstream_id; });
  return it == upstreams_.end() ? nullptr : &*it;
}

std::optional<SessionServer::SeenLane> SessionServer::Seen(const std::string& node_id, const std::string& lane_id) {
  std::lock_guard lock(mu_);
  auto node = nodes_.find(node_id);
  if (node == nodes_.end()) return std::nullopt;
  auto lane = node->second.lanes.find(lane_id);
  if (lane == node->second.lanes.end()) return std::nullopt;
  node->second.last_seen = scheduler_->clock().Now();
  return SeenLane{lane->second, node->second.disabled};
}

std::vector<std::string> SessionServer::ForgetSilentLocked(Instant now) {
  std::vector<std::string> keys;
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    const JoinedNode& node = it->second;
    if (node.uploads > 0 || now - node.last_seen < kAssistLaneSilence) {
      ++it;
      continue;
    }
    for (const auto& [id, lane] : node.lanes) keys.push_back(lane.Key());
    if (tracker_) tracker_->ForgetNode(it->first);
    it = nodes_.erase(it);
  }
  return keys;
}

void SessionServer::UploadStarted(const std::string& node_id, int delta) {
  if (node_id.empty()) return;
  std::lock_guard lock(mu_);
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return;
  // A node forgotten and joined again meanwhile never counts below zero.
  it->second.uploads = std::max(0, it->second.uploads + delta);
  it->second.last_seen = scheduler_->clock().Now();
}

// ---- routing ----

void SessionServer::ServeHttp(http::ServerRequest& req, http::ServerResponse& resp) {
  const std::string& path = req.path();
  const std::string& method = req.method();
  if (path.size() > prefix_.size() && path.starts_with(prefix_) && path[prefix_.size()] == '/') {
    const std::string_view rest = std::string_view(path).substr(prefix_.size());
    if (method == "POST") {
      if (rest == "/join") return HandleJoin(req, resp);
      if (rest == "/lease") return HandleLease(req, resp);
      if (rest == "/lane-status") return HandleLaneStatus(req, resp);
    }
    constexpr std::string_view kTasks = "/tasks/";
    if (rest.starts_with(kTasks)) {
      const std::string_view id = rest.substr(kTasks.size());
      if (method == "PUT" && id.find('/') == std::string_view::npos) return HandleUpload(req, resp, std::string(id));
      if (method == "POST" && id.size() >= kFailSuffix.size() && id.ends_with(kFailSuffix)) {
        return HandleFail(req, resp, std::string(id.substr(0, id.size() - kFailSuffix.size())));
      }
    }
  }
  http::NotFound(resp);
}

// ---- join ----

void SessionServer::HandleJoin(http::ServerRequest& req, http::ServerResponse& resp) {
  if (finished_.load()) return AnswerEmpty(resp, 410);
  JoinRequest in;
  if (auto r = DecodeProtocolJSON(req.body(), in); !r) return http::WriteError(resp, 400, r.error().message());
  if (in.version != kAssistProtocolVersion || TrimSpace(in.node_id).empty() || in.lanes.empty()) {
    return http::WriteError(resp, 400, "invalid protocol version, node_id, or lanes");
  }
  std::vector<std::string> forgotten;
  {
    std::lock_guard lock(mu_);
    const Instant now = scheduler_->clock().Now();
    auto node = nodes_.find(in.node_id);
    if (node == nodes_.end()) {
      if (nodes_.size() >= static_cast<size_t>(kAssistMaxNodes)) forgotten = ForgetSilentLocked(now);
      if (nodes_.size() >= static_cast<size_t>(kAssistMaxNodes)) {
        return http::WriteError(resp, 429, fmt::format("too many assist nodes (at most {})", kAssistMaxNodes));
      }
    }
    std::set<std::string> ids;
    if (node != nodes_.end()) {
      for (const auto& [id, lane] : node->second.lanes) ids.insert(id);
    }
    for (const auto& d : in.lanes) ids.insert(d.id);
    if (ids.size() > static_cast<size_t>(kAssistMaxLanesPerNode)) {
      return http::WriteError(resp, 429,
                              fmt::format("too many lanes for one node (at most {})", kAssistMaxLanesPerNode));
    }
    JoinedNode& joined = nodes_[in.node_id];
    joined.last_seen = now;
    for (const auto& d : in.lanes) {
      // Lanes before a blank one stay joined: each is usable on its own.
      if (TrimSpace(d.id).empty()) {
        if (joined.lanes.empty()) nodes_.erase(in.node_id);
        return http::WriteError(resp, 400, "lane ID is empty");
      }
      egress::Lane lane;
      lane.node_id = in.node_id;
      lane.id = d.id;
      lane.direct = d.direct;
      joined.lanes[lane.id] = lane;
      ever_joined_ = true;
      if (tracker_) tracker_->RegisterLane(lane);
    }
  }
  if (!forgotten.empty()) scheduler_->ForgetLanes(forgotten);
  JoinResponse out;
  out.version = kAssistProtocolVersion;
  out.image = plan_.image;
  out.platform = plan_.platform;
  out.etag = plan_.etag;
  out.total = plan_.total;
  out.chunk_size = scheduler_->ChunkSize();
  out.upstreams = upstreams_;
  WriteProtocolJSON(resp, 200, out);
}

// ---- lease ----

void SessionServer::HandleLease(http::ServerRequest& req, http::ServerResponse& resp) {
  struct Timed {
    LatencyRecord& record;
    Instant start = Now();
    ~Timed() { record.Add(Now() - start); }
  } timed{lease_latency_};
  if (finished_.load()) return AnswerEmpty(resp, 410);
  LeaseRequestBody in;
  if (auto r = DecodeProtocolJSON(req.body(), in); !r) return http::WriteError(resp, 400, r.error().message());
  auto seen = Seen(in.node_id, in.lane_id);
  if (!seen) return http::WriteError(resp, 404, "lane has not joined");

  const auto& health = scheduler_->Health();
  LeaseRequest lease;
  lease.lane_key = seen->lane.Key();
  lease.node_id = in.node_id;
  lease.idle_limit = kAssistLaneSilence;
  for (const auto& id : in.ready_gateways) {
    if (!advertised(id)) continue;
    // The node said it cannot use it; that says nothing about other nodes.
    if (seen->disabled.contains(id)) continue;
    if (health && health->UpstreamDisabled(id)) {
      // Tells the node to stop offering it, whatever the status below.
      resp.headers.Add(kDisabledHeader, id);
      continue;
    }
    // This lane sent wrong archive bytes from it before (see the upload).
    if (health && health->Status(lease.lane_key, id, scheduler_->clock().Now()).state == egress::HealthState::kDisabled)
      continue;
    lease.ready_gateways.push_back(id);
  }
  lease.gateway_speeds = std::move(in.gateway_speeds);
  lease.now = scheduler_->clock().Now();
  if (shifts_) {
    lease.serves = [shifts = shifts_.get()](int c) {
      return c >= 0 && static_cast<size_t>(c) < shifts->size() && (*shifts)[c] != kChunkOutsideImage;
    };
  }

  auto task = scheduler_->Lease(lease);
  if (!task) {
    if (task.error().Is(kErrNoTaskAvailable)) return AnswerEmpty(resp, finished_.load() ? 410 : 204);
    if (task.error().Is(kErrNodeRefused)) return http::WriteError(resp, 403, task.error().message());
    return http::WriteError(resp, 500, task.error().message());
  }
  if (shifts_) task->offset += (*shifts_)[task->chunk_index];
  WriteProtocolJSON(resp, 200, *task);
}

// ---- lane status ----

void SessionServer::HandleLaneStatus(http::ServerRequest& req, http::ServerResponse& resp) {
  LaneStatusRequest in;
  if (auto r = DecodeProtocolJSON(req.body(), in); !r) return http::WriteError(resp, 400, r.error().message());
  auto seen = Seen(in.node_id, in.lane_id);
  if (!seen) return http::WriteError(resp, 404, "lane has not joined");
  const egress::Lane* lane = &seen->lane;
  scheduler_->Touch(lane->Key(), scheduler_->clock().Now());

  const UpstreamDescriptor* d = descriptor(in.gateway_id);
  // A node's word disables the upstream for that node's lanes only: the
  // target gives up its own lanes on its own evidence alone.
  if (in.status.upstream_disabled && d && d->type == kUpstreamTypeDirect) {
    std::lock_guard lock(mu_);
    if (auto it = nodes_.find(in.node_id); it != nodes_.end()) it->second.disabled.insert(in.gateway_id);
  }
  if (in.status.state == egress::HealthState::kReady && in.status.ewma_speed > 0) {
    scheduler_->ObserveGatewaySpeed(in.gateway_id, in.status.ewma_speed);
  }
  if (tracker_) tracker_->UpdateStatus(*lane, in.gateway_id, in.status);
  AnswerEmpty(resp, 204);
}

// ---- upload ----

void SessionServer::HandleUpload(http::ServerRequest& req, http::ServerResponse& resp,
                                 const std::string& raw_task_id) {
  auto id = http::PathUnescape(raw_task_id);
  if (!id) return http::WriteError(resp, 400, "invalid task ID");
  auto lookup = scheduler_->Task(*id);
  if (!lookup) {
    return http::WriteError(resp, lookup.error().Is(kErrStaleTaskLease) ? 409 : 404, lookup.error().message());
  }
  const int64_t want = lookup->task.length;
  if (req.content_length() != want) {
    return http::WriteError(resp, 400, fmt::format("Content-Length {}, want {}", req.content_length(), want));
  }
  // An upload under way, or waiting for its slot, keeps its lane alive.
  const std::string lane_key = lookup->lane_key;
  const std::string node_id = lookup->node_id;
  UploadStarted(node_id, 1);
  struct NodeUpload {
    SessionServer& s;
    const std::string& node;
    ~NodeUpload() { s.UploadStarted(node, -1); }
  } node_upload{*this, node_id};
  scheduler_->Touch(lane_key, scheduler_->clock().Now());
  // A node that gives up while queued leaves nothing to answer. A node that
  // died there never calls the fail route: its chunk goes back now rather
  // than when its lane has been silent long enough.
  if (!uploads_.Acquire(req.ctx(), kUploadQueueTouchPeriod,
                        [&] { scheduler_->Touch(lane_key, scheduler_->clock().Now()); })) {
    (void)scheduler_->Fail(*id);
    return;
  }
  struct SlotGuard {
    UploadSlots& s;
    ~SlotGuard() { s.Release(); }
  } release{uploads_};
  scheduler_->Touch(lane_key, scheduler_->clock().Now());

  // The body goes from the connection into the part file through the
  // receiver's one buffer. Losing the race to another copy interrupts a read
  // that waits on a silent node.
  auto got = receiver_->Receive(req.ctx(), *id, req.body(), [&req] { req.InterruptBody(); });
  if (!got) {
    const Error& err = got.error();
    const bool mismatch = IsArchiveMismatch(err);
    // A node that went quiet mid-chunk may never call the fail route.
    if (mismatch || err.Is(http::kErrBodyReadTimeout)) {
      // Wrong bytes from that upstream on this lane: the lane is not given
      // that upstream again. Other lanes and the upstream itself are not
      // blamed for it.
      if (const auto& health = scheduler_->Health(); health && mismatch) {
        health->Failure(lookup->lane_key, lookup->task.gateway_id, egress::kFailureProtocol, err.message(),
                        scheduler_->clock().Now());
      }
      // The chunk goes back to pending at once.
      if (tracker_) tracker_->RecordError();
      (void)scheduler_->Fail(*id);
    } else if (!err.Is(kErrStaleTaskLease) && !err.Is(kErrTaskUploadActive) && !IsTargetError(err)) {
      // The body broke off (the node died, or its source failed). A live
      // node calls the fail route next and its worker never sends this task
      // again; a dead one never calls it, so the chunk goes back now.
      (void)scheduler_->Fail(*id);
    }
    int status = 400;
    if (err.Is(kErrStaleTaskLease)) {
      status = 409;
    } else if (IsTargetError(err)) {
      status = 500;
    }
    return http::WriteError(resp, status, err.message());
  }
  AnswerEmpty(resp, 204);
}

// ---- fail ----

void SessionServer::HandleFail(http::ServerRequest&, http::ServerResponse& resp, const std::string& raw_task_id) {
  auto id = http::PathUnescape(raw_task_id);
  if (!id) return http::WriteError(resp, 400, "invalid task ID");
  if (tracker_) tracker_->RecordError();
  // An unknown or finished lease is no error here.
  (void)scheduler_->Fail(*id);
  AnswerEmpty(resp, 204);
}

}  // namespace calvane::multipull
