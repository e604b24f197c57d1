// The assist session server of a pull (the target): assist nodes join with
// their lanes, lease chunks from the pull's scheduler, report lane statuses
// and upload chunks into the part file through the pull's receiver. Every
// route is a thin adapter onto those components; the server holds no
// download logic of its own.
//
//   auto srv = NewSessionServer(id, plan, descriptors, scheduler, receiver, tracker, 64);
//   auto http = http::Server::Listen(":9234", (*srv)->Handler());
//   ... ShareURL(ResolveAssistAddr((*http)->Addr()), id) ...
//   (*srv)->MarkFinished();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "egress/lane.h"
#include "http/server.h"
#include "multipull/assist/latency.h"
#include "multipull/assist/protocol.h"
#include "multipull/engine/receiver.h"
#include "multipull/engine/scheduler.h"
#include "multipull/engine/tracker.h"
#include "upstream/upstream.h"

namespace calvane::multipull {

// Uploads received at once when the caller gives no positive limit.
inline constexpr int kDefaultUploadSlots = 64;
// An upload whose body stays silent this long is dropped and its chunk given
// back, so a node that went quiet does not hold it (the listener's read limit).
inline constexpr Duration kAssistBodyStallTimeout = std::chrono::seconds(20);
// Connections the assist listener serves at once.
inline constexpr int kAssistMaxConnections = 512;
// Joiners are bounded so one of them cannot exhaust the target: nodes and
// lanes per node past these answer 429.
inline constexpr int kAssistMaxNodes = 256;
inline constexpr int kAssistMaxLanesPerNode = 64;
// A node lane with no lease, upload or status request for this long gives
// its leases back; a node whose lanes are all that silent may be forgotten
// to make room for another.
inline constexpr Duration kAssistLaneSilence = std::chrono::seconds(30);
// How often a queued upload shows its lane is still there.
inline constexpr Duration kUploadQueueTouchPeriod = std::chrono::seconds(5);

// A counting semaphore whose wait ends when the caller's context does.
class UploadSlots {
 public:
  explicit UploadSlots(int capacity) : free_(capacity) {}
  // False when ctx ended first; no slot is taken then. While waiting,
  // on_tick (when given) runs every tick.
  bool Acquire(const Ctx& ctx, Duration tick = {}, const std::function<void()>& on_tick = {});
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

// Per chunk of a bundle, what to add to its offset for the same bytes in
// one image's own archive; kChunkOutsideImage where they are not one range
// of it.
inline constexpr int64_t kChunkOutsideImage = std::numeric_limits<int64_t>::min();
using ChunkShifts = std::shared_ptr<const std::vector<int64_t>>;

class SessionServer;
using SessionServerPtr = std::shared_ptr<SessionServer>;

// Fails with "invalid assist session ID" when the ID is empty or holds "/".
// tracker may be null; upload_limit <= 0 means kDefaultUploadSlots.
Result<SessionServerPtr> NewSessionServer(std::string session_id, ArchiveSummary plan,
                                          std::vector<UpstreamDescriptor> descriptors, SchedulerPtr scheduler,
                                          ReceiverPtr receiver, std::shared_ptr<LaneTracker> tracker,
                                          int upload_limit);

class SessionServer : public std::enable_shared_from_this<SessionServer> {
 public:
  SessionServer(const SessionServer&) = delete;
  SessionServer& operator=(const SessionServer&) = delete;

  const std::string& SessionID() const { return session_id_; }
  // "/session/" + SessionID.
  const std::string& Prefix() const { return prefix_; }

  // The only handler: routes every request, 404 "404 page not found" for
  // anything it does not know.
  void ServeHttp(http::ServerRequest& req, http::ServerResponse& resp);
  // serveHTTP as an http::Handler that keeps the server alive.
  http::Handler Handler();
  // Sends everything under Prefix() + "/" of a shared router here.
  void Mount(http::Router& router);

  // Whether any lane has ever joined (forgotten nodes count too).
  bool HasJoinedLanes();
  // Nodes and lanes currently kept.
  int NodeCount();
  int LaneCount();
  // From now on join and lease answer 410.
  void MarkFinished() { finished_.store(true); }
  bool Finished() const { return finished_.load(); }
  // Whether an advertised descriptor has this ID.
  bool advertised(const std::string& upstream_id) const;

  // How long the lease route took to answer, every answer counted.
  const LatencyRecord& LeaseLatency() const { return lease_latency_; }

  // Serves one image of a bundle: the plan given is that image's, nodes
  // lease only the chunks that are one range of its archive and get that
  // range's offset; their uploads land at the bundle's. Set before serving.
  void ServeOneImage(ChunkShifts shifts) { shifts_ = std::move(shifts); }

  void HandleJoin(http::ServerRequest& req, http::ServerResponse& resp);
  void HandleLease(http::ServerRequest& req, http::ServerResponse& resp);
  void HandleLaneStatus(http::ServerRequest& req, http::ServerResponse& resp);
  void HandleUpload(http::ServerRequest& req, http::ServerResponse& resp, const std::string& raw_task_id);
  void HandleFail(http::ServerRequest& req, http::ServerResponse& resp, const std::string& raw_task_id);

 private:
  friend Result<SessionServerPtr> NewSessionServer(std::string, ArchiveSummary, std::vector<UpstreamDescriptor>,
                                                   SchedulerPtr, ReceiverPtr, std::shared_ptr<LaneTracker>, int);
  explicit SessionServer(int upload_slots) : uploads_(upload_slots) {}

  struct JoinedNode {
    std::map<std::string, egress::Lane> lanes;  // by lane ID
    Instant last_seen{};
    int uploads = 0;                 // uploads under way
    std::set<std::string> disabled;  // upstreams the node reported disabled
  };
  struct SeenLane {
    egress::Lane lane;
    std::set<std::string> disabled;
  };

  // The joined lane of node_id + "/" + lane_id, copied out under mu; the
  // node counts as alive now.
  std::optional<SeenLane> Seen(const std::string& node_id, const std::string& lane_id);
  // Forgets nodes silent for kAssistLaneSilence with no upload under way;
  // returns their lane keys. mu held.
  std::vector<std::string> ForgetSilentLocked(Instant now);
  void UploadStarted(const std::string& node_id, int delta);
  const UpstreamDescriptor* descriptor(const std::string& upstream_id) const;

  std::string session_id_;
  ArchiveSummary plan_;
  std::vector<UpstreamDescriptor> upstreams_;
  SchedulerPtr scheduler_;
  ReceiverPtr receiver_;
  std::shared_ptr<LaneTracker> tracker_;
  std::string prefix_;
  UploadSlots uploads_;
  std::atomic<bool> finished_{false};
  LatencyRecord lease_latency_;
  ChunkShifts shifts_;  // set: one image of a bundle

  std::mutex mu_;  // guards nodes only; held around the tracker's RegisterLane and ForgetNode
  std::map<std::string, JoinedNode> nodes_;  // by node ID
  bool ever_joined_ = false;
};

}  // namespace calvane::multipull
