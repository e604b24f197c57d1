#include "multipull/assist/node.h"

#include <fmt/format.h>

#include <condition_variable>
#include <thread>

#include "base/random.h"
#include "base/text.h"
#include "egress/transport.h"
#include "multipull/engine/progress.h"
#include "upstream/selection.h"
#include "platform/net.h"

namespace calvane::multipull {

namespace {

inline constexpr const char* kEraseLine = "\r\x1b[K";

// What the run's main task waits for. Each worker reports at most one error,
// so pushing never blocks.
struct WorkerEvents {
  // Guards errors and running; cv is notified under it after each worker ends.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Error> errors;
  size_t running = 0;
};

}  // namespace

// A missing hostname function and an empty hostname both take the fallback. With host "box" the
// result is "box-" followed by the random suffix, so two runs on one host get different IDs.
Result<std::string> GenerateNodeID(const std::function<std::string()>& hostname) {
  std::string host = hostname ? hostname() : "";
  if (host.empty()) host = kNodeIDFallbackHost;
  auto suffix = RandomID(kNodeIDRandomBytes);
  if (!suffix) return Fail(Error::Wrap("generate assist node ID", suffix.error()));
  return host + "-" + *suffix;
}

AssistObserver::AssistObserver(Writer* stderr_writer, bool terminal, Instant started_at)
    : stderr_(stderr_writer), terminal_(terminal), started_at_(started_at) {}

// Failed chunks count for nothing. The two counters change one after the other without a lock, so
// a status line drawn in between may show a chunk whose bytes are not yet added.
void AssistObserver::OnChunkDone(const egress::Lane&, const Task& task, Duration, const Error& err) {
  if (err) return;
  completed_.fetch_add(1);
  bytes_.fetch_add(task.length);
}

void AssistObserver::OnProbe(const egress::Lane& lane, const UpstreamPtr& upstream, bool ok, double speed,
                             const Error& err) {
  std::string name = upstream ? upstream->Name() : "";
  if (ok) {
    PrintLine(
        fmt::format("[assist] lane {} -> {} READY ({}/s)\n", lane.id, name, FormatBytes(static_cast<int64_t>(speed))));
  } else {
    PrintLine(fmt::format("[assist] lane {} -> {} failed: {}\n", lane.id, name, err.message()));
  }
}

std::string AssistObserver::StatusLine(bool final, Instant now) const {
  double elapsed = std::chrono::duration<double>(now - started_at_).count();
  int64_t done = completed_.load();
  int64_t sum = bytes_.load();
  int64_t speed = elapsed > 0 ? static_cast<int64_t>(static_cast<double>(sum) / elapsed) : 0;
  if (final) return fmt::format("[assist] finished: {} chunks, {} (avg {}/s)", done, FormatBytes(sum), FormatBytes(speed));
  return fmt::format("[assist] {} chunks, {} ({}/s)", done, FormatBytes(sum), FormatBytes(speed));
}

void AssistObserver::PrintStatus(bool final, Instant now) {
  if (!terminal_ && !final) return;
  std::string line = StatusLine(final, now);
  std::string text = terminal_ ? kEraseLine + line : line;
  if (final) text += "\n";
  std::lock_guard lock(mu_);
  if (stderr_ != nullptr) (void)WriteString(*stderr_, text);
}

void AssistObserver::PrintLine(std::string_view line) {
  // On a terminal the status line has no line feed yet: clear it first so
  // the message starts at the left edge; the next tick redraws the status.
  std::string text = terminal_ ? kEraseLine + std::string(line) : std::string(line);
  std::lock_guard lock(mu_);
  if (stderr_ != nullptr) (void)WriteString(*stderr_, text);
}

Result<void> RunAssist(const Ctx& ctx, AssistOptions opts) {
  DiscardWriter discard;
  Writer& out = opts.stderr_writer != nullptr ? *opts.stderr_writer : discard;

  // Lanes and streams.
  std::vector<egress::Lane> lanes = opts.lanes;
  if (lanes.empty()) lanes.push_back(egress::SystemRouteLane());
  int streams = opts.per_proxy_concurrency;
  if (streams < 1) {
    streams = lanes.size() == 1 && lanes[0].direct ? kAssistStreamsLoneDirectLane : kAssistStreamsPerLaneOtherwise;
  }
  if (auto r = egress::CheckStreamCount(lanes.size(), streams); !r) return r;
  std::vector<egress::Lane> expanded = egress::ExpandConcurrency(lanes, streams);

  // Node ID: every lane key becomes node ID, "/" and lane ID.
  std::string node_id = opts.node_id;
  if (node_id.empty()) {
    auto id = GenerateNodeID(platform::Hostname);
    if (!id) return Fail(id.error());
    node_id = *id;
  }
  for (auto& lane : expanded) lane.node_id = node_id;

  auto made = NewRemoteClient(opts.session_url);
  if (!made) return Fail(made.error());
  RemoteClientPtr client = *made;

  Result<JoinResponse> joined = [&] {
    auto [jctx, cancel] = WithTimeout(ctx, kAssistJoinTimeout);
    CancelGuard guard(cancel);
    return client->Join(jctx, node_id, expanded);
  }();
  if (!joined) return Fail(joined.error());
  const JoinResponse& session = *joined;
  if (session.total < 1 || session.chunk_size < 1) return Fail("invalid assist total or chunk size");
  (void)WriteString(
      out, fmt::format("[assist] joined {} ({}, {}) with {} lane(s) across {} upstream(s)\n", session.image,
                       session.platform, FormatBytes(session.total), expanded.size(), session.upstreams.size()));

  // The target's upstreams, in its order.
  std::map<std::string, UpstreamPtr> upstreams;
  std::vector<std::string> order;
  for (const auto& d : session.upstreams) {
    auto up = RestoreUpstream(session.etag, session.total, d);
    if (!up) return Fail(up.error());
    upstreams[(*up)->ID()] = *up;
    order.push_back((*up)->ID());
  }

  auto observer = std::make_shared<AssistObserver>(opts.stderr_writer, TerminalWidth(opts.stderr_writer).second, Now());
  auto [wctx, wcancel] = WithCancel(ctx);
  CancelGuard cancel_workers(wcancel);

  std::vector<http::ClientPtr> lane_clients;
  WorkerEvents ev;
  std::vector<std::jthread> threads;
  // Declared last: on every way out the workers are cancelled and joined
  // before the events and clients they use go away, and idle connections
  // are closed after that.
  struct JoinAll {
    std::vector<std::jthread>& threads;
    CancelFunc cancel;
    std::vector<http::ClientPtr>& clients;
    RemoteClient& remote;
    ~JoinAll() {
      cancel();
      threads.clear();
      for (const auto& c : clients) c->CloseIdleConnections();
      remote.CloseIdleConnections();
    }
  } joiner{threads, wcancel, lane_clients, *client};

  threads.reserve(expanded.size());
  ev.errors.reserve(expanded.size());
  for (const auto& lane : expanded) {
    auto lane_client = egress::NewLaneClientTrustingEnvironment(lane, false);
    if (!lane_client) return Fail(lane_client.error());
    lane_clients.push_back(*lane_client);
    auto worker = std::make_shared<Worker>();
    worker->lane = lane;
    worker->http_client = *lane_client;
    worker->upstreams = upstreams;
    worker->upstream_order = order;
    worker->health = client->Health();
    worker->client = client;
    worker->observer = observer;
    worker->probe_size = opts.probe_size;
    worker->stall_timeout = opts.stall_timeout;
    if (opts.configure_worker) opts.configure_worker(*worker);
    {
      std::lock_guard lock(ev.mu);
      ++ev.running;
    }
    threads.emplace_back([worker, &ev, wctx = wctx, wcancel = wcancel] {
      auto res = worker->Run(wctx);
      if (!res) {
        {
          std::lock_guard lock(ev.mu);
          ev.errors.push_back(res.error());
        }
        wcancel();
      }
      std::lock_guard lock(ev.mu);
      --ev.running;
      ev.cv.notify_all();
    });
  }

  {
    std::unique_lock lock(ev.mu);
    while (!ev.cv.wait_for(lock, kAssistStatusPeriod, [&] { return ev.running == 0; })) {
      lock.unlock();
      observer->PrintStatus(false);
      lock.lock();
    }
  }
  observer->PrintStatus(true);

  std::lock_guard lock(ev.mu);
  if (!ev.errors.empty()) return Fail(ev.errors.front());
  return Ok();
}

}  // namespace calvane::multipull
