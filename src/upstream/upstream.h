// The upstream contract: a byte source of the archive, the errors it returns
// for a failed range, how any error maps to a health-table failure kind, the
// stall watchdog on response bodies, and the per-route byte meter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "base/timer.h"
#include "egress/health.h"
#include "http/client.h"
#include "tarplan/plan.h"

namespace calvane::multipull {

using namespace std::chrono_literals;

// A stall timeout of 0 or less means this.
inline constexpr Duration kStallTimeoutDefault = 20s;
// A probe size of 0 or less means this many bytes.
inline constexpr int64_t kProbeSizeDefaultBytes = 65536;

// One layer's place in the archive.
struct LayerInfo {
  std::string digest;
  int64_t size = 0;
  int64_t tar_data_offset = 0;

  bool operator==(const LayerInfo&) const = default;
};

// The resolved summary of one archive; every upstream's initialisation
// returns one, and the start-up selection compares them across sources.
struct ArchiveSummary {
  std::string image;
  std::string platform;
  std::string reference;
  std::string resolved_digest;
  std::string etag;
  int64_t total = 0;
  std::string plan_hash;
  std::vector<LayerInfo> layers;

  bool operator==(const ArchiveSummary&) const = default;
};

// Keys "digest", "size", "tar_data_offset".
Json LayerInfoToJson(const LayerInfo& l);
Result<LayerInfo> LayerInfoFromJson(const Json& j);
// Keys "image", "platform", "reference", "resolved_digest", "etag", "total",
// "plan_hash", "layers" (always written, [] when empty).
Json ArchiveSummaryToJson(const ArchiveSummary& p);
// A gateway's plan answer: "session_id", then the plan's keys without "image".
Json GatewayPlanResponseJson(std::string_view session_id, const ArchiveSummary& p);
Result<ArchiveSummary> ArchiveSummaryFromJson(const Json& j);

// Serialisable description of an upstream, as assist nodes receive it.
struct UpstreamDescriptor {
  std::string type;  // "direct", "gateway"; omitted when empty
  int priority = 0;  // omitted when 0
  std::string id;
  std::string name;
  std::string download_url;      // gateway only; omitted when empty
  std::string download_token;    // gateway only; omitted when empty
  std::string repository;        // direct only; omitted when empty
  std::optional<Json> tar_plan;  // direct only: the tar plan's JSON form; omitted when absent

  bool operator==(const UpstreamDescriptor&) const = default;
};

inline constexpr const char* kUpstreamTypeDirect = "direct";
inline constexpr const char* kUpstreamTypeGateway = "gateway";

// Keys in the order "type", "priority", "id", "name", "download_url",
// "download_token", "repository", "tar_plan". Marshal with EncodeJSON.
Json UpstreamDescriptorToJson(const UpstreamDescriptor& d);
Result<UpstreamDescriptor> UpstreamDescriptorFromJson(const Json& j);

// The error record of a failed range or control request. It travels as the
// typed payload of an Error whose text is Err's text and whose cause is Err:
// build it with NewRangeError, find it with As<RangeError>().
struct RangeError {
  int status_code = 0;  // HTTP status; 0 when none applies
  bool protocol = false;
  bool stall = false;
  bool upstream_fatal = false;
  Error err;
};

Error NewRangeError(RangeError re);
// Shorthand for a RangeError around a new leaf error with the given text.
Error NewRangeError(std::string text, int status, bool protocol, bool upstream_fatal);

// Maps any error to a failure kind of the health table. Decides by the first
// RangeError in the chain; otherwise only proxy-authentication wording counts.
egress::FailureKind ClassifyError(const Error& err);

// A registry the client talks to itself (the registry client serves it when
// one is set), or a gateway that serves the archive for it.
enum class UpstreamKind { kDirect, kGateway };

// A byte source of the archive. Implementations are called by many workers at
// once and guard themselves.
class Upstream {
 public:
  virtual ~Upstream() = default;

  // The download is over: release sessions and idle connections. Errors are
  // not reported.
  virtual void Complete(const Ctx& ctx, const std::vector<http::ClientPtr>& clients) = 0;
  // Stable identity: the health table's upstream key and the scheduler's
  // gateway ID.
  virtual std::string ID() const = 0;
  // Display label.
  virtual std::string Name() const = 0;
  // Exactly length bytes of the archive from offset, then ErrEOF. ctx bounds
  // the whole request; closing the stream ends it. stall_timeout <= 0 means
  // kStallTimeoutDefault. A null client means a default one.
  virtual Result<ReadCloserPtr> OpenRange(const Ctx& ctx, const http::ClientPtr& client, int64_t offset,
                                          int64_t length, Duration stall_timeout) = 0;
  // Lower is preferred.
  virtual int Priority() const = 0;
  // Reads one small range in full; no error means this lane can use this
  // upstream. probe_size <= 0 means kProbeSizeDefaultBytes.
  virtual Result<void> Probe(const Ctx& ctx, const http::ClientPtr& client, int64_t probe_size,
                             Duration stall_timeout) = 0;
  virtual UpstreamKind Kind() const = 0;
  // Whether assist nodes may be sent this upstream: never one that needs
  // credentials or skips TLS verification.
  virtual bool Shareable() const = 0;
  // What assist nodes receive for this upstream.
  virtual UpstreamDescriptor Descriptor() const = 0;
  // The tar plan this source resolved the archive to; null for a source
  // that only serves bytes of someone else's plan (a gateway).
  virtual tarplan::PlanPtr TarPlan() const { return nullptr; }
  // The client through which this source answered its plan's requests in
  // this process; null when it did not (restored from a descriptor, or a
  // gateway). Only compared, never used to send.
  virtual const http::Client* PlanAnsweredThrough() const { return nullptr; }
};

using UpstreamPtr = std::shared_ptr<Upstream>;

// The stall watchdog around a response body: a read that brings no data for
// timeout fails with a Stall RangeError "upstream stalled for 20s with no
// data". It measures silence, not duration: each read that brings data
// notes the time, and the timer, when it fires early, waits out the rest.
//
// When the timer fires it cancels the request (which wakes a blocked read on
// an HTTP body) but does not close the body itself: a body is not safe to
// close from another thread while a read is inside it, and timer callbacks
// must stay short. The body is closed by Close, or by the read that observes
// the stall.
class StallReadCloser : public ReadCloser {
 public:
  StallReadCloser(ReadCloserPtr body, CancelFunc cancel, Duration timeout);
  ~StallReadCloser() override;
  StallReadCloser(const StallReadCloser&) = delete;
  StallReadCloser& operator=(const StallReadCloser&) = delete;

  Result<size_t> Read(std::span<char> buf) override;
  // Closing twice returns no error the second time.
  Result<void> Close() override;

  bool stalled() const;

 private:
  struct State;
  ReadCloserPtr body_;
  CancelFunc cancel_;
  Duration timeout_;
  std::shared_ptr<State> state_;  // mu, timer, stalled, closed; shared with the timer callback
};

// Wraps body in the watchdog. timeout <= 0 means kStallTimeoutDefault.
ReadCloserPtr NewStallReadCloser(ReadCloserPtr body, CancelFunc cancel, Duration timeout);

// "upstream stalled for %s with no data"
Error StallError(Duration timeout);

// A context for one of n routes still to try (this one included): with a
// parent deadline and n > 1 it gets now + (time left) / n, else it is a plain
// cancellable child.
std::pair<Ctx, CancelFunc> RouteContext(const Ctx& parent, int n, Instant now = Now());

// Reads body to its end, discarding it, and closes it in every case. A read
// error is returned as it is; a byte count other than expected gives a
// Protocol RangeError around ErrUnexpectedEOF.
Result<void> ConsumeProbe(ReadCloserPtr body, int64_t expected);

// One lane's byte meter, read without locks by progress reporting.
struct RouteMeter {
  explicit RouteMeter(std::string n) : name(std::move(n)) {}
  std::string name;
  std::atomic<int64_t> in_flight{0};  // range requests of this route currently open
  std::atomic<int64_t> bytes{0};     // bytes read through this route so far
};

using RouteMeterPtr = std::shared_ptr<RouteMeter>;

// A stream that feeds a meter: every read adds its byte count, also when it
// reports an error; close forwards.
class RouteReader : public ReadCloser {
 public:
  RouteReader(ReadCloserPtr body, RouteMeterPtr meter) : body_(std::move(body)), meter_(std::move(meter)) {}
  Result<size_t> Read(std::span<char> buf) override;
  Result<void> Close() override;

 private:
  ReadCloserPtr body_;
  RouteMeterPtr meter_;
};

}  // namespace calvane::multipull
