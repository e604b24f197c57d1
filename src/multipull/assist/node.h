// The assist node: the helping side of a shared pull. It joins the target's
// session, rebuilds the upstreams the target advertises, and runs one worker
// per stream on its own lanes; the workers lease chunks from the target,
// read them over the node's lanes and upload them into the target's part
// file. The node writes no file of its own.
//
//   AssistOptions o;
//   o.SessionURL = "http://192.168.1.20:9234/session/abc...";
//   o.stderr_writer = &platform::Stderr();
//   auto done = RunAssist(ctx, o);  // ends when the target has finished
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "egress/health.h"
#include "egress/lane.h"
#include "http/client.h"
#include "multipull/assist/protocol.h"
#include "multipull/engine/worker.h"

namespace calvane::multipull {

using namespace std::chrono_literals;

inline constexpr Duration kAssistJoinTimeout = 15s;
inline constexpr Duration kLaneStatusReportTimeout = 2s;
inline constexpr Duration kAssistStatusPeriod = 1s;
// Streams per lane when none is given: a lone direct lane, and otherwise.
inline constexpr int kAssistStreamsLoneDirectLane = 4;
inline constexpr int kAssistStreamsPerLaneOtherwise = 1;
// Random bytes behind a generated node ID (7 base32 characters).
inline constexpr int kNodeIDRandomBytes = 4;
inline constexpr const char* kNodeIDFallbackHost = "node";
// What a node records for an upstream the target lists as disabled.
inline constexpr const char* kDisabledByTargetMessage = "disabled by target";

struct AssistOptions {
  int per_proxy_concurrency = 0;           // below 1: 4 on a lone direct lane, else 1
  std::string session_url;                 // the share URL
  std::string node_id;                     // empty: generated
  std::vector<egress::Lane> lanes;         // empty: the system route "direct"
  Duration stall_timeout{};                // 0 or less: 20 s
  int64_t probe_size = 0;                  // 0 or less: 65536
  Writer* stderr_writer = nullptr;         // null: discarded
  // How each worker is set up before it runs; tests shorten poll periods.
  std::function<void(Worker&)> configure_worker;
};

// Returns when every worker has ended: nothing when the target finished or
// the caller cancelled, else the first worker error.
Result<void> RunAssist(const Ctx& ctx, AssistOptions opts);

// The host name (or "node"), "-" and RandomID(4).
Result<std::string> GenerateNodeID(const std::function<std::string()>& hostname);

// The node's side of the protocol: a work client that speaks HTTP to the
// target instead of calling its scheduler. Safe for concurrent use by every
// worker of the node.
class RemoteClient : public WorkClient, public LaneStatusClient {
 public:
  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;
  ~RemoteClient() override;

  // 410 sets Finished and fails with "target download already finished".
  Result<JoinResponse> Join(const Ctx& ctx, const std::string& node_id, const std::vector<egress::Lane>& lanes);
  // ErrNoTaskAvailable on 204, and on 410 (which also sets Finished).
  Result<Task> Lease(const Ctx& ctx, const egress::Lane& lane, const std::vector<std::string>& ready,
                     const std::map<std::string, double>& speeds) override;
  // Streams exactly the task's length; a stream that ends early aborts the
  // request. 409 wraps ErrStaleTaskLease, 500 is a TargetError.
  Result<void> Upload(const Ctx& ctx, const egress::Lane& lane, const Task& task, ReadCloser& stream) override;
  // The error itself is not sent. 204 and 410 are success.
  Result<void> Fail(const Ctx& ctx, const egress::Lane& lane, const Task& task, const Error& err) override;
  bool Finished() override { return finished_.load(); }
  // Never fails: every failure and the answer are ignored.
  void ReportLaneStatus(const Ctx& ctx, const egress::Lane& lane, const std::string& upstream_id,
                        const egress::GatewayStatus& status) override;

  // The node's own health table, shared by all its workers.
  const std::shared_ptr<egress::HealthTable>& Health() const { return health_; }
  const std::string& SessionURL() const { return session_url_; }
  void CloseIdleConnections();

  // The time of health records; tests replace it.
  const TimeSource* clock = &SystemClock();

 private:
  friend Result<std::shared_ptr<RemoteClient>> NewRemoteClient(std::string_view share_url);
  RemoteClient() = default;

  struct Exchange;
  // One request to sessionURL + path; a body is sent as JSON.
  Result<Exchange> Post(const Ctx& ctx, const std::string& path, const Json* body);
  std::string node() const;

  std::shared_ptr<egress::HealthTable> health_;
  std::string session_url_;
  http::ClientPtr http_;
  mutable std::mutex mu_;  // guards nodeID
  std::string node_id_;
  std::atomic<bool> finished_{false};
};

using RemoteClientPtr = std::shared_ptr<RemoteClient>;

// Trims white space and trailing "/"; the rest must parse with a scheme and a
// host, else "invalid assist session URL %q" (with the URL as given).
Result<RemoteClientPtr> NewRemoteClient(std::string_view share_url);

// The transport of the client that talks to the target: never proxied,
// certificates checked, no overall time limit.
http::TransportOptions RemoteTransportOptions();

// The node's worker observer: prints probe results and counts delivered
// chunks for the status line. Every line is written under mu.
class AssistObserver : public WorkerObserver {
 public:
  // terminal: lines overwrite themselves and running lines are shown.
  AssistObserver(Writer* stderr_writer, bool terminal, Instant started_at);

  void OnChunkDone(const egress::Lane& lane, const Task& task, Duration elapsed, const Error& err) override;
  void OnProbe(const egress::Lane& lane, const UpstreamPtr& upstream, bool ok, double speed,
               const Error& err) override;

  // "[assist] %d chunks, %s (%s/s)", or the final form
  // "[assist] finished: %d chunks, %s (avg %s/s)".
  std::string StatusLine(bool final, Instant now) const;
  // Writes the running line (terminal only) or the final line.
  void PrintStatus(bool final, Instant now = Now());
  // Any other line, as it is.
  void PrintLine(std::string_view line);

  int64_t CompletedChunks() const { return completed_.load(); }
  int64_t CompletedBytes() const { return bytes_.load(); }

 private:
  Writer* stderr_;
  bool terminal_;
  std::mutex mu_;
  std::atomic<int64_t> completed_{0};
  std::atomic<int64_t> bytes_{0};
  Instant started_at_;
};

}  // namespace calvane::multipull
