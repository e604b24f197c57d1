// A running target for assist tests: scheduler (fixed epoch, settable
// clock), receiver on a part file in a temporary folder, lane tracker, and
// the session server on 127.0.0.1:0, plus a small HTTP caller.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "http/client.h"
#include "http/server.h"
#include "multipull/assist/session_server.h"
#include "support/byte_sources.h"
#include "support/manual_clock.h"
#include "support/process.h"

namespace calvane::multipull::assisttest {

using namespace std::chrono_literals;

// The same text comes back from hooks.epoch in Target, so the task IDs of a run don't vary between
// runs.
inline constexpr const char* kEpoch = "abcdefghijklm";
inline constexpr const char* kSessionID = "s3ssion0000000000000";
// 438000 hours, or 50 years of 365 days, after Instant's zero. Target's clock starts here and
// moves only through Advance, with its wall time set to the same distance from Time's zero.
inline const Instant kT0 = Instant{} + std::chrono::hours(24 * 365 * 50);

// Spells a task ID under the fixed epoch: TaskID(2, 7) gives "task:abcdefghijklm:2:7".
inline std::string TaskID(int chunk, uint64_t seq) {
  return "task:" + std::string(kEpoch) + ":" + std::to_string(chunk) + ":" + std::to_string(seq);
}

using calvane::testing::Pattern;

// The IDs must match the gateway_ids that Target gives its scheduler, "registry" and "gw1". The
// first name holds <, > and &, so comparing a join answer with this list also covers their
// encoding.
inline std::vector<UpstreamDescriptor> Descriptors() {
  UpstreamDescriptor direct;
  direct.type = kUpstreamTypeDirect;
  direct.id = "registry";
  direct.name = "registry <mirror> & co";
  direct.repository = "library/alpine";
  // This total of 5 differs from the default archive size of 197608 bytes, so a node that checks
  // the plan against the archive refuses it.
  direct.tar_plan = Json::parse(R"({"total":5})");
  UpstreamDescriptor gw;
  gw.type = kUpstreamTypeGateway;
  gw.priority = 1;
  gw.id = "gw1";
  gw.name = "gateway one";
  gw.download_url = "https://gw.invalid/s/1";
  gw.download_token = "dl-token";
  return {direct, gw};
}

struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
  Error err;  // transport failure; status is 0 then
};

struct TargetOptions {
  // With the defaults the archive is 3 * 65536 + 1000 = 197608 bytes: three full chunks and a last
  // one of 1000 bytes.
  int64_t chunk = 64 * 1024;
  int64_t total = 3 * 64 * 1024 + 1000;
  int upload_limit = 0;
  bool tracker = true;
  // Advertised upstreams; empty: Descriptors(). The scheduler always knows
  // "registry" (priority 0) and "gw1" (priority 1).
  std::vector<UpstreamDescriptor> descriptors;
  // What uploads are checked against (total must be its archive's size).
  ArchiveLayoutPtr layout;
  // The listener's body silence limit; 0: none.
  std::chrono::milliseconds body_stall{0};
};

// The constructor builds from the inside out: the receiver needs the scheduler, the session server
// needs both, and the listener needs the session server's handler. The scheduler holds a pointer
// to clock, so clock has to stay declared before scheduler, which makes it outlive the scheduler
// member.
class Target {
 public:
  explicit Target(TargetOptions opts = {}) : options(std::move(opts)) {
    SchedulerHooks hooks;
    hooks.epoch = [] { return Result<std::string>(kEpoch); };
    hooks.clock = &clock;
    auto s = NewScheduler({.total = options.total,
                           .gateway_ids = {"registry", "gw1"},
                           .priorities = {{"registry", 0}, {"gw1", 1}},
                           .chunk_size = options.chunk,
                           .hooks = std::move(hooks)});
    EXPECT_TRUE(s) << s.error().message();
    scheduler = *s;
    part_path = dir.str() + "/image.tar.part";
    auto r = NewReceiver(part_path, options.total, scheduler);
    EXPECT_TRUE(r) << r.error().message();
    receiver = *r;
    if (options.layout) receiver->SetLayout(options.layout);
    // With the option off, tracker stays null and the session server is built with that null
    // pointer.
    if (options.tracker) tracker = std::make_shared<LaneTracker>();
    plan.image = "docker.io/library/alpine:3.20";
    plan.platform = "linux/amd64";
    plan.etag = "\"etag-1\"";
    plan.total = options.total;
    // An empty descriptors option means the default list, so a test cannot advertise zero
    // upstreams this way.
    auto srv = NewSessionServer(kSessionID, plan, options.descriptors.empty() ? Descriptors() : options.descriptors,
                                scheduler, receiver, tracker, options.upload_limit);
    EXPECT_TRUE(srv) << srv.error().message();
    server = *srv;
    http::ServerOptions server_options;
    server_options.read_timeout = options.body_stall;
    // Port 0 lets the system pick a free port, so tests can run side by side. The real address is
    // known only after Listen, which is why base is built from Addr() below.
    auto h = http::Server::Listen("127.0.0.1:0", server->Handler(), server_options);
    EXPECT_TRUE(h) << h.error().message();
    http_server = std::move(*h);
    base = "http://" + http_server->Addr();
  }

  ~Target() {
    // Closing happens before any member is destroyed, so the session server, receiver and clock
    // still exist while the listener stops.
    if (http_server) http_server->Close();
  }

  Instant now() const { return clock.Now(); }
  void Advance(std::chrono::seconds d) { clock.Advance(d); }

  // A request to the server; body nullopt sends none. declared -2 means the
  // body's own size, -1 sends it chunked.
  Answer Call(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
              int64_t declared = -2, const Ctx& ctx = Background()) {
    StringReader reader(body.value_or(""));
    http::Request req;
    req.method = method;
    req.url = base + path;
    // An empty string is still a body: it goes out with length 0 and a Content-Type, unlike
    // nullopt. Any declared value other than -2 is passed on unchecked, so a test can announce a
    // length that its bytes do not have.
    if (body) {
      req.body = &reader;
      req.content_length = declared == -2 ? static_cast<int64_t>(body->size()) : declared;
      req.headers.Set("Content-Type", method == "PUT" ? "application/octet-stream" : "application/json");
    }
    return Send(req, ctx);
  }

  // A request whose body comes from a caller's reader (streamed).
  Answer CallReader(const std::string& method, const std::string& path, Reader& body, int64_t declared,
                    const Ctx& ctx = Background()) {
    http::Request req;
    req.method = method;
    req.url = base + path;
    req.body = &body;
    req.content_length = declared;
    return Send(req, ctx);
  }

  // The path only, without base: P("/join") gives "/session/s3ssion0000000000000/join", and P("")
  // the session's root.
  std::string P(const std::string& rest) const { return std::string("/session/") + kSessionID + rest; }

  Answer Join(const std::string& node, const std::vector<std::string>& lane_ids) {
    // Speaks protocol version 1 and marks each lane as direct.
    JoinRequest j{1, node, {}};
    for (const auto& id : lane_ids) j.lanes.push_back({id, true});
    return Call("POST", P("/join"), EncodeJSON(ProtocolToJson(j)));
  }

  Answer Lease(const std::string& node, const std::string& lane, std::vector<std::string> ready = {"registry"}) {
    LeaseRequestBody l{node, lane, std::move(ready), {}};
    return Call("POST", P("/lease"), EncodeJSON(ProtocolToJson(l)));
  }

  // The leased task of a 200 answer.
  Task LeasedTask(const Answer& a) {
    // These checks do not stop the test. After a body that fails to parse, the caller gets a
    // default Task, and the failure is already recorded.
    EXPECT_EQ(a.status, 200) << a.body << a.err.message();
    auto j = ParseJSON(a.body);
    EXPECT_TRUE(j) << a.body;
    Task t;
    if (j) {
      EXPECT_TRUE(ProtocolFromJson(*j, t));
    }
    return t;
  }

  Answer Upload(const std::string& task_id, const std::string& bytes) {
    // The colons in a task ID are why it is escaped into a single path segment. The declared
    // length is the size of bytes, as Call's default asks.
    return Call("PUT", P("/tasks/" + http::PathEscape(task_id)), bytes);
  }

  // Reads the file afresh on each call. A range that runs past the end comes back shorter, so a
  // comparison with the expected bytes fails.
  std::string PartBytes(int64_t offset, int64_t length) const {
    std::string all = testing::ReadFile(part_path);
    return all.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
  }

  TargetOptions options;
  testing::TempDir dir;
  // The scheduler's, so the session server's too.
  calvane::testing::ManualClock clock{kT0, Time{} + std::chrono::hours(24 * 365 * 50)};
  SchedulerPtr scheduler;
  ReceiverPtr receiver;
  std::shared_ptr<LaneTracker> tracker;
  ArchiveSummary plan;
  SessionServerPtr server;
  std::unique_ptr<http::Server> http_server;
  std::string base;
  std::string part_path;
  http::Client client{http::TransportOptions{}};

 private:
  Answer Send(const http::Request& req, const Ctx& ctx) {
    Answer a;
    // A failed request returns early, leaving status 0 and no headers or body. An HTTP error
    // status is not a failure here; it arrives as an ordinary Answer.
    auto resp = client.Do(ctx, req);
    if (!resp) {
      a.err = resp.error();
      return a;
    }
    a.status = resp->status;
    a.headers = resp->headers;
    auto body = ReadAll(*resp->body);
    if (body) a.body = *body;
    return a;
  }
};

}  // namespace calvane::multipull::assisttest
