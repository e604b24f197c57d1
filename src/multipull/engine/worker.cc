#include "multipull/engine/worker.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "multipull/engine/receiver.h"
#include "multipull/upstream/direct.h"

namespace calvane::multipull {

namespace {

struct ProbeResult {
  std::string id;
  Duration elapsed{};
  Error err;
};

// Probe tasks hand their results back through this queue. It never blocks a
// sender: a worker probes each upstream at most once at a time.
class ProbeQueue {
 public:
  void Push(ProbeResult r) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(r));
    }
    cv_.notify_all();
  }
  std::optional<ProbeResult> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    ProbeResult r = std::move(items_.front());
    items_.pop_front();
    return r;
  }
  // Waits for a result or the end of ctx (nullopt then).
  std::optional<ProbeResult> Pop(const Ctx& ctx) {
    CancelRegistration wake(ctx, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || ctx->Done(); });
    if (items_.empty()) return std::nullopt;
    ProbeResult r = std::move(items_.front());
    items_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ProbeResult> items_;
};

// A range body whose request runs under its own child context.
class RequestStream : public InterruptibleStream {
 public:
  RequestStream(ReadCloserPtr body, CancelFunc cancel) : body_(std::move(body)), cancel_(std::move(cancel)) {}
  Result<size_t> Read(std::span<char> buf) override { return body_->Read(buf); }
  Result<void> Close() override { return body_->Close(); }
  void Interrupt() override { cancel_(); }

 private:
  ReadCloserPtr body_;
  CancelFunc cancel_;
};

}  // namespace

struct Worker::runState {
  Ctx ctx;
  CancelFunc cancel;
  std::string laneKey;
  std::vector<std::string> order;
  std::set<std::string> probing;
  std::map<std::string, std::jthread> probes;
  ProbeQueue results;
  LaneStatusClient* statusClient = nullptr;

  // Stopping: cancel the probes and wait for every one of them.
  ~runState() {
    if (cancel) cancel();
    probes.clear();
  }
};

Duration RequestTimeout(Duration configured, int64_t length, double speed) {
  if (configured > Duration::zero()) return configured;
  if (speed > 0) {
    auto byspeed = std::chrono::duration_cast<Duration>(
                       std::chrono::duration<double>(kRequestTimeoutSpeedFactor * static_cast<double>(length) / speed)) +
                   kRequestTimeoutSlack;
    return std::max(kRequestTimeoutFloor, byspeed);
  }
  return kRequestTimeoutUnknownSpeed;
}

TaskOutcome DecideOutcome(const Error& err, bool stopping) {
  if (err.Is(kErrStaleTaskLease)) return TaskOutcome::kLostRace;
  if (err.As<TargetError>() != nullptr) return TaskOutcome::kFatal;
  if (stopping) return TaskOutcome::kStopQuietly;
  return TaskOutcome::kUpstreamFault;
}

http::ClientPtr Worker::ClientFor(const Upstream& up) const {
  if (RegistryClient && up.Kind() == UpstreamKind::kDirect) return RegistryClient;
  return HTTPClient;
}

void Worker::ReportStatus(runState& st, const std::string& upstream_id, const egress::GatewayStatus& status) {
  auto it = reportedStatuses.find(upstream_id);
  if (it != reportedStatuses.end() && it->second == status) return;
  reportedStatuses[upstream_id] = status;
  if (st.statusClient != nullptr) st.statusClient->ReportLaneStatus(st.ctx, Lane, upstream_id, status);
}

void Worker::RecordProbe(runState& st, const std::string& upstream_id, Duration elapsed, const Error& err) {
  if (err) {
    Health->Failure(st.laneKey, upstream_id, ClassifyError(err), err.message(), now());
  } else {
    Health->MarkReady(st.laneKey, upstream_id, now());
  }
  ReportStatus(st, upstream_id, Health->Status(st.laneKey, upstream_id, now()));
  if (Observer) {
    double speed = 0;
    if (!err) {
      double secs = std::max(std::chrono::duration<double>(elapsed).count(), kProbeMinElapsedSeconds);
      speed = static_cast<double>(ProbeSize) / secs;
    }
    Observer->OnProbe(Lane, Upstreams.at(upstream_id), !err, speed, err);
  }
}

void Worker::StartProbe(runState& st, const std::string& upstream_id) {
  st.probing.insert(upstream_id);
  // A probe that ended earlier has pushed its result already; join it first.
  st.probes.erase(upstream_id);
  UpstreamPtr up = Upstreams.at(upstream_id);
  Duration deadline = RequestTimeout > Duration::zero() ? RequestTimeout : kRequestTimeoutUnknownSpeed;
  st.probes.emplace(upstream_id, std::jthread([&st, up, upstream_id, deadline, client = ClientFor(*up),
                                               size = ProbeSize, stall = StallTimeout] {
                      auto start = Clock::now();
                      auto [pctx, pcancel] = WithTimeout(st.ctx, deadline);
                      CancelGuard guard(pcancel);
                      Error err = ErrorOf(up->Probe(pctx, client, size, stall));
                      st.results.Push(ProbeResult{upstream_id, Clock::now() - start, err});
                    }));
}

Result<void> Worker::Run(const Ctx& parent) {
  if (!Health || !Client || !HTTPClient) return Fail("worker is not initialized");
  if (PollPeriod <= Duration::zero()) PollPeriod = kWorkerPollPeriodDefault;
  if (ProbeSize <= 0) ProbeSize = kProbeSizeDefaultBytes;
  if (StallTimeout <= Duration::zero()) StallTimeout = kStallTimeoutDefault;

  runState st;
  st.laneKey = Lane.Key();
  st.statusClient = dynamic_cast<LaneStatusClient*>(Client.get());
  st.order = UpstreamOrder;
  if (st.order.empty()) {
    for (const auto& [id, up] : Upstreams) st.order.push_back(id);
  }
  for (const auto& id : st.order) {
    auto it = Upstreams.find(id);
    if (it == Upstreams.end() || !it->second) return Fail(fmt::format("missing upstream {}", Quote(id)));
  }
  std::stable_sort(st.order.begin(), st.order.end(), [this](const std::string& a, const std::string& b) {
    return Upstreams.at(a)->Priority() < Upstreams.at(b)->Priority();
  });
  std::tie(st.ctx, st.cancel) = WithCancel(parent);

  auto stopping = [&] { return st.ctx->Done() || Client->Finished(); };
  auto take = [&](ProbeResult r) {
    st.probing.erase(r.id);
    RecordProbe(st, r.id, r.elapsed, r.err);
  };

  while (true) {
    if (stopping()) return Ok();
    while (auto r = st.results.TryPop()) take(std::move(*r));

    std::vector<std::string> ready;
    std::map<std::string, double> speeds;
    std::optional<Time> earliestCooldown;
    std::optional<int> tier;
    Time scanNow = now();
    for (const auto& id : st.order) {
      const UpstreamPtr& up = Upstreams.at(id);
      int prio = up->Priority();
      if (tier && prio != *tier) break;
      egress::GatewayStatus status = Health->Status(st.laneKey, id, scanNow);
      switch (status.State) {
        case egress::HealthState::kUnknown:
          if (!st.probing.contains(id)) StartProbe(st, id);
          tier = prio;
          break;
        case egress::HealthState::kReady:
          ReportStatus(st, id, status);
          ready.push_back(id);
          speeds[id] = status.EWMASpeed;
          tier = prio;
          break;
        case egress::HealthState::kCooldown:
          ReportStatus(st, id, status);
          if (!earliestCooldown || status.CooldownUntil < *earliestCooldown) earliestCooldown = status.CooldownUntil;
          break;
        case egress::HealthState::kDisabled:
          ReportStatus(st, id, status);
          break;
      }
    }

    if (!ready.empty()) {
      Result<Task> leased = [&] {
        auto [lctx, lcancel] = WithTimeout(st.ctx, kLeaseCallTimeout);
        CancelGuard guard(lcancel);
        return Client->Lease(lctx, Lane, ready, speeds);
      }();
      if (!leased) {
        if (leased.error().Is(kErrNoTaskAvailable)) {
          if (st.ctx->WaitFor(PollPeriod)) return Ok();
          continue;
        }
        if (stopping()) return Ok();
        return Fail(leased.error());
      }
      const Task task = *leased;
      auto giveUp = [&](const Error& why) {
        auto [fctx, fcancel] = WithTimeout(st.ctx, kFailCallTimeout);
        CancelGuard guard(fcancel);
        return Client->Fail(fctx, Lane, task, why);
      };
      auto found = Upstreams.find(task.GatewayID);
      if (found == Upstreams.end() || !found->second) {
        (void)giveUp(Error::New(fmt::format("unknown gateway {}", Quote(task.GatewayID))));
        continue;
      }
      const UpstreamPtr& up = found->second;
      auto start = Clock::now();
      egress::GatewayStatus status = Health->Status(st.laneKey, task.GatewayID, now());
      if (status.State == egress::HealthState::kDisabled) {
        (void)giveUp(Error::New("upstream disabled"));
        continue;
      }

      Error err;
      {
        auto [rctx, rcancel] = WithTimeout(st.ctx, multipull::RequestTimeout(RequestTimeout, task.Length, status.EWMASpeed));
        CancelGuard guard(rcancel);
        if (route) route->inFlight.fetch_add(1);
        auto [octx, ocancel] = WithCancel(rctx);
        CancelGuard oguard(ocancel);
        auto opened = up->OpenRange(octx, ClientFor(*up), task.Offset, task.Length, StallTimeout);
        if (!opened) {
          err = opened.error();
        } else {
          ReadCloserPtr body = std::move(*opened);
          if (route) body = std::make_unique<RouteReader>(std::move(body), route);
          RequestStream stream(std::move(body), ocancel);
          err = ErrorOf(Client->Upload(rctx, Lane, task, stream));
          (void)stream.Close();
        }
        if (route) route->inFlight.fetch_sub(1);
      }
      Duration elapsed = Clock::now() - start;

      if (err) {
        switch (DecideOutcome(err, stopping())) {
          case TaskOutcome::kLostRace:
            if (Observer) Observer->OnChunkDone(Lane, task, elapsed, err);
            continue;
          case TaskOutcome::kFatal:
            return Fail(err);
          case TaskOutcome::kStopQuietly:
            return Ok();
          case TaskOutcome::kUpstreamFault:
            break;
        }
        Health->Failure(st.laneKey, task.GatewayID, ClassifyError(err), err.message(), now());
        ReportStatus(st, task.GatewayID, Health->Status(st.laneKey, task.GatewayID, now()));
        if (Observer) Observer->OnChunkDone(Lane, task, elapsed, err);
        auto failed = giveUp(err);
        if (!failed && !stopping()) return Fail(failed.error());
        continue;
      }
      Health->Success(st.laneKey, task.GatewayID, task.Length, elapsed, now());
      ReportStatus(st, task.GatewayID, Health->Status(st.laneKey, task.GatewayID, now()));
      if (Observer) Observer->OnChunkDone(Lane, task, elapsed, Error());
      continue;
    }

    if (!st.probing.empty()) {
      auto r = st.results.Pop(st.ctx);
      if (!r) return Ok();
      take(std::move(*r));
      continue;
    }
    if (!earliestCooldown) return Ok();
    auto left = *earliestCooldown - now();
    if (left > std::chrono::system_clock::duration::zero()) {
      Duration wait = std::min<Duration>(std::chrono::duration_cast<Duration>(left), PollPeriod);
      if (st.ctx->WaitFor(wait)) return Ok();
    }
  }
}

}  // namespace calvane::multipull
