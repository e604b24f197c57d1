/*
 * Serves byte ranges of an in-memory archive, with failures, stalls, gates and throttling scripted
 * per request. OpenRange and Probe count the call, draw a step from NextStep and pass it to Open,
 * which returns an error or a FakeBody wrapped in a stall reader. Probe consumes that body itself,
 * while OpenRange hands it to the caller. One mutex guards scripts and defaults; the counts live
 * in a separate block with its own.
 */
#include "support/fake_upstream.h"

#include <algorithm>
#include <functional>
#include <random>

#include <fmt/format.h>

namespace calvane::testing {

namespace {

// Throttled bodies hand out at most this much per read, so the speed limit
// is smooth and a cancellation is noticed quickly.
constexpr int64_t kThrottledReadBytes = 16 * 1024;

}  // namespace

void FakeGate::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

int FakeGate::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

// Blocks until the gate opens or ctx ends. The registration is made before mu_ is locked and so
// torn down after it is unlocked; its callback takes mu_ too, and the opposite order could
// deadlock.
bool FakeGate::Pass(const Ctx& ctx) {
  CancelRegistration wake(ctx, [this] {
    // Notifying under mu_ keeps the wake-up from falling between a waiter's check of ctx and its
    // going to sleep, where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  ++waiting_;
  cv_.wait(lock, [&] { return open_ || ctx->Done(); });
  --waiting_;
  // If the gate opened and ctx ended together, this counts as passed.
  return open_;
}

// Held apart from the upstream so that a body can outlive it: bodies reach the counts through a
// weak pointer and stop counting once the block is gone.
struct FakeUpstream::Shared {
  std::mutex mu;
  FakeCounts counts;
};

namespace {

// The body of one range. pos_ counts from the start of the range and offset_ shifts it into the
// archive; the stall and gate thresholds are compared with pos_, not with archive positions.
class FakeBody : public ReadCloser {
 public:
  FakeBody(std::shared_ptr<const std::string> archive, int64_t offset, int64_t serve, const FakeStep& step, Ctx ctx,
           CancelFunc cancel, std::function<void(int64_t, bool)> account)
      : archive_(std::move(archive)),
        offset_(offset),
        serve_(serve),
        stall_after_(step.stall_after_bytes),
        bps_(step.bytes_per_second),
        gate_(step.gate),
        gate_after_(step.gate_after_bytes),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        account_(std::move(account)) {}
  // A body dropped without Close still ends its context; after a Close this cancels a second time.
  ~FakeBody() override { cancel_(); }

  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return Fail(kErrClosed);
    if (ctx_->Done()) return Fail(ctx_->Err());
    if (pos_ >= serve_) return Fail(kErrEOF);
    if (buf.empty()) return size_t{0};
    // A negative threshold means no stall. The stall is counted once, however often Read is called
    // again, and the wait lasts until the context ends. Being checked before the gate, a stall at
    // the same position wins.
    if (stall_after_ >= 0 && pos_ >= stall_after_) {
      if (!stalled_) {
        stalled_ = true;
        account_(0, true);
      }
      ctx_->Wait();
      return Fail(ctx_->Err());
    }
    if (gate_ && pos_ >= gate_after_) {
      if (!gate_->Pass(ctx_)) return Fail(ctx_->Err());
      // Dropping the gate also lifts the cap it puts on n below.
      gate_.reset();
    }
    int64_t n = std::min<int64_t>(static_cast<int64_t>(buf.size()), serve_ - pos_);
    // Ends the read exactly at the threshold: with a stall after 100 bytes, pos_ at 90 and a
    // 64-byte buffer, n becomes 10 and the next Read stalls. The checks above leave pos_ below
    // both thresholds here, so n stays positive.
    if (stall_after_ >= 0) n = std::min(n, stall_after_ - pos_);
    if (gate_) n = std::min(n, gate_after_ - pos_);
    if (bps_ > 0) {
      n = std::min(n, kThrottledReadBytes);
      // The time is spent before the bytes are handed out: 16384 bytes at 65536 per second wait
      // 0.25 s. Cancellation during the pause delivers nothing and leaves pos_ alone.
      auto pause = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(static_cast<double>(n) /
                                                                                      static_cast<double>(bps_)));
      if (ctx_->WaitFor(pause)) return Fail(ctx_->Err());
    }
    for (int64_t i = 0; i < n; ++i) {
      int64_t at = offset_ + pos_ + i;
      // Only a long body at the archive's end reads past it. For a 100-byte archive, offset 90 and
      // length 10, the eleventh byte is at 100 and becomes 'x'; a range ending earlier gets the
      // real next byte.
      buf[static_cast<size_t>(i)] = at < static_cast<int64_t>(archive_->size()) ? (*archive_)[static_cast<size_t>(at)] : 'x';
    }
    pos_ += n;
    account_(n, false);
    return static_cast<size_t>(n);
  }

  Result<void> Close() override {
    closed_ = true;
    cancel_();
    return Ok();
  }

 private:
  std::shared_ptr<const std::string> archive_;
  int64_t offset_;
  int64_t serve_;
  int64_t stall_after_;
  int64_t bps_;
  std::shared_ptr<FakeGate> gate_;  // until passed
  int64_t gate_after_;
  Ctx ctx_;
  CancelFunc cancel_;
  std::function<void(int64_t, bool)> account_;
  int64_t pos_ = 0;
  bool stalled_ = false;
  bool closed_ = false;
};

}  // namespace

// The standard fixes the output of mt19937, so equal sizes and seeds give equal bytes on any
// platform.
std::shared_ptr<const std::string> MakeArchive(int64_t size, uint32_t seed) {
  auto s = std::make_shared<std::string>(static_cast<size_t>(size), '\0');
  std::mt19937 gen(seed);
  for (auto& c : *s) c = static_cast<char>(gen() & 0xff);
  return s;
}

FakeUpstream::FakeUpstream(std::string id, std::string name, int priority, std::shared_ptr<const std::string> archive)
    : id_(std::move(id)),
      name_(std::move(name)),
      priority_(priority),
      archive_(std::move(archive)),
      shared_(std::make_shared<Shared>()) {}

void FakeUpstream::SetBytesPerSecond(int64_t bps) {
  std::lock_guard lock(mu_);
  bps_ = bps;
}

// Replaces whatever is left of an earlier script rather than adding to it.
void FakeUpstream::ScriptRanges(std::vector<FakeStep> steps) {
  std::lock_guard lock(mu_);
  range_script_.assign(steps.begin(), steps.end());
}

void FakeUpstream::ScriptProbes(std::vector<FakeStep> steps) {
  std::lock_guard lock(mu_);
  probe_script_.assign(steps.begin(), steps.end());
}

void FakeUpstream::SetRangeDefault(FakeStep step) {
  std::lock_guard lock(mu_);
  range_default_ = step;
}

void FakeUpstream::SetProbeDefault(FakeStep step) {
  std::lock_guard lock(mu_);
  probe_default_ = step;
}

// The client's address is just a lookup key and is not dereferenced, so requests must come through
// that same object to match.
void FakeUpstream::SetClientDefaults(const http::Client* client, FakeStep range, FakeStep probe) {
  std::lock_guard lock(mu_);
  per_client_[client] = {range, probe};
}

FakeCounts FakeUpstream::Counts() const {
  std::lock_guard lock(shared_->mu);
  return shared_->counts;
}

// A scripted step is used up first, then the client's default, then the general one. With two
// scripted steps, the third call gets a default.
FakeStep FakeUpstream::NextStep(bool probe, const http::Client* client) {
  std::lock_guard lock(mu_);
  auto& script = probe ? probe_script_ : range_script_;
  FakeStep step;
  if (!script.empty()) {
    step = script.front();
    script.pop_front();
  } else if (auto it = per_client_.find(client); it != per_client_.end()) {
    step = probe ? it->second.second : it->second.first;
  } else {
    step = probe ? probe_default_ : range_default_;
  }
  // A negative rate takes the upstream's current one, while 0 stays 0 and leaves the body
  // unthrottled.
  if (step.bytes_per_second < 0) step.bytes_per_second = bps_;
  return step;
}

Result<ReadCloserPtr> FakeUpstream::Open(const Ctx& ctx, bool probe, const FakeStep& step, int64_t offset, int64_t length,
                                         Duration stall_timeout) {
  int64_t total = static_cast<int64_t>(archive_->size());
  // A length of zero is refused too, so probing an empty archive fails here. The caller has
  // already drawn the step by then, so a refused range still uses up a scripted one.
  if (offset < 0 || length <= 0 || offset + length > total) {
    return Fail(multipull::NewRangeError("invalid tar offset or length", 0, true, false));
  }
  const bool fails = step.upstream_fatal || step.protocol || step.status != 0;
  // A failing step has no body to wait in, so its gate is passed here, before the error, and
  // gate_after_bytes plays no part.
  if (fails && step.gate && !step.gate->Pass(ctx)) return Fail(ctx->Err());
  if (step.upstream_fatal) {
    return Fail(multipull::NewRangeError(fmt::format("registry range returned HTTP {}", step.status ? step.status : 404),
                                         step.status ? step.status : 404, false, true));
  }
  if (step.protocol) {
    return Fail(multipull::NewRangeError(
        fmt::format("gateway {} invalid Content-Range \"bytes 0-0/1\" (want bytes {}-{}/{})", name_, offset,
                    offset + length - 1, total),
        0, true, false));
  }
  if (step.status != 0) {
    return Fail(multipull::NewRangeError(
        fmt::format("gateway {} range {}-{}: HTTP {}: fake", name_, offset, offset + length - 1, step.status),
        step.status, false, false));
  }
  // For a length of 100 this serves 101 bytes or 99; with both flags set they cancel out.
  int64_t serve = length + (step.long_body ? 1 : 0) - (step.short_body ? 1 : 0);
  auto [rctx, cancel] = WithCancel(ctx);
  std::weak_ptr<Shared> weak = shared_;
  auto account = [weak, probe](int64_t n, bool stalled) {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      (probe ? s->counts.probed : s->counts.served) += n;
      if (stalled) ++s->counts.stalled;
    }
  };
  auto body = std::make_unique<FakeBody>(archive_, offset, serve, step, rctx, cancel, std::move(account));
  // The wrapper gets the same cancel as the body, so calling it wakes a Read blocked at a stall, a
  // gate or a throttle pause.
  return multipull::NewStallReadCloser(std::move(body), cancel, stall_timeout);
}

void FakeUpstream::Complete(const Ctx&, const std::vector<http::ClientPtr>&) {
  std::lock_guard lock(shared_->mu);
  ++shared_->counts.completes;
}

Result<ReadCloserPtr> FakeUpstream::OpenRange(const Ctx& ctx, const http::ClientPtr& client, int64_t offset,
                                              int64_t length, Duration stall_timeout) {
  {
    // Counted before Open, so refused and failing ranges are included. The lock is released first
    // because Open may wait at a gate, and Counts must stay callable meanwhile.
    std::lock_guard lock(shared_->mu);
    ++shared_->counts.ranges;
  }
  return Open(ctx, false, NextStep(false, client.get()), offset, length, stall_timeout);
}

Result<void> FakeUpstream::Probe(const Ctx& ctx, const http::ClientPtr& client, int64_t probe_size,
                                 Duration stall_timeout) {
  {
    std::lock_guard lock(shared_->mu);
    ++shared_->counts.probes;
  }
  if (probe_size <= 0) probe_size = multipull::kProbeSizeDefaultBytes;
  // Capped at the archive's size, since Open refuses a longer range: a 1000-byte archive is probed
  // with 1000 bytes at most.
  int64_t n = std::min<int64_t>(probe_size, static_cast<int64_t>(archive_->size()));
  auto body = Open(ctx, true, NextStep(true, client.get()), 0, n, stall_timeout);
  if (!body) return Fail(body.error());
  return multipull::ConsumeProbe(std::move(*body), n);
}

Result<std::string> ReadUpstreamRange(multipull::Upstream& up, const std::shared_ptr<http::Client>& client,
                                      int64_t offset, int64_t length, Duration stall) {
  auto r = up.OpenRange(Background(), client, offset, length, stall);
  if (!r) return Fail(r.error());
  StringWriter out;
  auto n = Copy(out, **r);
  (void)(*r)->Close();
  if (!n) return Fail(n.error());
  return out.str();
}

}  // namespace calvane::testing
