// A stand-in for the web catalog APIs (the mirror provider's registry search
// and tag API, Docker Hub's web search) on a free loopback port, answering
// what each test scripts per path, and recording every request. The same
// server can play a registry whose answers no real one gives (a tag list
// that pages forever, a manifest that is not JSON). Link cpp-httplib
// (pkg-config "cpp-httplib") from a test that uses it.
//
//   CatalogServer api;
//   ASSERT_TRUE(api.Start());
//   api.Set(kSearch, {200, CodeDataList({{{"name", "nginx"}, {"star_count", 42}}})});
//   // env CALVANE_CATALOG_API=api.url(), then api.Queries(kSearch)
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace httplib {
class Server;
}

namespace calvane::testing {

struct CatalogAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

// One request as the server saw it.
struct CatalogRequest {
  std::string path;
  std::string query;                          // raw query text, as sent
  std::multimap<std::string, std::string> params;  // decoded
  std::string authorization;
};

class CatalogServer {
 public:
  // Computes the answer of one request.
  using Handler = std::function<CatalogAnswer(const CatalogRequest&)>;

  CatalogServer();
  ~CatalogServer();
  CatalogServer(const CatalogServer&) = delete;
  CatalogServer& operator=(const CatalogServer&) = delete;

  // Listens on a free loopback port; adds a gtest failure and returns false
  // when it cannot. Paths without an answer get 404.
  bool Start();
  void Stop();

  std::string url() const;   // "http://127.0.0.1:PORT"
  std::string host() const;  // "127.0.0.1:PORT"

  void Set(const std::string& path, CatalogAnswer answer);
  void Handle(const std::string& path, Handler handler);
  // Requests so far, all or those for one path, in arrival order.
  std::vector<CatalogRequest> Requests() const;
  std::vector<CatalogRequest> Requests(const std::string& path) const;
  void Clear();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::jthread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<CatalogRequest> requests_;
};

// Paths of the two web APIs.
inline constexpr const char* kCatalogSearch = "/api/v1/registry/search";
inline constexpr const char* kCatalogTags = "/api/v1/registry/get_tags";
inline constexpr const char* kHubSearch = "/v2/search/repositories/";

// Answers in the shapes the services send. The provider wraps its records
// as {"code":0,"data":{"list":[...],"total":N},"message":"success"}; Docker
// Hub's web API as {"count":N,"next":...,"previous":null,"results":[...]}.
std::string CodeDataList(const Json& records, const Json& code = 0);
std::string HubResults(const Json& records);

// A registry whose tag list never ends: every page holds one tag and names
// the next page in its Link header. Serves "/v2/" and the tag list of repo.
void ServeEndlessTagList(CatalogServer& server, const std::string& repo);

}  // namespace calvane::testing
