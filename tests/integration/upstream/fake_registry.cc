/*
 * Runs two HTTP servers on loopback for tests, a registry and a storage host it can redirect to,
 * and builds the certificate and images they use. Start registers the handlers, then runs each
 * server on its own thread; the handlers look up what AddImage stored and pass blob bytes to
 * ServeRange, where a test's hook may take over the answer. Handler threads and the test share the
 * maps, counters and hooks under mu_. That mutex is not recursive, so Authorized and ServeRange,
 * which lock it themselves, must be called without it held.
 */
#include "integration/upstream/fake_registry.h"

#include "support/httplib.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/core.h>

#include "base/json.h"
#include "base/sha256.h"
#include "support/process.h"

namespace calvane::upstreamtest {

using namespace std::chrono_literals;

namespace {

// Fills n bytes from a linear congruential generator; unsigned wraparound is defined, so a seed
// gives the same bytes on every platform. n must not be negative, as the cast would turn it into a
// huge size.
std::string Deterministic(int64_t n, uint32_t seed) {
  std::string s(static_cast<size_t>(n), '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat quickly. Seed 0 starts
    // x at 1, steps to 1015568748 and yields byte 60.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::unique_ptr<httplib::Server> NewServer(const Cert* cert) {
  if (cert) return std::make_unique<httplib::SSLServer>(cert->cert_file.c_str(), cert->key_file.c_str());
  return std::make_unique<httplib::Server>();
}

bool Listen(httplib::Server& s, int& port, std::jthread& thread, std::string* error) {
  // Idle keep-alive connections would hold a stopping server for seconds.
  s.set_keep_alive_timeout(1);
  // An SSLServer that could not load its certificate or key reports it here, not in its
  // constructor.
  if (!s.is_valid()) {
    *error = "server: invalid TLS setup";
    return false;
  }
  port = s.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    *error = "server: cannot bind";
    return false;
  }
  // The thread holds a reference to s, so the server must outlive it, and only stop() ends the
  // loop: the jthread's own stop request is not observed.
  thread = std::jthread([&s] { s.listen_after_bind(); });
  if (!calvane::testing::WaitUntilRunning(s) || !calvane::testing::WaitForPort(port, std::chrono::seconds(10))) {
    *error = "server: not listening";
    return false;
  }
  return true;
}

}  // namespace

std::optional<Cert> MakeCert(const std::filesystem::path& dir, std::string* error) {
  Cert c{(dir / "test.crt").string(), (dir / "test.key").string()};
  // -nodes leaves the key without a passphrase so the server can load it unattended. CA:TRUE lets
  // a client use this same certificate as its trust root, and the subjectAltName entries are what
  // host name checks match.
  auto r = calvane::testing::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", c.key_file,
                                  "-out", c.cert_file, "-days", "2", "-subj", "/CN=localhost", "-addext",
                                  "subjectAltName=DNS:localhost,DNS:cdn.test,IP:127.0.0.1", "-addext",
                                  "basicConstraints=critical,CA:TRUE"});
  if (r.code != 0) {
    *error = "openssl: " + r.output;
    return std::nullopt;
  }
  return c;
}

TestImage MakeImage(const std::vector<int64_t>& layer_sizes, uint32_t seed) {
  TestImage img;
  Json diff_ids = Json::array();
  Json layers = Json::array();
  for (size_t i = 0; i < layer_sizes.size(); i++) {
    // Each layer has its own seed, so equal sizes still give different bytes. Nearby image seeds
    // overlap: sizes {10, 10} with seed 7 give a second layer equal to the first layer of seed 8.
    img.layers.push_back(Deterministic(layer_sizes[i], seed + static_cast<uint32_t>(i)));
    img.layer_digests.push_back(Sha256Digest(img.layers.back()));
    // The prefix makes the diff ID differ from the blob digest, so a mix-up of the two is visible.
    // It is not the digest of any unpacked content.
    diff_ids.push_back(Sha256Digest("diff" + img.layers.back()));
    layers.push_back(Json{{"mediaType", "application/vnd.docker.image.rootfs.diff.tar.gzip"},
                          {"size", layer_sizes[i]},
                          {"digest", img.layer_digests.back()}});
  }
  img.config = EncodeJSON(Json{{"architecture", "amd64"},
                                  {"os", "linux"},
                                  {"rootfs", Json{{"type", "layers"}, {"diff_ids", diff_ids}}}});
  // Config, its digest, manifest, its digest: the order matters, since the manifest embeds the
  // config's size and digest, and each digest covers the exact string that is served.
  img.config_digest = Sha256Digest(img.config);
  img.manifest = EncodeJSON(Json{{"schemaVersion", 2},
                                    {"mediaType", "application/vnd.docker.distribution.manifest.v2+json"},
                                    {"config", Json{{"mediaType", "application/vnd.docker.container.image.v1+json"},
                                                    {"size", img.config.size()},
                                                    {"digest", img.config_digest}}},
                                    {"layers", layers}});
  img.manifest_digest = Sha256Digest(img.manifest);
  return img;
}

// Returns null with *error set on failure. The Cert structs are dereferenced only while the
// servers are built; afterwards the handlers just test the pointers for null, to choose http or
// https.
std::unique_ptr<FakeRegistry> FakeRegistry::Start(Options opts, std::string* error) {
  std::unique_ptr<FakeRegistry> r(new FakeRegistry());
  r->opts_ = std::move(opts);
  r->server_ = NewServer(r->opts_.cert);
  r->storage_ = NewServer(r->opts_.storage_cert);
  // The handlers keep this raw pointer. It stays valid when the unique_ptr moves, and the
  // destructor joins the server threads before the object goes away.
  FakeRegistry* self = r.get();

  self->server_->Get("/v2/", [self](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(self->mu_);
    self->pings_++;
    if (self->opts_.bearer) {
      res.status = 401;
      res.set_header("WWW-Authenticate",
                     fmt::format("Bearer realm=\"{}://{}/token\",service=\"fake-registry\"",
                                 self->opts_.cert ? "https" : "http", "127.0.0.1:" + std::to_string(self->port_)));
      res.set_content(R"({"errors":[{"code":"UNAUTHORIZED"}]})", "application/json");
      return;
    }
    res.set_content("{}", "application/json");
  });
  // Hands a new token to any caller without checking credentials. expires_in is only advertised: a
  // token is accepted until RevokeTokens, however much time passes.
  self->server_->Get("/token", [self](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(self->mu_);
    std::string tok = "tok-" + std::to_string(++self->tokens_);
    self->valid_tokens_.push_back(tok);
    Json j{{"token", tok}};
    if (self->opts_.token_expires_in != 0) j["expires_in"] = self->opts_.token_expires_in;
    res.set_content(EncodeJSON(j), "application/json");
  });
  self->server_->Get(R"(/v2/(.+)/manifests/([^/]+))", [self](const httplib::Request& req, httplib::Response& res) {
    if (!self->Authorized(req)) {
      res.status = 401;
      return;
    }
    std::lock_guard lk(self->mu_);
    // The greedy first group lets a repository contain slashes: /v2/demo/app/manifests/v1 looks up
    // "demo/app:v1". A digest in place of the tag works too, as AddImage stores both keys.
    auto it = self->manifests_.find(std::string(req.matches[1]) + ":" + std::string(req.matches[2]));
    if (it == self->manifests_.end()) {
      res.status = 404;
      res.set_content(R"({"errors":[{"code":"MANIFEST_UNKNOWN"}]})", "application/json");
      return;
    }
    res.set_header("Docker-Content-Digest", Sha256Digest(it->second.second));
    res.set_content(it->second.second, it->second.first.c_str());
  });
  self->server_->Get(R"(/v2/(.+)/blobs/(sha256:[0-9a-f]+))", [self](const httplib::Request& req,
                                                                   httplib::Response& res) {
    if (!self->Authorized(req)) {
      res.status = 401;
      return;
    }
    std::string digest = req.matches[2];
    std::string data;
    BlobHook hook;
    int n = 0;
    {
      std::lock_guard lk(self->mu_);
      // Counted before the lookup, so unknown digests and redirected requests count as well;
      // requests refused with 401 do not.
      self->blob_requests_[digest]++;
      auto it = self->blobs_.find(digest);
      if (it == self->blobs_.end()) {
        res.status = 404;
        return;
      }
      // Data and hook are copied so the lock can be dropped before they are used. A hook may then
      // call this object's setters and counters without deadlock.
      data = it->second;
      hook = self->blob_hook_;
      if (self->opts_.redirect && req.has_header("Range")) n = ++self->redirects_;
    }
    // The config blob is served by the registry itself; layers may redirect.
    if (self->opts_.redirect && req.has_header("Range")) {
      std::string query = self->opts_.redirect_query ? self->opts_.redirect_query(n) : "";
      res.status = 307;
      res.set_header("Location", fmt::format("{}://{}:{}/blob/{}{}{}", self->opts_.storage_cert ? "https" : "http",
                                             self->opts_.storage_host, self->storage_port_, digest,
                                             query.empty() ? "" : "?", query));
      const_cast<httplib::Request&>(req).ranges.clear();
      return;
    }
    self->ServeRange(req, res, data, hook);
  });
  self->storage_->Get(R"(/blob/(sha256:[0-9a-f]+))", [self](const httplib::Request& req, httplib::Response& res) {
    std::string data;
    BlobHook hook;
    bool expired = false;
    {
      std::lock_guard lk(self->mu_);
      self->storage_requests_++;
      if (req.has_header("Authorization")) self->storage_saw_auth_ = true;
      // Each decoded parameter is matched alone as "key=value", by substring. The text "n=1"
      // therefore also expires "n=10", and a text spanning an "&" between two parameters does not
      // match.
      for (const auto& e : self->expired_) {
        for (const auto& [k, v] : req.params) expired = expired || (k + "=" + v).find(e) != std::string::npos;
      }
      data = self->blobs_[std::string(req.matches[1])];
      hook = self->storage_hook_;
    }
    // Expiry comes before the storage hook, so an expired request adds to StorageRequests but
    // reaches neither the hook nor BlobRanges.
    if (expired) {
      const_cast<httplib::Request&>(req).ranges.clear();
      res.status = 403;
      res.set_content("<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>",
                      "application/xml");
      return;
    }
    self->ServeRange(req, res, data, hook);
  });

  // All handlers are registered by now, so the tables are not changed while server threads read
  // them. If either call fails, returning destroys r, and its destructor shuts down whatever
  // already runs.
  if (!Listen(*self->server_, self->port_, self->thread_, error)) return nullptr;
  if (!Listen(*self->storage_, self->storage_port_, self->storage_thread_, error)) return nullptr;
  return r;
}

FakeRegistry::~FakeRegistry() {
  // Set first so that stalled answers leave their wait loop; otherwise the joins below could wait
  // seconds for them. The servers must be stopped before the joins, or the listening loops would
  // not return.
  stopping_ = true;
  if (server_) server_->stop();
  if (storage_) storage_->stop();
  if (thread_.joinable()) thread_.join();
  if (storage_thread_.joinable()) storage_thread_.join();
}

bool FakeRegistry::Authorized(const httplib::Request& req) {
  if (!opts_.bearer) return true;
  std::lock_guard lk(mu_);
  std::string got = req.get_header_value("Authorization");
  // The match is exact and case-sensitive. A missing header reads as an empty string, which equals
  // no "Bearer " value.
  return std::any_of(valid_tokens_.begin(), valid_tokens_.end(),
                     [&](const std::string& t) { return got == "Bearer " + t; });
}

void FakeRegistry::ServeRange(const httplib::Request& req, httplib::Response& res, const std::string& data,
                              const BlobHook& hook) {
  // Our answers go out exactly as written: no range handling by the server.
  const_cast<httplib::Request&>(req).ranges.clear();
  // Clearing the parsed ranges leaves the header itself intact, so it can still be read here.
  std::string range = req.get_header_value("Range");
  {
    std::lock_guard lk(mu_);
    // Recorded before the hook runs, with an empty string for a request without Range. A
    // redirected fetch appears once, when storage answers it, not at the 307.
    blob_ranges_.push_back(range);
  }
  if (hook) {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A hook that returns false declines: whatever it filled in is dropped and the normal answer
    // follows.
    if (hook(range, data, status, headers, body)) {
      res.status = status;
      for (const auto& [k, v] : headers) res.set_header(k, v);
      res.set_content(body, "application/octet-stream");
      return;
    }
  }
  long long first = 0, last = -1;
  // Only an explicit start and end count as a range. "bytes=5-" and "bytes=-5" each parse one
  // number, so they get the whole blob with the default status.
  if (range.empty() || sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last) != 2) {
    res.set_content(data, "application/octet-stream");
    return;
  }
  const auto size = static_cast<long long>(data.size());
  if (first >= size || last < first) {
    res.status = 416;
    res.set_header("Content-Range", fmt::format("bytes */{}", size));
    return;
  }
  // An end past the blob is clipped: bytes=4-99 of 10 bytes becomes "bytes 4-9/10" with 6 bytes of
  // body.
  last = std::min(last, size - 1);
  res.status = 206;
  res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
  int64_t stall_after;
  {
    std::lock_guard lk(mu_);
    stall_after = stall_after_;
  }
  if (stall_after >= 0) {
    std::string payload = data.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
    // The declared length is the full payload, so with 1000 bytes and a stall after 100 the client
    // waits for 900 that never come. payload is captured by value because the provider runs after
    // this function has returned.
    res.set_content_provider(payload.size(), "application/octet-stream",
                             [this, payload, stall_after](size_t, size_t, httplib::DataSink& sink) {
                               sink.write(payload.data(), std::min<size_t>(payload.size(), stall_after));
                               // Silence lasts about 3 seconds (300 waits of 10 ms) or until
                               // shutdown; returning false then makes httplib abandon the response
                               // and drop the connection.
                               for (int i = 0; i < 300 && !stopping_; i++) std::this_thread::sleep_for(10ms);
                               return false;
                             });
    return;
  }
  res.set_content(data.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1)),
                  "application/octet-stream");
}

void FakeRegistry::AddImage(const std::string& repo, const std::string& tag, const TestImage& image) {
  std::lock_guard lk(mu_);
  const std::string mt = "application/vnd.docker.distribution.manifest.v2+json";
  manifests_[repo + ":" + tag] = {mt, image.manifest};
  manifests_[repo + ":" + image.manifest_digest] = {mt, image.manifest};
  // Blobs are keyed by digest alone, so images share equal blobs and any repository path can fetch
  // them.
  blobs_[image.config_digest] = image.config;
  for (size_t i = 0; i < image.layers.size(); i++) blobs_[image.layer_digests[i]] = image.layers[i];
}

std::string FakeRegistry::host() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeRegistry::SetBlobHook(BlobHook hook) {
  std::lock_guard lk(mu_);
  // Requests that already copied the earlier hook finish with it; later ones see this one.
  blob_hook_ = std::move(hook);
}
void FakeRegistry::SetStorageHook(BlobHook hook) {
  std::lock_guard lk(mu_);
  storage_hook_ = std::move(hook);
}
void FakeRegistry::SetStallAfter(int64_t bytes) {
  std::lock_guard lk(mu_);
  stall_after_ = bytes;
}
void FakeRegistry::ExpireQueriesContaining(const std::string& text) {
  std::lock_guard lk(mu_);
  // Texts accumulate for the life of the registry; there is no way to withdraw one.
  expired_.push_back(text);
}
void FakeRegistry::RevokeTokens() {
  std::lock_guard lk(mu_);
  // tokens_ keeps counting, so a new token never repeats a revoked one: after tok-2 comes tok-3.
  valid_tokens_.clear();
}
int FakeRegistry::BlobRequests(const std::string& digest) const {
  std::lock_guard lk(mu_);
  auto it = blob_requests_.find(digest);
  return it == blob_requests_.end() ? 0 : it->second;
}
int FakeRegistry::StorageRequests() const {
  std::lock_guard lk(mu_);
  return storage_requests_;
}
int FakeRegistry::TokenExchanges() const {
  std::lock_guard lk(mu_);
  return tokens_;
}
int FakeRegistry::pings() const {
  std::lock_guard lk(mu_);
  return pings_;
}
bool FakeRegistry::StorageSawAuthorization() const {
  std::lock_guard lk(mu_);
  return storage_saw_auth_;
}
std::vector<std::string> FakeRegistry::BlobRanges() const {
  std::lock_guard lk(mu_);
  // Returns a copy, as handlers may still be appending. With parallel requests the order is that
  // in which they took the lock.
  return blob_ranges_;
}


}  // namespace calvane::upstreamtest
