// Registry authentication: the ping ("/v2/"), WWW-Authenticate challenges,
// the token exchange of the registry token protocol, basic credentials, and
// an Authenticator that caches one registry's Authorization value.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/text.h"
#include "oci/reference.h"
#include "oci/transport.h"

namespace calvane::oci {

using namespace std::chrono_literals;

// Token lifetimes: a token is reused until 30 s before it expires, at most
// 300 s; a response without a lifetime is reused for 30 s.
inline constexpr std::chrono::seconds kTokenExpiryMargin = 30s;
inline constexpr std::chrono::seconds kTokenMaxReuse = 300s;
inline constexpr std::chrono::seconds kTokenDefaultReuse = 30s;
inline constexpr int64_t kMaxTokenResponseBytes = 1 << 20;
inline constexpr int kMaxPingRedirects = 5;

// The user name with which the password is an identity token: a refresh
// token that the token exchange trades for an access token (a POST of the
// OAuth2 form), as the Docker client saves it.
inline constexpr std::string_view kIdentityTokenUser = "<token>";

// Registry credentials. Never printed: error texts carry the user name at most.
struct Credentials {
  std::string username;
  std::string password;
};

// One authentication challenge of a registry.
struct Challenge {
  std::string scheme;                         // "bearer", "basic" (lower case), "" for anonymous
  std::map<std::string, std::string> params;  // keys in lower case: "realm", "service", ...
  bool insecure = false;                      // the registry answered over plain HTTP

  std::string Param(std::string_view key) const;
  bool IsBearer() const { return scheme == "bearer"; }
};

// Parses the challenges of WWW-Authenticate header values (several
// challenges may share one value, separated by commas).
std::vector<Challenge> ParseWWWAuthenticate(const std::vector<std::string>& values);

// GET /v2/ on the registry: "https" first, then "http" when allow_http
// (skipped when nothing listened on the registry's explicit port).
// 200 gives an anonymous challenge, 401 the registry's challenge (Bearer
// preferred). Redirects are followed through the same transport so a
// restricted transport sees every hop.
Result<Challenge> Ping(const Ctx& ctx, Transport& transport, std::string_view registry, bool allow_http);

inline constexpr std::string_view kNeedsInsecure = "HTTP registry requires -insecure";

// GET http://REGISTRY/v2/ without credentials: whether a registry answers
// there (200 or 401, or its API version header).
bool SpeaksPlainHTTP(const Ctx& ctx, Transport& transport, std::string_view registry);

// Whether a registry host is this machine or a local network name, where
// plain HTTP is tried after HTTPS (the transport decides whether it may).
bool IsLocalRegistry(std::string_view registry);

struct TokenResponse {
  std::string token;
  std::string access_token;
  int64_t expires_in = 0;  // seconds, 0 when not given
  std::string issued_at;

  // access_token when not empty, else token.
  const std::string& Value() const { return access_token.empty() ? token : access_token; }
};

// The token exchange: GET on the challenge's realm with service and scope,
// basic credentials when given; with an identity token, a POST of the
// refresh-token form instead. Credentials are never sent to a plain-HTTP
// realm unless allow_http (the registry itself was allowed plain HTTP).
Result<TokenResponse> ExchangeToken(const Ctx& ctx, Transport& transport, const Challenge& challenge,
                                    const std::optional<Credentials>& creds, const std::vector<std::string>& scopes,
                                    bool allow_http);

// "Basic " + base64(user:password).
std::string BasicAuthorization(const Credentials& creds);

// How long a token may be reused: min(L - 30 s, 300 s), 30 s without L.
std::chrono::seconds TokenReuse(int64_t expires_in);

// The Authorization to send to one registry: the scheme to use ("http" or
// "https") and the header value ("" for none).
struct Authorization {
  std::string scheme;
  std::string value;
};

struct AuthenticatorOptions {
  std::string registry;    // host[:port]
  std::string repository;  // path, for the pull scope
  std::optional<Credentials> auth;
  bool insecure = false;   // plain HTTP allowed
  // Transport for pings; default: the one given to Get, restricted to the
  // registry host (see RestrictPing).
  TransportPtr ping_transport;
  const TimeSource* clock = &SystemClock();  // wall time, for token expiry
  // A failed ping of a registry that speaks plain HTTP ends in "HTTP
  // registry requires -insecure" (for commands that have the option).
  bool suggest_insecure = false;
};

// The ping's guard: requests to another host fail with "unexpected registry
// ping redirect"; "http" requests fail with "HTTP registry requires
// -insecure" unless insecure.
TransportPtr RestrictPing(TransportPtr inner, std::string registry, bool insecure);

// One registry's credentials step, shared by every request to it. A ping
// that gets no answer fails with "registry HOST does not answer: ...". The
// challenge is fetched once; a bearer value is cached until it goes stale or
// is refused. One lock serialises pings and exchanges, so one refresh
// serves all waiting tasks; a waiter gives up when its context ends.
class Authenticator {
 public:
  explicit Authenticator(AuthenticatorOptions opts);

  // refused: the value a 401 has just refused (empty on a first attempt).
  // The exchange goes through transport as given.
  Result<Authorization> Get(const Ctx& ctx, const TransportPtr& transport, std::string_view refused = "");

  const std::string& registry() const { return opts_.registry; }
  // Number of token exchanges made (for tests and diagnostics).
  int exchanges() const;

 private:
  AuthenticatorOptions opts_;
  CtxMutex mu_;  // held across the ping and the exchange; guards the fields below
  std::optional<Challenge> challenge_;
  std::string authorization_;
  Time expires_{};
  std::atomic<int> exchanges_{0};
};

// Sends req through send with the scheme and Authorization that auth gives;
// after a 401 it asks auth again with the refused value named (which forces
// a new exchange) and sends once more, for bodiless requests only: a body is
// sent once. exchange carries pings and token exchanges. sent_url, when not
// null, gets the URL the answer came from.
Result<http::Response> SendAuthorized(const Ctx& ctx, Authenticator& auth, const TransportPtr& exchange,
                                      const RoundTripFunc& send, const http::Request& req,
                                      http::URL* sent_url = nullptr);

// The registry request: requests to the registry host go through
// SendAuthorized; requests to other hosts go out with no Authorization
// header.
TransportPtr AuthenticatedTransport(std::shared_ptr<Authenticator> auth, TransportPtr inner);

}  // namespace calvane::oci
