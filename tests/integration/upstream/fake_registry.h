// A scriptable registry on loopback for the direct upstream: ping, bearer
// tokens, manifests and blob ranges, optionally answering blob GETs with a
// 307 to a second "storage" server with presigned-style query parameters.
// Both can speak TLS with a test certificate that also names cdn.test, so a
// redirect to that name can only work when the client pins the address.
//
// The servers are cpp-httplib; its own range handling is switched off per
// request so a test can send exactly the Content-Range, length and status it
// wants, including wrong ones.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace calvane::upstreamtest {

struct Cert {
  std::string cert_file;  // also the CA to trust: it is self-signed
  std::string key_file;
};
// Self-signed for localhost, cdn.test, 127.0.0.1; nullopt when openssl fails.
std::optional<Cert> MakeCert(const std::filesystem::path& dir, std::string* error);

// A test image: a Docker schema 2 manifest, its config and layer blobs.
struct TestImage {
  std::string manifest;
  std::string manifest_digest;
  std::string config;
  std::string config_digest;
  std::vector<std::string> layers;  // blob bytes
  std::vector<std::string> layer_digests;
};
// Layers of the given sizes with deterministic content per seed.
TestImage MakeImage(const std::vector<int64_t>& layer_sizes, uint32_t seed = 7);

// What a blob answer looks like when a test takes over: the handler fills
// status, headers and body itself and returns true.
using BlobHook = std::function<bool(const std::string& range, const std::string& data, int& status,
                                    std::vector<std::pair<std::string, std::string>>& headers, std::string& body)>;

class FakeRegistry {
 public:
  struct Options {
    const Cert* cert = nullptr;   // TLS for the registry when set
    bool bearer = false;          // ping answers 401 with a Bearer challenge
    int64_t token_expires_in = 0;  // "expires_in" of token answers; 0: left out
    bool redirect = false;        // blob GETs answer 307 to the storage server
    const Cert* storage_cert = nullptr;      // TLS for the storage server
    std::string storage_host = "127.0.0.1";  // host written in redirect URLs
    // Query of each redirect URL; n counts redirects from 1.
    std::function<std::string(int n)> redirect_query;
  };

  static std::unique_ptr<FakeRegistry> Start(Options opts, std::string* error);
  ~FakeRegistry();

  void AddImage(const std::string& repo, const std::string& tag, const TestImage& image);

  std::string host() const;  // "127.0.0.1:PORT"
  int StoragePort() const { return storage_port_; }

  // Scripting.
  void SetBlobHook(BlobHook hook);
  void SetStorageHook(BlobHook hook);
  // Storage answers 403 to redirect URLs whose query contains this text.
  void ExpireQueriesContaining(const std::string& text);
  // Range answers send this many body bytes and then go silent (< 0: off).
  void SetStallAfter(int64_t bytes);
  // Tokens issued so far stop being accepted.
  void RevokeTokens();

  // Counters.
  int BlobRequests(const std::string& digest) const;   // registry blob GETs for a digest
  int StorageRequests() const;
  int TokenExchanges() const;
  int pings() const;
  bool StorageSawAuthorization() const;
  std::vector<std::string> BlobRanges() const;  // Range headers of every blob answer, in order

 private:
  FakeRegistry() = default;
  bool Authorized(const httplib::Request& req);
  void ServeRange(const httplib::Request& req, httplib::Response& res, const std::string& data, const BlobHook& hook);

  Options opts_;
  std::unique_ptr<httplib::Server> server_, storage_;
  std::jthread thread_, storage_thread_;
  int port_ = 0, storage_port_ = 0;

  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> manifests_;  // "repo:ref" -> media type, bytes
  std::map<std::string, std::string> blobs_;
  std::map<std::string, int> blob_requests_;
  std::vector<std::string> blob_ranges_;
  std::vector<std::string> expired_;
  std::vector<std::string> valid_tokens_;
  BlobHook blob_hook_, storage_hook_;
  int storage_requests_ = 0, tokens_ = 0, pings_ = 0, redirects_ = 0;
  bool storage_saw_auth_ = false;
  int64_t stall_after_ = -1;
  std::atomic<bool> stopping_{false};
};

}  // namespace calvane::upstreamtest
