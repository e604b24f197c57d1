// The gateway's four requests: open a session (Basic Auth against the users
// file), the session's plan and its archive ranges (the session's bearer
// token), and complete. The archive is never assembled: each range is cut
// from the plan's bytes and blob ranges read through the blob cache, with
// the plan built as the client builds it, so its bytes, ETag and plan hash
// match a direct pull. Tokens carry their session, so an instance that has
// not seen a session rebuilds it from the token alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/io.h"
#include "gateway/blob_cache.h"
#include "gateway/login.h"
#include "gateway/registries.h"
#include "upstream/gateway_protocol.h"
#include "gateway/token.h"
#include "gateway/users.h"
#include "http/client.h"
#include "http/server.h"
#include "upstream/direct.h"
#include "tarplan/plan.h"

namespace calvane::gateway {

inline constexpr int64_t kSessionFormLimitBytes = 64 * 1024;
inline constexpr auto kTokenLifetimeDefault = std::chrono::hours(12);
inline constexpr auto kSessionIdleDefault = std::chrono::minutes(30);
// Sessions of one user: open, being opened and rebuilt from tokens alike.
inline constexpr int kSessionsPerUserDefault = 16;
// Opens and rebuilds in progress for all users together, well below the
// server's connection cap, so registries that hang cannot fill it.
inline constexpr int kOpensInProgressDefault = 64;
inline constexpr auto kResolveTimeout = std::chrono::seconds(30);
inline constexpr auto kBlobStallTimeout = std::chrono::seconds(30);

struct GatewayOptions {
  std::shared_ptr<const UserTable> users;
  std::shared_ptr<const TokenKey> key;
  std::shared_ptr<BlobCache> cache;
  http::ClientPtr registry_client;
  std::string mirrors;    // the registries' mirror setting ("" built-in, "off")
  bool insecure = false;  // plain-HTTP or unchecked registries
  // The registries a reference may name; null: the default list of mirrors.
  // The registry client's dial check should come from the same list.
  std::shared_ptr<const RegistryAllowList> registries;
  std::chrono::seconds token_lifetime = kTokenLifetimeDefault;
  std::chrono::seconds session_idle = kSessionIdleDefault;
  int sessions_per_user = kSessionsPerUserDefault;
  int opens_in_progress = kOpensInProgressDefault;
  std::chrono::seconds resolve_timeout = kResolveTimeout;
  int login_threads = 0;  // password hashes at once; 0: DefaultLoginThreads()
  Writer* log = nullptr;  // one line per session
  const TimeSource* clock = &SystemClock();
};

class Gateway {
 public:
  explicit Gateway(GatewayOptions opts);
  ~Gateway();

  void Serve(http::ServerRequest& req, http::ServerResponse& resp);
  // Ends sessions idle longer than the limit, with their log lines.
  void Sweep();
  // Ends every session (at shutdown), with their log lines.
  void CloseAll();
  size_t Sessions() const;

  struct Session;

 private:
  void OpenSession(http::ServerRequest& req, http::ServerResponse& resp);
  void ServePlan(http::ServerRequest& req, http::ServerResponse& resp, const std::string& id);
  void ServeArchive(http::ServerRequest& req, http::ServerResponse& resp, const std::string& id);
  void CompleteSession(http::ServerRequest& req, http::ServerResponse& resp, const std::string& id);

  // The Basic Auth user of a control request, or empty after answering 401
  // (or 429 while its user or address is limited).
  std::string ControlUser(http::ServerRequest& req, http::ServerResponse& resp);
  // The session a bearer token opens, rebuilt when this instance has not
  // seen it; null after answering.
  std::shared_ptr<Session> TokenSession(http::ServerRequest& req, http::ServerResponse& resp, const std::string& id);
  Result<std::shared_ptr<Session>> Build(const Ctx& ctx, const TokenClaims& claims);
  void End(const std::shared_ptr<Session>& s, std::string_view how);
  // Ends a session for good: its token gets 410 until it expires. False
  // when it had already ended.
  bool Revoke(const std::shared_ptr<Session>& s, std::string_view how);

  class OpenSlot;
  friend class OpenSlot;
  void LogRefusal(std::string_view user, const TokenClaims& c, const Error& why);

  GatewayOptions opts_;
  std::unique_ptr<LoginGuard> login_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::map<std::string, std::shared_ptr<std::mutex>> building_;  // one rebuild per session at a time
  struct Revoked {
    std::string user;
    int64_t expires = 0;  // the token's, Unix seconds
  };
  std::map<std::string, Revoked> revoked_;  // by session
  std::map<std::string, int> opening_;      // opens and rebuilds in progress, by user
  int opening_total_ = 0;
};

}  // namespace calvane::gateway
