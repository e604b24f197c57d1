#include "upstream/upstream.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "base/json_field.h"
#include "base/text.h"
#include "upstream/gateway_protocol.h"

namespace calvane::multipull {

namespace {

constexpr size_t kProbeBufferBytes = 32 * 1024;

// "407" as a number of its own. Error texts quote request URLs, and a blob
// digest holds "407" in about one case in seventy; a bare substring match
// would take those network errors for a proxy login failure and disable
// the whole lane.
bool ContainsStatus407(std::string_view text) {
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (size_t pos = text.find("407"); pos != std::string_view::npos; pos = text.find("407", pos + 1)) {
    bool before = pos > 0 && alnum(text[pos - 1]);
    bool after = pos + 3 < text.size() && alnum(text[pos + 3]);
    if (!before && !after) return true;
  }
  return false;
}

}  // namespace

Json LayerInfoToJson(const LayerInfo& l) {
  Json j = Json::object();
  j["digest"] = l.digest;
  j["size"] = l.size;
  j["tar_data_offset"] = l.tar_data_offset;
  return j;
}

Result<LayerInfo> LayerInfoFromJson(const Json& j) {
  if (!j.is_object()) return Fail("decode layer info: not an object");
  LayerInfo l;
  JsonFields f(j, "");
  for (auto r :
       {f.Optional("digest", l.digest), f.Optional("size", l.size), f.Optional("tar_data_offset", l.tar_data_offset)}) {
    if (!r) return Fail(Error::Wrap("decode layer info", r.error()));
  }
  return l;
}

Json ArchiveSummaryToJson(const ArchiveSummary& p) {
  Json j = Json::object();
  j["image"] = p.image;
  j["platform"] = p.platform;
  j["reference"] = p.reference;
  j["resolved_digest"] = p.resolved_digest;
  j["etag"] = p.etag;
  j["total"] = p.total;
  j["plan_hash"] = p.plan_hash;
  Json layers = Json::array();
  for (const auto& l : p.layers) layers.push_back(LayerInfoToJson(l));
  j["layers"] = std::move(layers);
  return j;
}

Json GatewayPlanResponseJson(std::string_view session_id, const ArchiveSummary& p) {
  Json plan = ArchiveSummaryToJson(p);
  Json j = Json::object();
  j[gateway::kSessionIdKey] = std::string(session_id);
  for (const char* k : {"reference", "platform", "resolved_digest", "etag", "total", "plan_hash", "layers"}) {
    j[k] = std::move(plan[k]);
  }
  return j;
}

Result<ArchiveSummary> ArchiveSummaryFromJson(const Json& j) {
  if (!j.is_object()) return Fail("decode plan: not an object");
  ArchiveSummary p;
  JsonFields f(j, "");
  auto fail = [](const Error& e) { return Fail(Error::Wrap("decode plan", e)); };
  for (auto [key, out] : {std::pair{"image", &p.image},
                          {"platform", &p.platform},
                          {"reference", &p.reference},
                          {"resolved_digest", &p.resolved_digest},
                          {"etag", &p.etag},
                          {"plan_hash", &p.plan_hash}}) {
    if (auto r = f.Optional(key, *out); !r) return fail(r.error());
  }
  if (auto r = f.Optional("total", p.total); !r) return fail(r.error());
  auto layers = f.Array("layers");
  if (!layers) return fail(layers.error());
  if (*layers) {
    for (const auto& lj : **layers) {
      auto l = LayerInfoFromJson(lj);
      if (!l) return Fail(l.error());
      p.layers.push_back(std::move(*l));
    }
  }
  return p;
}

Json UpstreamDescriptorToJson(const UpstreamDescriptor& d) {
  Json j = Json::object();
  if (!d.type.empty()) j["type"] = d.type;
  if (d.priority != 0) j["priority"] = d.priority;
  j["id"] = d.id;
  j["name"] = d.name;
  if (!d.download_url.empty()) j["download_url"] = d.download_url;
  if (!d.download_token.empty()) j["download_token"] = d.download_token;
  if (!d.repository.empty()) j["repository"] = d.repository;
  if (d.tar_plan && !d.tar_plan->is_null()) j["tar_plan"] = *d.tar_plan;
  return j;
}

Result<UpstreamDescriptor> UpstreamDescriptorFromJson(const Json& j) {
  if (!j.is_object()) return Fail("decode upstream descriptor: not an object");
  UpstreamDescriptor d;
  JsonFields f(j, "");
  auto fail = [](const Error& e) { return Fail(Error::Wrap("decode upstream descriptor", e)); };
  for (auto [key, out] : {std::pair{"type", &d.type},
                          {"id", &d.id},
                          {"name", &d.name},
                          {"download_url", &d.download_url},
                          {"download_token", &d.download_token},
                          {"repository", &d.repository}}) {
    if (auto r = f.Optional(key, *out); !r) return fail(r.error());
  }
  if (auto r = f.Optional("priority", d.priority); !r) return fail(r.error());
  auto plan = f.Object("tar_plan");
  if (!plan) return fail(plan.error());
  if (*plan) d.tar_plan = **plan;
  return d;
}

Error NewRangeError(RangeError re) {
  if (!re.err) re.err = Error::New("range request failed");
  std::string text = re.err.message();
  Error cause = re.err;
  return Error::WithPayload<RangeError>(std::move(text), std::move(re), cause);
}

Error NewRangeError(std::string text, int status, bool protocol, bool upstream_fatal) {
  return NewRangeError(RangeError{.status_code = status,
                                  .protocol = protocol,
                                  .upstream_fatal = upstream_fatal,
                                  .err = Error::New(std::move(text))});
}

egress::FailureKind ClassifyError(const Error& err) {
  if (!err) return egress::kFailureTransient;
  if (const RangeError* re = err.As<RangeError>()) {
    if (re->upstream_fatal) return egress::kFailureUpstreamFatal;
    if (re->protocol) return egress::kFailureProtocol;
    switch (re->status_code) {
      case 400:
      case 404:
      case 412:
      case 416:
        return egress::kFailureProtocol;
      case 401:
      case 403:
        return egress::kFailureAuth;
      case 407:
        return egress::kFailureProxy;
      default:
        break;
    }
  }
  // The one place where text decides: proxies and libcurl report a failed
  // proxy login only in words.
  std::string text = ToLower(err.message());
  if (Contains(text, "proxy authentication required") || ContainsStatus407(text)) return egress::kFailureProxy;
  return egress::kFailureTransient;
}

Error StallError(Duration timeout) {
  return NewRangeError(RangeError{
      .stall = true, .err = Error::New(fmt::format("upstream stalled for {} with no data", DurationText(timeout)))});
}

struct StallReadCloser::State {
  std::mutex mu;
  std::shared_ptr<Timer> timer;
  bool stalled = false;
  bool closed = false;
  // When the last data came, in steady-clock ticks. Reads only store it;
  // the timer, on firing, re-arms itself for the silence still owed, so a
  // busy body costs no timer work per read.
  std::atomic<Clock::rep> last_data{0};
};

StallReadCloser::StallReadCloser(ReadCloserPtr b, CancelFunc c, Duration t)
    : body_(std::move(b)),
      cancel_(std::move(c)),
      timeout_(t <= Duration::zero() ? kStallTimeoutDefault : t),
      state_(std::make_shared<State>()) {
  state_->last_data.store(Now().time_since_epoch().count(), std::memory_order_relaxed);
  std::weak_ptr<State> weak = state_;
  CancelFunc cancel_copy = cancel_;
  const Duration timeout = timeout_;
  auto timer = Timer::AfterFunc(timeout_, [weak, cancel_copy, timeout] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lk(s->mu);
      if (s->closed) return;
      const Instant last{Clock::duration(s->last_data.load(std::memory_order_relaxed))};
      const Duration silent = Now() - last;
      if (silent < timeout) {
        s->timer->Reset(timeout - silent);
        return;
      }
      s->stalled = true;
    }
    if (cancel_copy) cancel_copy();
  });
  std::lock_guard lk(state_->mu);
  state_->timer = std::move(timer);
}

StallReadCloser::~StallReadCloser() { (void)Close(); }

bool StallReadCloser::stalled() const {
  std::lock_guard lk(state_->mu);
  return state_->stalled;
}

Result<size_t> StallReadCloser::Read(std::span<char> buf) {
  {
    std::lock_guard lk(state_->mu);
    if (state_->closed) return Fail(kErrClosed);
  }
  auto r = body_->Read(buf);
  if (r && *r > 0) {
    state_->last_data.store(Now().time_since_epoch().count(), std::memory_order_relaxed);
    return r;
  }
  if (!r) {
    bool st;
    {
      std::lock_guard lk(state_->mu);
      st = state_->stalled;
    }
    if (st) return Fail(StallError(timeout_));
  }
  return r;
}

Result<void> StallReadCloser::Close() {
  {
    std::lock_guard lk(state_->mu);
    if (state_->closed) return Ok();
    state_->closed = true;
    if (state_->timer) state_->timer->Stop();
  }
  Result<void> r = body_ ? body_->Close() : Ok();
  if (cancel_) cancel_();
  return r;
}

ReadCloserPtr NewStallReadCloser(ReadCloserPtr body, CancelFunc cancel, Duration timeout) {
  return std::make_unique<StallReadCloser>(std::move(body), std::move(cancel), timeout);
}

std::pair<Ctx, CancelFunc> RouteContext(const Ctx& parent, int n, Instant now) {
  auto deadline = parent->Deadline();
  if (deadline && n > 1) {
    auto share = (*deadline - now) / n;
    return WithDeadline(parent, now + share);
  }
  return WithCancel(parent);
}

Result<void> ConsumeProbe(ReadCloserPtr body, int64_t expected) {
  std::vector<char> buf(kProbeBufferBytes);
  int64_t total = 0;
  for (;;) {
    auto r = body->Read(buf);
    if (!r) {
      if (r.error().Is(kErrEOF)) break;
      (void)body->Close();
      return Fail(r.error());
    }
    total += static_cast<int64_t>(*r);
  }
  (void)body->Close();
  if (total != expected) return Fail(NewRangeError(RangeError{.protocol = true, .err = kErrUnexpectedEOF}));
  return Ok();
}

Result<size_t> RouteReader::Read(std::span<char> buf) {
  auto r = body_->Read(buf);
  if (r && meter_) meter_->bytes.fetch_add(static_cast<int64_t>(*r), std::memory_order_relaxed);
  return r;
}

Result<void> RouteReader::Close() { return body_->Close(); }

}  // namespace calvane::multipull
