/*
 * Gets an image archive through a gateway over HTTP. ParseGatewayConfigs turns the user's text
 * into configs; for one of them InitSingleGateway opens a session, fetches the plan with the token
 * that session returned, and builds a GatewayUpstream from both. That object then fetches byte
 * ranges and checks each answer against the plan's ETag and total, until Complete reports the
 * session as done. HTTP failures keep their status in a RangeError, by which IsFatalGatewayError
 * decides whether trying another client makes sense.
 */
#include "upstream/gateway.h"

#include <map>

#include <fmt/core.h>

#include "base/json.h"
#include "base/text.h"
#include "http/url.h"
#include "oci/content_range.h"
#include "upstream/gateway_protocol.h"

namespace calvane::multipull {

namespace wire = calvane::gateway;

namespace {

constexpr std::string_view kRedacted = "xxxxx";
constexpr const char* kErrNoClient = "no HTTP client for the gateway request";

// Lets callers append a path that starts with '/' without doubling the slash. A path of just "/"
// becomes empty.
std::string TrimTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty search text matches at each position, so the loop would insert forever. RedactSecrets
  // relies on this, as the registry password may be empty.
  if (from.empty()) return;
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

// Error texts may quote what a peer sent back; a peer that echoes a secret
// must not get it into our messages.
std::string RedactSecrets(std::string text, std::initializer_list<std::string_view> secrets) {
  for (auto s : secrets) ReplaceAll(text, s, kRedacted);
  return text;
}

// The host of "scheme://[userinfo@]host[:port]..." as written, "" when there
// is none; used when the URL parser refuses an empty authority.
bool AuthorityHasNoHost(std::string_view token) {
  auto p = token.find("://");
  if (p == std::string_view::npos) return false;
  auto rest = token.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest.empty() || rest.front() == ':';
}

// The status travels beside the text because IsFatalGatewayError reads the number, not the
// message.
Error StatusError(std::string text, int status) {
  return NewRangeError(RangeError{.status_code = status, .err = Error::New(std::move(text))});
}

Error ProtocolError(std::string text) { return NewRangeError(std::move(text), 0, true, false); }

// CreateSession hands this out with all four fields filled. The two URLs may be relative;
// InitSingleGateway resolves them against the base URL.
struct SessionResponse {
  std::string session_id;
  std::string download_url;
  std::string plan_url;
  std::string download_token;
};

// The read is bounded by kGatewayJSONBodyBytes. Closing the body stays with the caller, on success
// and on failure.
Result<Json> ReadJSONBody(http::Response& resp) {
  auto text = ReadAll(*resp.body, kGatewayJSONBodyBytes);
  if (!text) return Fail(text.error());
  return ParseJSON(*text);
}

Result<SessionResponse> DecodeSession(const Json& j) {
  if (!j.is_object()) return Fail("json: cannot unmarshal into session response: not an object");
  SessionResponse s;
  for (auto [key, out] : {std::pair{wire::kSessionIdKey, &s.session_id},
                          {wire::kDownloadUrlKey, &s.download_url},
                          {wire::kPlanUrlKey, &s.plan_url},
                          {wire::kDownloadTokenKey, &s.download_token}}) {
    auto it = j.find(key);
    // A missing or null field stays empty here and is reported by CreateSession as an incomplete
    // response; a value of another type is a decoding error.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(fmt::format("json: field {}: want string", Quote(key)));
    *out = it->get<std::string>();
  }
  return s;
}

Result<SessionResponse> CreateSession(const Ctx& ctx, const http::ClientPtr& client, const GatewayConfig& config,
                                      std::string_view image, std::string_view platform,
                                      std::string_view registry_user, std::string_view registry_password,
                                      std::string_view pinned_digest) {
  const std::string form = GatewaySessionForm(image, platform, registry_user, registry_password, pinned_digest);
  // The request holds a plain pointer to this reader, so it has to live until Do has returned.
  StringReader body(form);
  http::Request req;
  req.method = "POST";
  req.url = TrimTrailingSlashes(config.base_url) + std::string(wire::kSessionsPath);
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = &body;
  req.content_length = static_cast<int64_t>(form.size());
  req.basic_auth = std::pair{config.user, config.password};

  // The deadline covers the reading of the body too, since the guard cancels when the function
  // returns.
  auto [rctx, cancel] = WithTimeout(ctx, kGatewaySessionTimeout);
  CancelGuard guard(cancel);
  auto resp = client->Do(rctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    // The registry password was part of the form just sent, so a gateway that quotes its input
    // could repeat it here.
    std::string short_body = RedactSecrets(ReadShortBody(*resp), {config.password, registry_password});
    (void)resp->body->Close();
    return Fail(StatusError(fmt::format("create session HTTP {}: {}", StatusLine(resp->status), short_body),
                            resp->status));
  }
  auto j = ReadJSONBody(*resp);
  (void)resp->body->Close();
  if (!j) return Fail(Error::Wrap("decode session response", j.error()));
  auto s = DecodeSession(*j);
  if (!s) return Fail(Error::Wrap("decode session response", s.error()));
  if (s->session_id.empty() || s->download_url.empty() || s->plan_url.empty() || s->download_token.empty()) {
    return Fail(fmt::format(
        "gateway {} returned legacy or incomplete session response (missing plan_url/download_token)", config.name));
  }
  return s;
}

Result<ArchiveSummary> FetchPlan(const Ctx& ctx, const http::ClientPtr& client, const GatewayConfig& config,
                       const std::string& plan_url, const std::string& token) {
  http::Request req;
  req.url = plan_url;
  if (!token.empty()) {
    req.headers.Set("Authorization", std::string(wire::kBearerScheme) + " " + token);
  } else {
    req.basic_auth = std::pair{config.user, config.password};
  }
  auto [rctx, cancel] = WithTimeout(ctx, kGatewayPlanTimeout);
  CancelGuard guard(cancel);
  auto resp = client->Do(rctx, req);
  if (!resp) return Fail(resp.error());
  // Stricter than the session request, which takes any 2xx: the plan has to arrive in this body.
  if (resp->status != 200) {
    std::string short_body = RedactSecrets(ReadShortBody(*resp), {config.password, token});
    (void)resp->body->Close();
    return Fail(
        StatusError(fmt::format("fetch plan HTTP {}: {}", StatusLine(resp->status), short_body), resp->status));
  }
  auto j = ReadJSONBody(*resp);
  (void)resp->body->Close();
  if (!j) return Fail(Error::Wrap("decode plan response", j.error()));
  auto plan = ArchiveSummaryFromJson(*j);
  if (!plan) return Fail(Error::Wrap("decode plan response", plan.error()));
  return plan;
}

}  // namespace

// Commas and whitespace both separate, so "a, b c" gives a, b and c.
std::vector<std::string> SplitURLTokens(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& piece : Split(text, ",")) {
    for (auto& word : Fields(piece)) out.push_back(std::move(word));
  }
  return out;
}

Result<std::vector<GatewayConfig>> ParseGatewayConfigs(std::string_view text, std::string_view default_user,
                                                       std::string_view default_password) {
  std::vector<GatewayConfig> out;
  // Counts how often each host has occurred, for the id suffix below.
  std::map<std::string, int> seen;
  for (auto token : SplitURLTokens(text)) {
    if (token.find("://") == std::string::npos) token = "http://" + token;
    // The token may carry a password, so messages quote this form instead.
    const std::string shown = http::RedactPasswordText(token);
    auto parsed = http::ParseURL(token);
    if (!parsed) {
      // The parser refuses an empty authority that a URL may still carry
      // ("http://"); report it as the checks below would.
      if (AuthorityHasNoHost(token)) {
        std::string scheme = ToLower(std::string_view(token).substr(0, token.find("://")));
        if (scheme != "http" && scheme != "https") {
          return Fail(fmt::format("unsupported gateway URL scheme {}", Quote(scheme)));
        }
        return Fail(fmt::format("gateway URL {} has no host", Quote(shown)));
      }
      return Fail(Error::Wrap(fmt::format("parse gateway URL {}", Quote(shown)), parsed.error()));
    }
    http::URL u = std::move(*parsed);
    if (u.scheme != "http" && u.scheme != "https") {
      return Fail(fmt::format("unsupported gateway URL scheme {}", Quote(u.scheme)));
    }
    if (u.host.empty()) return Fail(fmt::format("gateway URL {} has no host", Quote(shown)));

    std::string user(default_user);
    std::string password(default_password);
    if (!u.user.empty()) user = u.user;
    if (u.has_password) password = u.password;
    // The credentials now live in user and password alone. Left in the URL, they would end up in
    // base_url.
    u.user.clear();
    u.password.clear();
    u.has_password = false;
    if (user.empty() || password.empty()) {
      return Fail(fmt::format(
          "Basic Auth is required for gateway {}; pass -user/-password or set CALVANE_AUTH_USER/CALVANE_AUTH_PASSWORD",
          u.HostPort()));
    }
    u.path = TrimTrailingSlashes(u.path);
    u.fragment.clear();

    std::string id = u.host;
    if (id.empty()) id = "gw";
    // The id is built from the host without its port. Three gateways on host gw with different
    // ports become "gw", "gw-2" and "gw-3", while their names keep the port.
    if (int n = ++seen[id]; n >= 2) id = fmt::format("{}-{}", id, n);
    out.push_back(GatewayConfig{.id = std::move(id),
                                .name = u.HostPort(),
                                .base_url = u.String(),
                                .user = std::move(user),
                                .password = std::move(password)});
  }
  return out;
}

Result<std::string> ResolveGatewayURL(std::string_view base, std::string_view ref) {
  auto b = http::ParseURL(base);
  if (!b) return Fail(b.error());
  auto r = http::ResolveReference(*b, ref);
  if (!r) return Fail(r.error());
  return r->String();
}

bool IsFatalGatewayError(const Error& err) {
  if (!err) return false;
  const RangeError* re = err.As<RangeError>();
  if (!re) return false;
  int s = re->status_code;
  // A 4xx is the gateway's verdict on the request, so another client would fare no better. Proxy
  // authentication (407), timeout (408) and rate limiting (429) can depend on the route or the
  // moment. Thus 404 is fatal, while 429 and 503 are not, nor are errors without a status such as
  // a failed connection.
  return s >= 400 && s <= 499 && s != 407 && s != 408 && s != 429;
}

std::string StatusLine(int status) {
  std::string text = http::StatusText(status);
  return text.empty() ? std::to_string(status) : fmt::format("{} {}", status, text);
}

std::string ReadShortBody(http::Response& resp) {
  std::string buf;
  if (resp.body) {
    std::string chunk(static_cast<size_t>(kGatewayShortBodyBytes), '\0');
    while (static_cast<int64_t>(buf.size()) < kGatewayShortBodyBytes) {
      // Asks just for what is still missing, so the text cannot grow past the limit.
      size_t want = static_cast<size_t>(kGatewayShortBodyBytes) - buf.size();
      auto n = resp.body->Read(std::span<char>(chunk.data(), want));
      // A failed read ends the loop but keeps what has arrived, which is enough for a message.
      if (!n) break;
      buf.append(chunk.data(), *n);
    }
  }
  // The gateway's own words reach the console: no control characters.
  std::string text = EscapeControl(TrimSpace(buf));
  return text.empty() ? StatusLine(resp.status) : text;
}

std::string GatewaySessionForm(std::string_view image, std::string_view platform, std::string_view registry_user,
                               std::string_view registry_password, std::string_view pinned_digest) {
  std::map<std::string, std::string> fields;  // sorted keys, as the gateway reads them
  fields[wire::kFormReference] = std::string(image);
  fields[wire::kFormPlatform] = std::string(platform);
  // Without a user the password is left out as well.
  if (!registry_user.empty()) {
    fields[wire::kFormRegistryUser] = std::string(registry_user);
    fields[wire::kFormRegistryPassword] = std::string(registry_password);
  }
  if (!pinned_digest.empty()) fields[wire::kFormResolvedDigest] = std::string(pinned_digest);
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    // Escaping keeps '&' and '=' inside a value from splitting the form; "linux/amd64" is sent as
    // "linux%2Famd64".
    out += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }
  return out;
}

Result<ReadCloserPtr> FetchClosedRange(const Ctx& ctx, const http::ClientPtr& client, const std::string& etag,
                                       int64_t total, int64_t offset, int64_t length, Duration stall_timeout,
                                       const UpstreamDescriptor& descriptor) {
  if (length <= 0) return Fail(ProtocolError(fmt::format("non-positive range length {}", length)));
  if (!client) return Fail(kErrNoClient);
  // Range ends are inclusive: offset 100 and length 50 ask for "bytes=100-149".
  const int64_t last = offset + length - 1;
  // No CancelGuard here: on success the returned reader goes on using this context after the
  // function has ended. Each failure path therefore has to call cancel itself.
  auto [rctx, cancel] = WithCancel(ctx);
  http::Request req;
  req.url = descriptor.download_url;
  req.headers.Set("Authorization", std::string(wire::kBearerScheme) + " " + descriptor.download_token);
  req.headers.Set("Range", fmt::format("bytes={}-{}", offset, last));
  // Offsets and lengths count the archive's own bytes; a compressed body would fit neither.
  req.headers.Set("Accept-Encoding", "identity");
  // If the archive has changed, If-Range makes the server send the whole new file with status 200.
  // That is refused below as not being 206, so bytes of two versions are not mixed.
  if (!etag.empty()) req.headers.Set("If-Range", etag);

  auto resp = client->Do(rctx, req);
  if (!resp) {
    cancel();
    return Fail(resp.error());
  }
  auto reject = [&](Error e) -> Result<ReadCloserPtr> {
    (void)resp->body->Close();
    cancel();
    return Fail(std::move(e));
  };
  if (resp->status == 206) {
    std::string header = resp->headers.Get("Content-Range");
    auto cr = oci::ParseContentRange(header);
    if (!cr) return reject(NewRangeError(RangeError{.protocol = true, .err = cr.error()}));
    // The answer must cover exactly the requested bytes, as a shifted or shortened range would put
    // data in the wrong place. A total of 0 or less skips the size comparison.
    if (cr->first != offset || cr->last != last || (total > 0 && cr->complete != total)) {
      return reject(ProtocolError(fmt::format("gateway {} invalid Content-Range {} (want bytes {}-{}/{})",
                                              descriptor.name, Quote(header), offset, last, total)));
    }
    // A negative length means that none was announced, which is accepted.
    if (resp->content_length >= 0 && resp->content_length != length) {
      return reject(ProtocolError(
          fmt::format("gateway {} Content-Length {} != requested {}", descriptor.name, resp->content_length, length)));
    }
    // From here the reader has the body and the cancel function, and applies the stall timeout.
    return NewStallReadCloser(std::move(resp->body), cancel, stall_timeout);
  }
  // The body must be read before reject closes it.
  std::string short_body = RedactSecrets(ReadShortBody(*resp), {descriptor.download_token});
  return reject(StatusError(fmt::format("gateway {} range {}-{}: HTTP {}: {}", descriptor.name, offset, last,
                                        StatusLine(resp->status), short_body),
                            resp->status));
}

GatewayUpstream::GatewayUpstream(UpstreamDescriptor descriptor, GatewayConfig config, std::string session_id,
                                 std::string etag, int64_t total)
    : descriptor_(std::move(descriptor)),
      config_(std::move(config)),
      session_id_(std::move(session_id)),
      etag_(std::move(etag)),
      total_(total) {}

http::ClientPtr GatewayUpstream::ClientOr(const http::ClientPtr& client) {
  if (client) return client;
  // The lock makes concurrent callers without a client share one default client instead of each
  // creating their own.
  std::lock_guard lk(mu_);
  if (!default_client_) default_client_ = std::make_shared<http::Client>(http::TransportOptions{});
  return default_client_;
}

Result<ReadCloserPtr> GatewayUpstream::OpenRange(const Ctx& ctx, const http::ClientPtr& client, int64_t offset,
                                                 int64_t length, Duration stall_timeout) {
  return FetchClosedRange(ctx, ClientOr(client), etag_, total_, offset, length, stall_timeout, descriptor_);
}

Result<void> GatewayUpstream::Probe(const Ctx& ctx, const http::ClientPtr& client, int64_t probe_size,
                                    Duration stall_timeout) {
  int64_t n = probe_size <= 0 ? kProbeSizeDefaultBytes : probe_size;
  // A probe past the end would fail the Content-Range check: with a total of 1000 bytes and a
  // larger probe size, bytes 0-999 are requested.
  if (n > total_) n = total_;
  auto body = FetchClosedRange(ctx, ClientOr(client), etag_, total_, 0, n, stall_timeout, descriptor_);
  if (!body) return Fail(body.error());
  return ConsumeProbe(std::move(*body), n);
}

// Best effort: tries the clients in order until one gets a 2xx answer and drops all errors. It
// sets no timeout of its own, so ctx has to bound it.
void GatewayUpstream::Complete(const Ctx& ctx, const std::vector<http::ClientPtr>& clients) {
  if (session_id_.empty()) return;
  const std::string url =
      TrimTrailingSlashes(config_.base_url) + wire::SessionPath(session_id_, wire::kActionComplete);
  if (!http::ParseURL(url)) return;
  for (const auto& client : clients) {
    if (!client) continue;
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.basic_auth = std::pair{config_.user, config_.password};
    auto resp = client->Do(ctx, req);
    if (!resp) continue;
    (void)resp->body->Close();
    if (resp->status >= 200 && resp->status <= 299) return;
  }
}


Result<GatewayInit> InitSingleGateway(const Ctx& ctx, const std::vector<http::ClientPtr>& clients,
                                      std::string_view image, std::string_view platform,
                                      const GatewayConfig& config, std::string_view registry_user,
                                      std::string_view registry_password, std::string_view pinned_digest) {
  if (clients.empty()) return Fail("no control clients available");
  Error last;
  const int n = static_cast<int>(clients.size());
  for (int i = 0; i < n; i++) {
    const auto& client = clients[static_cast<size_t>(i)];
    if (!client) {
      last = Error::New(std::string(kErrNoClient));
      continue;
    }
    // Passes the number of clients left, this one included: 3, 2, 1 for three clients. The context
    // spans both session and plan requests, so each path below releases it once they are over.
    auto [actx, release] = RouteContext(ctx, n - i);
    auto session =
        CreateSession(actx, client, config, image, platform, registry_user, registry_password, pinned_digest);
    if (!session) {
      release();
      if (IsFatalGatewayError(session.error())) return Fail(session.error());
      last = session.error();
      continue;
    }
    auto plan_url = ResolveGatewayURL(config.base_url, session->plan_url);
    // If the plan URL failed, its error is carried over and the second resolution is skipped.
    auto download_url = plan_url ? ResolveGatewayURL(config.base_url, session->download_url) : plan_url;
    if (!plan_url || !download_url) {
      release();
      return Fail(plan_url ? download_url.error() : plan_url.error());
    }
    auto plan = FetchPlan(actx, client, config, *plan_url, session->download_token);
    release();
    if (!plan) {
      if (IsFatalGatewayError(plan.error())) return Fail(plan.error());
      // The next client starts again with a new session; nothing of this one is reused.
      last = plan.error();
      continue;
    }
    // Later ranges depend on these values: the total limits the probe and checks Content-Range,
    // and the ETag goes into If-Range. A plan for another platform than the requested one is
    // refused as well.
    if (plan->total <= 0 || plan->plan_hash.empty() || plan->resolved_digest.empty() || plan->etag.empty() ||
        plan->platform != platform) {
      return Fail(fmt::format("gateway {} returned incomplete plan", config.name));
    }
    // Replaces whatever image name the gateway sent with the one the caller asked for.
    plan->image = std::string(image);
    UpstreamDescriptor d{.type = kUpstreamTypeGateway,
                         .priority = 1,
                         .id = config.id,
                         .name = config.name,
                         .download_url = *download_url,
                         .download_token = session->download_token};
    // Copies the ETag and total before the next line moves the plan away.
    auto up = std::make_shared<GatewayUpstream>(std::move(d), config, session->session_id, plan->etag, plan->total);
    return GatewayInit{.plan = std::move(*plan), .upstream = std::move(up)};
  }
  // The list was not empty, and each pass that did not return has set last, so there is an error
  // to report.
  return Fail(last);
}

}  // namespace calvane::multipull
