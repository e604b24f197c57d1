#include "multipull/engine/round.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"

namespace calvane::multipull {

namespace {

// Whether the round has stopped getting anywhere: no chunk completed for the
// limit while every source that is not disabled has failed since the last
// completion. A source that is merely slow never trips it.
class ProgressWatch {
 public:
  ProgressWatch(const RoundInputs& in, Instant now)
      : in_(in), done_(in.scheduler->Progress().done_bytes), since_(now), seq_(in.scheduler->Health()->FailureSeq()) {}

  bool stuck(Instant now) {
    const Duration limit = in_.settings.no_progress_timeout;
    if (limit <= Duration::zero()) return false;
    auto& health = *in_.scheduler->Health();
    int64_t done = in_.scheduler->Progress().done_bytes;
    if (done != done_) {
      done_ = done;
      since_ = now;
      seq_ = health.FailureSeq();
      return false;
    }
    if (now - since_ < limit) return false;
    auto failures = health.LastFailures();
    bool any_failed = false;
    for (const auto& id : in_.upstream_order) {
      auto it = failures.find(id);
      bool failed_since = it != failures.end() && it->second.seq > seq_;
      if (!failed_since && !health.UpstreamDisabled(id)) return false;
      any_failed = any_failed || failed_since;
    }
    return any_failed;
  }

 private:
  const RoundInputs& in_;
  int64_t done_;
  Instant since_;
  uint64_t seq_;
};

// Names each gateway once when it is dropped for the rest of the pull
// (disabled for every lane, or on each local lane) while other sources
// still serve, with its last failure.
class DropWatch {
 public:
  explicit DropWatch(const RoundInputs& in)
      : in_(in), warned_(in.named_drops ? in.named_drops : std::make_shared<std::set<std::string>>()) {}

  void Check() {
    if (!in_.notice) return;
    auto& health = *in_.scheduler->Health();
    const Instant now = in_.scheduler->clock().Now();
    auto dropped = [&](const std::string& id) {
      if (health.UpstreamDisabled(id)) return true;
      if (in_.stream_lanes.empty()) return false;
      for (const auto& lane : in_.stream_lanes) {
        if (health.Status(lane.Key(), id, now).state != egress::HealthState::kDisabled) return false;
      }
      return true;
    };
    for (const auto& id : in_.upstream_order) {
      auto up = in_.upstreams.find(id);
      if (up == in_.upstreams.end() || !up->second || up->second->Kind() != UpstreamKind::kGateway) continue;
      if (warned_->contains(id) || !dropped(id)) continue;
      warned_->insert(id);
      std::vector<std::string> others;
      for (const auto& other : in_.upstream_order) {
        if (other == id || dropped(other)) continue;
        auto o = in_.upstreams.find(other);
        others.push_back(o != in_.upstreams.end() && o->second ? o->second->Name() : other);
      }
      // With nothing left the round ends with its own message.
      if (others.empty()) continue;
      auto failures = health.LastFailures();
      auto f = failures.find(id);
      std::string cause = f != failures.end() ? f->second.message : "disabled";
      in_.notice(fmt::format("warning: gateway {} dropped ({}); the pull goes on from {}", EscapeControl(up->second->Name()),
                             EscapeControl(cause), EscapeControl(Join(others, ", "))));
    }
  }

 private:
  const RoundInputs& in_;
  std::shared_ptr<std::set<std::string>> warned_;
};

// What the round's loop waits for besides its tickers. Senders never block:
// each stream task reports at most one error.
struct RoundEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Error> errors;
  size_t running = 0;
  bool cancelled = false;
  // A stream ended with every chunk done: no need to wait for the next poll
  // or for the other streams, which may sit in a probe or a lease wait.
  bool finished = false;

  // The change is made under mu, so the loop cannot test its condition, miss the change and then
  // sleep through the notify.
  void Notify(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    cv.notify_all();
  }
};

}  // namespace

Result<void> RunDownloadRound(const Ctx& ctx, const RoundInputs& in) {
  auto [rctx, rcancel] = WithCancel(ctx);
  CancelGuard cancel_round(rcancel);
  RoundEvents ev;
  ev.running = in.stream_lanes.size();
  CancelRegistration on_cancel(ctx, [&ev] { ev.Notify([&ev] { ev.cancelled = true; }); });

  const auto& routes = in.printer != nullptr ? in.printer->routes : std::vector<RouteMeterPtr>{};
  int per_lane = in.printer != nullptr ? std::max(in.printer->streams, 1) : 1;

  std::vector<std::jthread> streams;
  // Declared after the events and the round context, so every stream task
  // has ended before they go, on every way out.
  struct JoinAll {
    std::vector<std::jthread>& threads;
    CancelFunc cancel;
    ~JoinAll() {
      cancel();
      threads.clear();
    }
  } joiner{streams, rcancel};

  const TimeSource& clock = *in.clock;
  // Taken before any stream runs: a failure of a stream's first moments
  // counts toward the no-progress watch.
  auto start = clock.Now();
  ProgressWatch watch(in, start);
  DropWatch drops(in);

  streams.reserve(in.stream_lanes.size());
  for (size_t i = 0; i < in.stream_lanes.size(); ++i) {
    auto worker = std::make_shared<Worker>();
    const egress::Lane& lane = in.stream_lanes[i];
    std::string key = lane.Key();
    worker->lane = lane;
    if (auto it = in.gateway_clients.find(key); it != in.gateway_clients.end()) worker->http_client = it->second;
    if (auto it = in.registry_clients.find(key); it != in.registry_clients.end()) worker->registry_client = it->second;
    worker->upstreams = in.upstreams;
    worker->upstream_order = in.upstream_order;
    worker->health = in.scheduler->Health();
    worker->client = in.coordinator;
    worker->probe_size = in.settings.probe_size;
    worker->stall_timeout = in.settings.stall_timeout;
    size_t route_index = i / static_cast<size_t>(per_lane);
    if (!routes.empty() && route_index < routes.size()) worker->route = routes[route_index];
    if (in.configure_worker) in.configure_worker(*worker);
    streams.emplace_back([worker, &ev, rctx = rctx, rcancel = rcancel, sched = in.scheduler] {
      auto res = worker->Run(rctx);
      if (!res) {
        ev.Notify([&] { ev.errors.push_back(res.error()); });
        rcancel();
      }
      const bool done = sched->Done();
      ev.Notify([&] {
        --ev.running;
        ev.finished = ev.finished || done;
      });
    });
  }

  auto render = [&](bool final) {
    if (in.printer != nullptr && in.tracker) {
      in.printer->Render(*in.scheduler, in.receiver.get(), *in.tracker, final, clock.Now());
    }
  };

  bool watch_workers = true;
  auto next_render = start + kRoundRenderPeriod;
  auto next_save = start + kRoundSavePeriod;
  auto next_poll = start + kRoundDonePollPeriod;
  while (true) {
    enum { kNone, kCancelled, kError, kWorkersDone, kFinished } event = kNone;
    Error err;
    {
      std::unique_lock lock(ev.mu);
      auto wake = std::min({next_render, next_save, next_poll});
      clock.WaitUntil(lock, ev.cv, wake,
                      [&] {
                        return ev.cancelled || !ev.errors.empty() || ev.finished ||
                               (watch_workers && ev.running == 0);
                      });
      if (ev.cancelled) {
        event = kCancelled;
      } else if (!ev.errors.empty()) {
        event = kError;
        err = ev.errors.front();
      } else if (ev.finished) {
        event = kFinished;
      } else if (watch_workers && ev.running == 0) {
        event = kWorkersDone;
      }
    }
    switch (event) {
      case kCancelled:
        return Fail(ctx->Err());
      case kError:
        return Fail(err);
      case kFinished:
        drops.Check();
        render(true);
        return Ok();
      case kWorkersDone:
        if (ctx->Done()) return Fail(ctx->Err());
        if (in.scheduler->Done()) {
          drops.Check();
          render(true);
          return Ok();
        }
        if (!in.settings.assist_listening) return Fail(kNoLocalUpstreamMessage + SourceErrorLines(in));
        watch_workers = false;
        continue;
      case kNone:
        break;
    }

    auto now = clock.Now();
    if (now >= next_poll) {
      next_poll = now + kRoundDonePollPeriod;
      if (in.scheduler->Done()) {
        drops.Check();
        render(true);
        return Ok();
      }
      drops.Check();
      if (in.settings.assist_listening && in.scheduler->AllDisabled()) {
        return Fail(kAllUpstreamsDisabledMessage + SourceErrorLines(in));
      }
      if (watch.stuck(now)) {
        return Fail(kNoProgressMessagePrefix + DurationText(in.settings.no_progress_timeout) +
                    kNoProgressMessageSuffix + SourceErrorLines(in));
      }
    }
    if (now >= next_render) {
      next_render = now + kRoundRenderPeriod;
      render(false);
    }
    if (now >= next_save) {
      next_save = now + kRoundSavePeriod;
      if (in.save) {
        auto saved = in.save();
        if (!saved) return Fail(saved.error());
      }
    }
  }
}

std::string SourceErrorLines(const RoundInputs& in) {
  auto failures = in.scheduler->Health()->LastFailures();
  // On the message's own line: the command line ends with one error line.
  std::string out;
  for (const auto& id : in.upstream_order) {
    auto it = failures.find(id);
    if (it == failures.end()) continue;
    auto up = in.upstreams.find(id);
    std::string name = up != in.upstreams.end() && up->second ? up->second->Name() : id;
    out += (out.empty() ? ": " : "; ") + EscapeControl(name) + ": " + EscapeControl(it->second.message);
  }
  return out;
}

}  // namespace calvane::multipull
