// Stand-ins for assist tests: a server that serves ranges of one archive as
// a gateway's download URL does, and a target whose routes answer whatever a
// test scripts.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/json.h"
#include "http/server.h"
#include "multipull/assist/protocol.h"

namespace calvane::multipull::assisttest {

// Serves ranges of one archive as a gateway's download URL does.
class RangeServer {
 public:
  // Port 0 lets the system pick a free port, so several servers can run at once. The handler
  // captures this, which stays valid because the atomic member makes the object neither copyable
  // nor movable.
  explicit RangeServer(std::string archive) : archive_(std::move(archive)) {
    auto srv = http::Server::Listen("127.0.0.1:0", [this](http::ServerRequest& req, http::ServerResponse& resp) {
      // Counted before the header is checked, so refused requests count too.
      ranges.fetch_add(1);
      std::smatch m;
      std::string range = req.headers().Get("Range");
      // The whole header must match: an open range such as "bytes=5-" or a list of ranges gets
      // 400.
      if (!std::regex_match(range, m, std::regex(R"(bytes=(\d+)-(\d+))"))) {
        http::WriteError(resp, 400, "range required");
        return;
      }
      // Both ends are inclusive: "bytes=0-9" yields substr(0, 10), ten bytes.
      int64_t first = std::stoll(m[1]), last = std::stoll(m[2]);
      resp.status = 206;
      resp.headers.Set("Content-Range", fmt::format("bytes {}-{}/{}", first, last, archive_.size()));
      resp.body = archive_.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
    });
    EXPECT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
  }
  std::string url() const { return "http://" + server_->Addr() + "/archive"; }
  std::atomic<int> ranges{0};

 private:
  std::string archive_;
  std::unique_ptr<http::Server> server_;
};

// The id is fixed, so a test that needs two gateways must change it on one of them.
inline UpstreamDescriptor GatewayAt(const std::string& url) {
  UpstreamDescriptor gw;
  gw.type = kUpstreamTypeGateway;
  gw.priority = 1;
  gw.id = "gw1";
  gw.name = "gateway one";
  gw.download_url = url;
  gw.download_token = "dl-token";
  return gw;
}

// A scripted target: each route answers what the test says, and the join
// body is kept.
class ScriptedTarget {
 public:
  using Route = std::function<void(http::ServerRequest&, http::ServerResponse&)>;
  ScriptedTarget() {
    auto srv = http::Server::Listen("127.0.0.1:0", [this](http::ServerRequest& req, http::ServerResponse& resp) {
      if (!req.path().starts_with("/session/s/")) return http::NotFound(resp);
      // The slash stays in rest: "/session/s/join" becomes "/join".
      std::string rest = req.path().substr(std::string("/session/s").size());
      Route route;
      {
        // The lock covers counting and lookup but is released before the route runs, so a route
        // may itself call On, Hits or joins without deadlock.
        std::lock_guard lock(mu);
        // Task ids are folded away, so a POST to "/tasks/x/fail" counts under "POST /tasks/fail".
        // Routes are looked up by the same key.
        ++hits[req.method() + " " + (rest.starts_with("/tasks/") ? RouteOfTask(rest) : rest)];
        if (rest == "/join") {
          // This consumes the body, so tests inspect it through joins() and not in the route. A
          // failed read is kept as an empty string.
          auto body = ReadAll(req.body());
          join_bodies.push_back(body ? *body : "");
        }
        auto it = routes.find(req.method() + " " + (rest.starts_with("/tasks/") ? RouteOfTask(rest) : rest));
        // Copied, so a concurrent On can replace the entry while this one runs.
        if (it != routes.end()) route = it->second;
      }
      if (route) {
        route(req, resp);
      } else {
        http::NotFound(resp);
      }
    });
    EXPECT_TRUE(srv) << srv.error().message();
    server = std::move(*srv);
  }
  static std::string RouteOfTask(const std::string& rest) { return rest.ends_with("/fail") ? "/tasks/fail" : "/tasks"; }
  std::string url() const { return "http://" + server->Addr() + "/session/s"; }
  // Replaces an earlier route for the key; later requests see the new one, even while the server
  // runs.
  void On(const std::string& key, Route r) {
    std::lock_guard lock(mu);
    routes[key] = std::move(r);
  }
  // Captures by value, so the route outlives the arguments. Content-Type is set only with a
  // non-empty body.
  static Route Answer(int status, std::string body = "", std::string type = "text/plain; charset=utf-8") {
    return [=](http::ServerRequest& req, http::ServerResponse& resp) {
      DiscardWriter sink;
      (void)Copy(sink, req.body());
      resp.status = status;
      if (!body.empty()) resp.headers.Set("Content-Type", type);
      resp.body = body;
    };
  }
  static std::string JoinAnswer(int version, int64_t total, int64_t chunk, const std::vector<UpstreamDescriptor>& ups) {
    JoinResponse r{version, "docker.io/library/alpine:3.20", "linux/amd64", "\"etag-1\"", total, chunk, ups};
    return EncodeJSON(ProtocolToJson(r)) + "\n";
  }
  std::vector<std::string> joins() {
    std::lock_guard lock(mu);
    return join_bodies;
  }
  // An unseen key is inserted with count zero, hence no const.
  int Hits(const std::string& key) {
    std::lock_guard lock(mu);
    return hits[key];
  }

  // Guards routes, join_bodies and hits.
  std::mutex mu;
  std::map<std::string, Route> routes;
  std::vector<std::string> join_bodies;
  std::map<std::string, int> hits;  // requests per route key
  // Declared last, so it is destroyed before the mutex and maps its handler uses.
  std::unique_ptr<http::Server> server;
};

}  // namespace calvane::multipull::assisttest
