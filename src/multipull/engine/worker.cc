/*
 * Runs the fetch loop of one lane: it probes upstreams, leases a task for those that are ready,
 * and streams the task's byte range from the upstream into the client's Upload. Probes run on
 * threads of their own and hand results back through a queue, so health records and the probing
 * set are changed by the loop alone in this code. Each pass rescans the upstreams by priority,
 * then serves one task, waits for a probe, or sleeps until a retry is due. The loop ends on
 * cancellation, when the client is finished, on a fatal error, or when no upstream can come back.
 */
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

#include "base/clock.h"
#include "multipull/engine/receiver.h"
#include "upstream/direct.h"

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
    // The callback takes mu_ so that a cancellation cannot slip in between the waiter's test and
    // its sleep, which would lose the wake-up. The registration is made before this function locks
    // mu_ and goes after the unlock, since the callback needs the same mutex.
    CancelRegistration wake(ctx, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || ctx->Done(); });
    // A result that is already queued is returned even when ctx has ended.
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
  // Cancels the context of the source request and leaves the body itself alone; closing stays with
  // the owner of the stream.
  void Interrupt() override { cancel_(); }

 private:
  ReadCloserPtr body_;
  CancelFunc cancel_;
};

}  // namespace

// State of a single Run call. Probe threads keep a reference to it, so it must stay in place until
// they are joined. An id leaves probing when its result is taken, whereas its finished thread
// stays in probes until the next probe of that id or the end of the run.
struct Worker::RunState {
  Ctx ctx;
  CancelFunc cancel;
  std::string lane_key;
  std::vector<std::string> order;
  std::set<std::string> probing;
  std::map<std::string, std::jthread> probes;
  ProbeQueue results;
  // Not before this time is a pair probed again after a failed probe.
  std::map<std::string, Instant> next_probe;
  LaneStatusClient* status_client = nullptr;

  // Stopping: cancel the probes and wait for every one of them.
  ~RunState() {
    // Empty when Run returned before it created the context, as with a missing upstream.
    if (cancel) cancel();
    // Members are destroyed in reverse order, so without this line the results queue would be gone
    // before the threads that push to it were joined.
    probes.clear();
  }
};

// A configured timeout is used as it is, even below the floor. Otherwise the expected time is
// scaled and padded: 8 MB at 2 MB/s is 4 seconds, times the factor, plus the slack, and raised to
// the floor if shorter. Without a measured speed a fixed timeout applies.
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

// Allows two stall periods unless configured, kept between the probe floor and the timeout for
// unknown speed.
Duration ProbeTimeout(Duration configured, Duration stall_timeout) {
  if (configured > Duration::zero()) return configured;
  return std::clamp<Duration>(2 * stall_timeout, kProbeTimeoutFloor, kRequestTimeoutUnknownSpeed);
}

// The order of the tests matters. A stale lease or a target error keeps its meaning even during a
// stop; any other error seen while stopping may just come from the cancellation and must not be
// blamed on the upstream.
TaskOutcome DecideOutcome(const Error& err, bool stopping) {
  if (err.Is(kErrStaleTaskLease)) return TaskOutcome::kLostRace;
  if (err.As<TargetError>() != nullptr) return TaskOutcome::kFatal;
  if (stopping) return TaskOutcome::kStopQuietly;
  return TaskOutcome::kUpstreamFault;
}

std::string FailureText(const Error& err) {
  if (const auto* t = err.As<TaskContext>()) return t->detail;
  return err.message();
}

// The registry client, when set, serves direct upstreams only; other kinds go through the general
// client.
http::ClientPtr Worker::ClientFor(const Upstream& up) const {
  if (registry_client && up.Kind() == UpstreamKind::kDirect) return registry_client;
  return http_client;
}

// Passes on changes only. The last reported value is remembered in the worker, not in RunState,
// and also when the client takes no status reports.
void Worker::ReportStatus(RunState& st, const std::string& upstream_id, const egress::GatewayStatus& status) {
  auto it = reported_statuses.find(upstream_id);
  if (it != reported_statuses.end() && it->second == status) return;
  reported_statuses[upstream_id] = status;
  if (st.status_client != nullptr) st.status_client->ReportLaneStatus(st.ctx, lane, upstream_id, status);
}

void Worker::RecordProbe(RunState& st, const std::string& upstream_id, Duration elapsed, const Error& err) {
  if (err) {
    health->Failure(st.lane_key, upstream_id, ClassifyError(err), FailureText(err), now());
    // Spaces out probes on top of any cooldown health keeps; the scan in Run reads this time when
    // the status is unknown again.
    st.next_probe[upstream_id] = now() + kProbeRetrySpacing;
  } else {
    health->MarkReady(st.lane_key, upstream_id, now());
    st.next_probe.erase(upstream_id);
  }
  ReportStatus(st, upstream_id, health->Status(st.lane_key, upstream_id, now()));
  if (observer) {
    double speed = 0;
    if (!err) {
      // The lower bound keeps a near-instant probe from dividing by zero. A probe of 1,000,000
      // bytes in half a second is reported as 2,000,000 bytes per second.
      double secs = std::max(std::chrono::duration<double>(elapsed).count(), kProbeMinElapsedSeconds);
      speed = static_cast<double>(probe_size) / secs;
    }
    observer->OnProbe(lane, upstreams.at(upstream_id), !err, speed, err);
  }
}

// The caller must have checked that the id is not being probed, or the erase below would block
// until the running probe ends.
void Worker::StartProbe(RunState& st, const std::string& upstream_id) {
  st.probing.insert(upstream_id);
  // A probe that ended earlier has pushed its result already; join it first.
  st.probes.erase(upstream_id);
  UpstreamPtr up = upstreams.at(upstream_id);
  const Duration deadline = ProbeTimeout(request_timeout, stall_timeout);
  st.probes.emplace(upstream_id, std::jthread([&st, up, upstream_id, deadline, client = ClientFor(*up),
                                               size = probe_size, stall = stall_timeout] {
                      auto start = Now();
                      auto [pctx, pcancel] = WithTimeout(st.ctx, deadline);
                      CancelGuard guard(pcancel);
                      Error err = ErrorOf(up->Probe(pctx, client, size, stall));
                      // Pushed on failure and cancellation too, because the id stays in probing,
                      // and the loop may wait for it, until a result arrives.
                      st.results.Push(ProbeResult{upstream_id, Now() - start, err});
                    }));
}

Result<void> Worker::Run(const Ctx& parent) {
  if (!health || !client || !http_client) return Fail("worker is not initialized");
  if (poll_period <= Duration::zero()) poll_period = kWorkerPollPeriodDefault;
  if (probe_size <= 0) probe_size = kProbeSizeDefaultBytes;
  if (stall_timeout <= Duration::zero()) stall_timeout = kStallTimeoutDefault;

  RunState st;
  st.lane_key = lane.Key();
  st.status_client = dynamic_cast<LaneStatusClient*>(client.get());
  st.order = upstream_order;
  if (st.order.empty()) {
    for (const auto& [id, up] : upstreams) st.order.push_back(id);
  }
  // Later lookups with at() rely on this check; a missing entry would throw there.
  for (const auto& id : st.order) {
    auto it = upstreams.find(id);
    if (it == upstreams.end() || !it->second) return Fail(fmt::format("missing upstream {}", Quote(id)));
  }
  // Lower numbers come first, and the stable sort keeps the given order among equal priorities.
  std::stable_sort(st.order.begin(), st.order.end(), [this](const std::string& a, const std::string& b) {
    return upstreams.at(a)->Priority() < upstreams.at(b)->Priority();
  });
  std::tie(st.ctx, st.cancel) = WithCancel(parent);

  auto stopping = [&] { return st.ctx->Done() || client->Finished(); };
  auto take = [&](ProbeResult r) {
    st.probing.erase(r.id);
    RecordProbe(st, r.id, r.elapsed, r.err);
  };

  while (true) {
    // Tested before results are taken, so once a stop is seen, probes that failed through the
    // cancellation are not recorded as upstream failures.
    if (stopping()) return Ok();
    while (auto r = st.results.TryPop()) take(std::move(*r));

    std::vector<std::string> ready;
    std::map<std::string, double> speeds;
    std::optional<Instant> earliest_retry;
    std::optional<int> tier;
    Instant scan_now = now();
    for (const auto& id : st.order) {
      const UpstreamPtr& up = upstreams.at(id);
      int prio = up->Priority();
      // A tier is claimed by a ready upstream or one being probed. With priorities 0, 0 and 1, a
      // ready upstream at 0 ends the scan before 1; if both at 0 are cooling down or disabled, no
      // tier is set and 1 gets its turn.
      if (tier && prio != *tier) break;
      egress::GatewayStatus status = health->Status(st.lane_key, id, scan_now);
      switch (status.state) {
        case egress::HealthState::kUnknown: {
          auto retry = st.next_probe.find(id);
          if (!st.probing.contains(id) && retry != st.next_probe.end() && scan_now < retry->second) {
            // Waiting for the next probe is a short cooldown: lower tiers may serve.
            if (!earliest_retry || retry->second < *earliest_retry) earliest_retry = retry->second;
            break;
          }
          // A running probe claims the tier as well, so lower tiers wait for its result.
          if (!st.probing.contains(id)) StartProbe(st, id);
          tier = prio;
          break;
        }
        case egress::HealthState::kReady:
          ReportStatus(st, id, status);
          ready.push_back(id);
          speeds[id] = status.ewma_speed;
          tier = prio;
          break;
        case egress::HealthState::kCooldown:
          ReportStatus(st, id, status);
          if (!earliest_retry || status.cooldown_until < *earliest_retry)
            earliest_retry = status.cooldown_until;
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
        return client->Lease(lctx, lane, ready, speeds);
      }();
      if (!leased) {
        // An empty task list is no failure: the lane waits one poll period and scans again.
        if (leased.error().Is(kErrNoTaskAvailable)) {
          if (st.ctx->WaitFor(poll_period)) return Ok();
          continue;
        }
        if (stopping()) return Ok();
        return Fail(leased.error());
      }
      const Task task = *leased;
      // Returns the lease under a fresh timeout taken from the run's context, since the request's
      // own may have expired already.
      auto give_up = [&](const Error& why) {
        auto [fctx, fcancel] = WithTimeout(st.ctx, kFailCallTimeout);
        CancelGuard guard(fcancel);
        return client->Fail(fctx, lane, task, why);
      };
      auto found = upstreams.find(task.gateway_id);
      if (found == upstreams.end() || !found->second) {
        (void)give_up(Error::New(fmt::format("unknown gateway {}", Quote(task.gateway_id))));
        continue;
      }
      const UpstreamPtr& up = found->second;
      auto start = Now();
      // Read again after the lease call, as the scan's copy may be out of date; its speed also
      // sets the request timeout.
      egress::GatewayStatus status = health->Status(st.lane_key, task.gateway_id, now());
      if (status.state == egress::HealthState::kDisabled) {
        (void)give_up(Error::New("upstream disabled"));
        continue;
      }

      Error err;
      {
        auto [rctx, rcancel] =
            WithTimeout(st.ctx, task.length <= probe_size
                                    ? ProbeTimeout(request_timeout, stall_timeout)
                                    : multipull::RequestTimeout(request_timeout, task.length, status.ewma_speed));
        CancelGuard guard(rcancel);
        // Leaving this block before the matching fetch_sub would keep the count too high.
        if (route) route->in_flight.fetch_add(1);
        // Interrupting the stream cancels this inner context, so the source request ends while the
        // Upload call keeps its own context.
        auto [octx, ocancel] = WithCancel(rctx);
        CancelGuard oguard(ocancel);
        auto opened = up->OpenRange(octx, ClientFor(*up), task.offset, task.length, stall_timeout);
        if (!opened) {
          err = opened.error();
        } else {
          ReadCloserPtr body = std::move(*opened);
          if (route) body = std::make_unique<RouteReader>(std::move(body), route);
          RequestStream stream(std::move(body), ocancel);
          err = ErrorOf(client->Upload(rctx, lane, task, stream));
          (void)stream.Close();
        }
        if (route) route->in_flight.fetch_sub(1);
      }
      Duration elapsed = Now() - start;

      if (err) {
        switch (DecideOutcome(err, stopping())) {
          case TaskOutcome::kLostRace:
            // A lost lease counts neither against the upstream nor as a failed task; the observer
            // alone is told.
            if (observer) observer->OnChunkDone(lane, task, elapsed, err);
            continue;
          case TaskOutcome::kFatal:
            return Fail(err);
          case TaskOutcome::kStopQuietly:
            return Ok();
          case TaskOutcome::kUpstreamFault:
            break;
        }
        health->Failure(st.lane_key, task.gateway_id, ClassifyError(err), FailureText(err), now());
        ReportStatus(st, task.gateway_id, health->Status(st.lane_key, task.gateway_id, now()));
        if (observer) observer->OnChunkDone(lane, task, elapsed, err);
        auto failed = give_up(err);
        // A lease that cannot be returned ends the run, except during a stop, which the next pass
        // turns into a normal end.
        if (!failed && !stopping()) return Fail(failed.error());
        continue;
      }
      health->Success(st.lane_key, task.gateway_id, task.length, elapsed, now());
      ReportStatus(st, task.gateway_id, health->Status(st.lane_key, task.gateway_id, now()));
      if (observer) observer->OnChunkDone(lane, task, elapsed, Error());
      continue;
    }

    // Nothing is ready but a probe is running, so the loop blocks until one result arrives. No
    // result means the context has ended.
    if (!st.probing.empty()) {
      auto r = st.results.Pop(st.ctx);
      if (!r) return Ok();
      take(std::move(*r));
      continue;
    }
    // No upstream is ready, being probed or due for a retry, so waiting would change nothing and
    // the lane ends without an error.
    if (!earliest_retry) return Ok();
    auto left = *earliest_retry - now();
    if (left > std::chrono::system_clock::duration::zero()) {
      // Long cooldowns are slept in slices, so a finished client is noticed in between: 30 seconds
      // left with a 2 second poll period wakes the loop every 2 seconds.
      Duration wait = std::min<Duration>(std::chrono::duration_cast<Duration>(left), poll_period);
      if (st.ctx->WaitFor(wait)) return Ok();
    }
  }
}

}  // namespace calvane::multipull
