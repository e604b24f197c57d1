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

#include "base/io.h"
#include "http/client.h"
#include "http/server.h"
#include "multipull/assist/session_server.h"
#include "support/byte_sources.h"
#include "support/process.h"

namespace calvane::multipull::assisttest {

using namespace std::chrono_literals;

inline constexpr const char* kEpoch = "abcdefghijklm";
inline constexpr const char* kSessionID = "s3ssion0000000000000";
inline const Time kT0 = Time{} + std::chrono::hours(24 * 365 * 50);

inline std::string TaskID(int chunk, uint64_t seq) {
  return "task:" + std::string(kEpoch) + ":" + std::to_string(chunk) + ":" + std::to_string(seq);
}

using calvane::testing::Pattern;

inline std::vector<UpstreamDescriptor> Descriptors() {
  UpstreamDescriptor direct;
  direct.Type = kUpstreamTypeDirect;
  direct.ID = "registry";
  direct.Name = "registry <mirror> & co";
  direct.Repository = "library/alpine";
  direct.TarPlan = Json::parse(R"({"total":5})");
  UpstreamDescriptor gw;
  gw.Type = kUpstreamTypeGateway;
  gw.Priority = 1;
  gw.ID = "gw1";
  gw.Name = "gateway one";
  gw.DownloadURL = "https://gw.invalid/s/1";
  gw.DownloadToken = "dl-token";
  return {direct, gw};
}

struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
  Error err;  // transport failure; status is 0 then
};

struct TargetOptions {
  int64_t chunk = 64 * 1024;
  int64_t total = 3 * 64 * 1024 + 1000;
  int uploadLimit = 0;
  bool tracker = true;
  // Advertised upstreams; empty: Descriptors(). The scheduler always knows
  // "registry" (priority 0) and "gw1" (priority 1).
  std::vector<UpstreamDescriptor> descriptors;
  // What uploads are checked against (total must be its archive's size).
  ArchiveLayoutPtr layout;
  // The listener's body silence limit; 0: none.
  std::chrono::milliseconds bodyStall{0};
};

class Target {
 public:
  explicit Target(TargetOptions options = {}) : options_(options) {
    SchedulerHooks hooks;
    hooks.epoch = [] { return Result<std::string>(kEpoch); };
    hooks.clock = [this] { return now(); };
    auto s = NewScheduler({.Total = options.total,
                           .GatewayIDs = {"registry", "gw1"},
                           .Priorities = {{"registry", 0}, {"gw1", 1}},
                           .ChunkSize = options.chunk,
                           .Hooks = std::move(hooks)});
    EXPECT_TRUE(s) << s.error().message();
    scheduler = *s;
    partPath = dir.str() + "/image.tar.part";
    auto r = NewReceiver(partPath, options.total, scheduler);
    EXPECT_TRUE(r) << r.error().message();
    receiver = *r;
    if (options.layout) receiver->SetLayout(options.layout);
    if (options.tracker) tracker = std::make_shared<LaneTracker>();
    plan.Image = "docker.io/library/alpine:3.20";
    plan.Platform = "linux/amd64";
    plan.ETag = "\"etag-1\"";
    plan.Total = options.total;
    auto srv = NewSessionServer(kSessionID, plan,
                                options.descriptors.empty() ? Descriptors() : options.descriptors, scheduler, receiver, tracker, options.uploadLimit);
    EXPECT_TRUE(srv) << srv.error().message();
    server = *srv;
    server->SetClock([this] { return now(); });
    http::ServerOptions serverOptions;
    serverOptions.read_timeout = options.bodyStall;
    auto h = http::Server::Listen("127.0.0.1:0", server->Handler(), serverOptions);
    EXPECT_TRUE(h) << h.error().message();
    httpServer = std::move(*h);
    base = "http://" + httpServer->Addr();
  }

  ~Target() {
    if (httpServer) httpServer->Close();
  }

  Time now() const { return kT0 + std::chrono::seconds(clockSeconds.load()); }
  void Advance(std::chrono::seconds d) { clockSeconds += d.count(); }

  // A request to the server; body nullopt sends none. declared -2 means the
  // body's own size, -1 sends it chunked.
  Answer Call(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
              int64_t declared = -2, const Ctx& ctx = Background()) {
    StringReader reader(body.value_or(""));
    http::Request req;
    req.method = method;
    req.url = base + path;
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

  std::string P(const std::string& rest) const { return std::string("/session/") + kSessionID + rest; }

  Answer Join(const std::string& node, const std::vector<std::string>& laneIDs) {
    JoinRequest j{1, node, {}};
    for (const auto& id : laneIDs) j.Lanes.push_back({id, true});
    return Call("POST", P("/join"), GoJSONMarshal(ProtocolToJson(j)));
  }

  Answer Lease(const std::string& node, const std::string& lane, std::vector<std::string> ready = {"registry"}) {
    LeaseRequestBody l{node, lane, std::move(ready), {}};
    return Call("POST", P("/lease"), GoJSONMarshal(ProtocolToJson(l)));
  }

  // The leased task of a 200 answer.
  Task LeasedTask(const Answer& a) {
    EXPECT_EQ(a.status, 200) << a.body << a.err.message();
    auto j = ParseJSON(a.body);
    EXPECT_TRUE(j) << a.body;
    Task t;
    if (j) {
      EXPECT_TRUE(ProtocolFromJson(*j, t));
    }
    return t;
  }

  Answer Upload(const std::string& taskID, const std::string& bytes) {
    return Call("PUT", P("/tasks/" + http::PathEscape(taskID)), bytes);
  }

  std::string PartBytes(int64_t offset, int64_t length) const {
    std::string all = testing::ReadFile(partPath);
    return all.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
  }

  TargetOptions options_;
  testing::TempDir dir;
  std::atomic<int64_t> clockSeconds{0};
  SchedulerPtr scheduler;
  ReceiverPtr receiver;
  std::shared_ptr<LaneTracker> tracker;
  Plan plan;
  SessionServerPtr server;
  std::unique_ptr<http::Server> httpServer;
  std::string base;
  std::string partPath;
  http::Client client{http::TransportOptions{}};

 private:
  Answer Send(const http::Request& req, const Ctx& ctx) {
    Answer a;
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
