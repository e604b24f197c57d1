#include "multipull/engine/round.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/text.h"

namespace calvane::multipull {

namespace {

// Whether the round has stopped getting anywhere: no chunk completed for the
// limit while every source that is not disabled has failed since the last
// completion. A source that is merely slow never trips it.
class ProgressWatch {
 public:
  ProgressWatch(const RoundInputs& in, Clock::time_point now)
      : in_(in), done_(in.scheduler->Progress().doneBytes), since_(now), seq_(in.scheduler->Health()->FailureSeq()) {}

  bool stuck(Clock::time_point now) {
    const Duration limit = in_.settings.NoProgressTimeout;
    if (limit <= Duration::zero()) return false;
    auto& health = *in_.scheduler->Health();
    int64_t done = in_.scheduler->Progress().doneBytes;
    if (done != done_) {
      done_ = done;
      since_ = now;
      seq_ = health.FailureSeq();
      return false;
    }
    if (now - since_ < limit) return false;
    auto failures = health.LastFailures();
    bool anyFailed = false;
    for (const auto& id : in_.upstreamOrder) {
      auto it = failures.find(id);
      bool failedSince = it != failures.end() && it->second.Seq > seq_;
      if (!failedSince && !health.UpstreamDisabled(id)) return false;
      anyFailed = anyFailed || failedSince;
    }
    return anyFailed;
  }

 private:
  const RoundInputs& in_;
  int64_t done_;
  Clock::time_point since_;
  uint64_t seq_;
};

// What the round's loop waits for besides its tickers. Senders never block:
// each stream task reports at most one error.
struct RoundEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Error> errors;
  size_t running = 0;
  bool cancelled = false;

  void notify(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    cv.notify_all();
  }
};

class SystemRoundClock : public RoundClock {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Clock::time_point deadline,
                 const std::function<bool()>& stop) override {
    cv.wait_until(lock, deadline, stop);
  }
};

}  // namespace

Result<void> RunDownloadRound(const Ctx& ctx, const RoundInputs& in) {
  auto [rctx, rcancel] = WithCancel(ctx);
  CancelGuard cancelRound(rcancel);
  RoundEvents ev;
  ev.running = in.streamLanes.size();
  CancelRegistration onCancel(ctx, [&ev] { ev.notify([&ev] { ev.cancelled = true; }); });

  const auto& routes = in.printer != nullptr ? in.printer->routes : std::vector<RouteMeterPtr>{};
  int perLane = in.printer != nullptr ? std::max(in.printer->streams, 1) : 1;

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

  SystemRoundClock systemClock;
  RoundClock& clock = in.clock != nullptr ? *in.clock : systemClock;
  // Taken before any stream runs: a failure of a stream's first moments
  // counts toward the no-progress watch.
  auto start = clock.Now();
  ProgressWatch watch(in, start);

  streams.reserve(in.streamLanes.size());
  for (size_t i = 0; i < in.streamLanes.size(); ++i) {
    auto worker = std::make_shared<Worker>();
    const egress::Lane& lane = in.streamLanes[i];
    std::string key = lane.Key();
    worker->Lane = lane;
    if (auto it = in.gatewayClients.find(key); it != in.gatewayClients.end()) worker->HTTPClient = it->second;
    if (auto it = in.registryClients.find(key); it != in.registryClients.end()) worker->RegistryClient = it->second;
    worker->Upstreams = in.upstreams;
    worker->UpstreamOrder = in.upstreamOrder;
    worker->Health = in.scheduler->Health();
    worker->Client = in.coordinator;
    worker->ProbeSize = in.settings.ProbeSize;
    worker->StallTimeout = in.settings.StallTimeout;
    size_t routeIndex = i / static_cast<size_t>(perLane);
    if (!routes.empty() && routeIndex < routes.size()) worker->route = routes[routeIndex];
    if (in.configureWorker) in.configureWorker(*worker);
    streams.emplace_back([worker, &ev, rctx = rctx, rcancel = rcancel] {
      auto res = worker->Run(rctx);
      if (!res) {
        ev.notify([&] { ev.errors.push_back(res.error()); });
        rcancel();
      }
      ev.notify([&] { --ev.running; });
    });
  }

  auto render = [&](bool final) {
    if (in.printer != nullptr && in.tracker) {
      in.printer->Render(*in.scheduler, in.receiver.get(), *in.tracker, final, clock.Now());
    }
  };

  bool watchWorkers = true;
  auto nextRender = start + kRoundRenderPeriod;
  auto nextSave = start + kRoundSavePeriod;
  auto nextPoll = start + kRoundDonePollPeriod;
  while (true) {
    enum { kNone, kCancelled, kError, kWorkersDone } event = kNone;
    Error err;
    {
      std::unique_lock lock(ev.mu);
      auto wake = std::min({nextRender, nextSave, nextPoll});
      clock.WaitUntil(lock, ev.cv, wake, [&] {
        return ev.cancelled || !ev.errors.empty() || (watchWorkers && ev.running == 0);
      });
      if (ev.cancelled) {
        event = kCancelled;
      } else if (!ev.errors.empty()) {
        event = kError;
        err = ev.errors.front();
      } else if (watchWorkers && ev.running == 0) {
        event = kWorkersDone;
      }
    }
    switch (event) {
      case kCancelled:
        return Fail(ctx->Err());
      case kError:
        return Fail(err);
      case kWorkersDone:
        if (ctx->Done()) return Fail(ctx->Err());
        if (in.scheduler->Done()) {
          render(true);
          return Ok();
        }
        if (!in.settings.AssistListening) return Fail(kNoLocalUpstreamMessage + SourceErrorLines(in));
        watchWorkers = false;
        continue;
      case kNone:
        break;
    }

    auto now = clock.Now();
    if (now >= nextPoll) {
      nextPoll = now + kRoundDonePollPeriod;
      if (in.scheduler->Done()) {
        render(true);
        return Ok();
      }
      if (in.settings.AssistListening && in.scheduler->AllDisabled()) {
        return Fail(kAllUpstreamsDisabledMessage + SourceErrorLines(in));
      }
      if (watch.stuck(now)) {
        return Fail(kNoProgressMessagePrefix + GoDurationString(in.settings.NoProgressTimeout) +
                    kNoProgressMessageSuffix + SourceErrorLines(in));
      }
    }
    if (now >= nextRender) {
      nextRender = now + kRoundRenderPeriod;
      render(false);
    }
    if (now >= nextSave) {
      nextSave = now + kRoundSavePeriod;
      if (in.save) {
        auto saved = in.save();
        if (!saved) return Fail(saved.error());
      }
    }
  }
}

std::string SourceErrorLines(const RoundInputs& in) {
  auto failures = in.scheduler->Health()->LastFailures();
  std::string out;
  for (const auto& id : in.upstreamOrder) {
    auto it = failures.find(id);
    if (it == failures.end()) continue;
    auto up = in.upstreams.find(id);
    std::string name = up != in.upstreams.end() && up->second ? up->second->Name() : id;
    out += "\n  " + EscapeControl(name) + ": " + EscapeControl(it->second.Message);
  }
  return out;
}

}  // namespace calvane::multipull
