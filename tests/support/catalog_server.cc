/*
 * Runs a loopback HTTP server for tests on a background thread. A single catch-all GET route logs
 * the request, then answers through the handler scripted for its path, or with 404. The test
 * thread scripts and inspects while the server thread serves, so the handler table and the log
 * share one mutex. The free functions build JSON bodies and script a paging tag list on top of
 * that.
 */
#include "support/catalog_server.h"

#include <gtest/gtest.h>

#include "support/httplib.h"
#include "support/process.h"

namespace calvane::testing {

CatalogServer::CatalogServer() : server_(std::make_unique<httplib::Server>()) {}

// Without this the jthread member would join a server still listening, after the log and handler
// table its route uses were already destroyed.
CatalogServer::~CatalogServer() { Stop(); }

void CatalogServer::Stop() {
  if (server_) server_->stop();
  // stop() has to come first, since it makes the listening call return. The joinable() check
  // allows a second Stop, or one without a started thread.
  if (thread_.joinable()) thread_.join();
}

bool CatalogServer::Start() {
  // Headers and body go out in separate writes; without this each answer
  // waits for a delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    CatalogRequest r;
    r.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    r.authorization = req.get_header_value("Authorization");
    // The handler is copied under the lock and called after its release, so it may itself call
    // Set, Handle or Requests without deadlock.
    Handler h;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      if (auto it = handlers_.find(r.path); it != handlers_.end()) h = it->second;
    }
    CatalogAnswer a = h ? h(r) : CatalogAnswer{404, "{}", "application/json", {}};
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    res.set_content(a.body, a.content_type);
  });
  // Binding before the thread starts means url() and host() have their port by the time Start
  // returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    ADD_FAILURE() << "catalog stand-in: bind failed";
    return false;
  }
  thread_ = std::jthread([this] { server_->listen_after_bind(); });
  if (!WaitUntilRunning(*server_)) {
    ADD_FAILURE() << "catalog stand-in did not listen";
    return false;
  }
  return true;
}

std::string CatalogServer::url() const { return "http://" + host(); }
std::string CatalogServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

void CatalogServer::Set(const std::string& path, CatalogAnswer answer) {
  Handle(path, [answer = std::move(answer)](const CatalogRequest&) { return answer; });
}

// Replaces an earlier handler for the path; a request already past its lookup finishes with the
// old one.
void CatalogServer::Handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[path] = std::move(handler);
}

std::vector<CatalogRequest> CatalogServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<CatalogRequest> CatalogServer::Requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<CatalogRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void CatalogServer::Clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::string CodeDataList(const Json& records, const Json& code) {
  Json body = Json::object();
  body["code"] = code;
  body["data"] = Json::object({{"list", records}, {"total", records.size()}});
  body["message"] = "success";
  return EncodeJSON(body);
}

std::string HubResults(const Json& records) {
  Json body = Json::object();
  body["count"] = records.size();
  body["next"] = nullptr;
  body["previous"] = nullptr;
  body["results"] = records;
  return EncodeJSON(body);
}

void ServeEndlessTagList(CatalogServer& server, const std::string& repo) {
  server.Set("/v2/", {200, "{}", "application/json", {}});
  const std::string path = "/v2/" + repo + "/tags/list";
  // Without a page parameter the page is 0: the answer holds build-0 and links to page=1, which
  // holds build-1 and links to page=2.
  server.Handle(path, [path, repo](const CatalogRequest& r) {
    int page = 0;
    if (auto it = r.params.find("page"); it != r.params.end()) page = std::stoi(it->second);
    std::string tag = "build-" + std::to_string(page);
    Json body = Json::object({{"name", repo}, {"tags", Json::array({tag})}});
    std::string next = path + "?n=1&page=" + std::to_string(page + 1);
    return CatalogAnswer{200, EncodeJSON(body), "application/json", {{"Link", "<" + next + ">; rel=\"next\""}}};
  });
}

}  // namespace calvane::testing
