#include "oci/auth.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/clock.h"
#include "base/io.h"
#include "base/json.h"
#include "http/client.h"
#include "http/url.h"
#include "oci/registry.h"
#include "platform/net.h"

namespace calvane::oci {
namespace {

// Bytes above 126 are refused whether char is signed or not: as negative values they already fail
// the first comparison.
bool IsTokenChar(char c) {
  return c > ' ' && c < 127 && c != ',' && c != '=' && c != '"' && c != ';';
}

// One header value: scheme [ param=value | param="quoted" ] {, ...}. A
// token followed by a blank and not by "=" starts the next challenge.
void ParseChallenges(std::string_view s, std::vector<Challenge>& out) {
  size_t i = 0;
  auto skip_ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto read_token = [&] {
    size_t start = i;
    while (i < s.size() && IsTokenChar(s[i])) ++i;
    return std::string(s.substr(start, i - start));
  };
  // Starts as null for each header value, so a stray parameter cannot attach itself to a challenge
  // from the value before.
  Challenge* current = nullptr;
  // Traced on Bearer realm="r",scope="a,b": Bearer is followed by a blank and then no "=", so it
  // opens a challenge; realm and scope are followed by "=" and become its parameters. The comma
  // inside the quotes belongs to the value.
  while (i < s.size()) {
    skip_ws();
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    size_t mark = i;
    std::string tok = read_token();
    if (tok.empty()) {
      // Without this step a character that starts no token, such as ";", would keep the loop in
      // place for good. It also ends the loop after trailing blanks.
      ++i;  // stray character
      continue;
    }
    skip_ws();
    if (i < s.size() && s[i] == '=' && current != nullptr) {
      ++i;
      skip_ws();
      std::string value;
      if (i < s.size() && s[i] == '"') {
        ++i;
        while (i < s.size() && s[i] != '"') {
          // A backslash makes the next character literal, so an escaped quote does not end the
          // value. If the closing quote is missing, the value runs to the end of the header.
          if (s[i] == '\\' && i + 1 < s.size()) ++i;
          value.push_back(s[i++]);
        }
        if (i < s.size()) ++i;
      } else {
        value = read_token();
      }
      // Names are stored in lower case, as Param looks them up; a repeated name keeps its last
      // value.
      current->params[ToLower(tok)] = value;
      continue;
    }
    if (i < s.size() && s[i] == '=') {
      // A parameter without a scheme: ignore it.
      i = mark + tok.size() + 1;
      read_token();
      continue;
    }
    out.push_back(Challenge{ToLower(tok), {}, false});
    // The push may move the vector's elements, so the pointer has to be taken anew each time.
    current = &out.back();
  }
}

Result<http::URL> WithScheme(std::string_view url, std::string_view scheme) {
  auto u = http::ParseURL(url);
  if (!u) return Fail(u.error());
  u->scheme = std::string(scheme);
  return *u;
}

// Closes a response body we do not read.
void Discard(http::Response& resp) {
  if (resp.body) (void)resp.body->Close();
}

// A ping's answer is a few bytes: read to its end, its connection stays
// open for the manifest that follows. A long or unsized body is just closed.
constexpr int64_t kPingDrainLimit = 4096;
void DrainSmall(http::Response& resp) {
  if (resp.body && resp.content_length >= 0 && resp.content_length <= kPingDrainLimit) {
    (void)ReadAll(*resp.body, kPingDrainLimit);
  }
  Discard(resp);
}

// The https attempt found nothing listening on the registry's own port,
// which both schemes share when the registry names one.
bool NothingListensThere(std::string_view registry, const Error& err) {
  // With a port in the name, as in host:5000, a refused https connection rules out http too.
  // Without one the schemes use 443 and 80, and http is still worth a try.
  const auto* te = err.As<http::TransportError>();
  return te != nullptr && te->no_connection && !te->proxy_down && platform::SplitHostPort(registry).has_value();
}

// Whether plain HTTP could reach a registry after the https attempt failed
// with err: only after a failure below HTTP (a server that answered over
// https speaks TLS), and not where nothing listens.
bool PlainHTTPMayAnswer(std::string_view registry, const Error& err) {
  return err.As<http::TransportError>() != nullptr && !NothingListensThere(registry, err);
}

// No answer from the registry itself: nothing took the connection, or
// nothing came back in time. A proxy that does not answer is named by the
// transfer instead, and an interruption is no silence.
bool RegistrySilent(const Error& err) {
  // Tested first, so that a chain holding both a cancellation and a timeout is not blamed on the
  // registry.
  if (err.Is(kErrCanceled)) return false;
  if (err.Is(http::kErrResponseHeaderTimeout) || err.Is(kErrDeadlineExceeded)) return true;
  const auto* te = err.As<http::TransportError>();
  return te != nullptr && !te->proxy_down && (te->no_connection || te->timeout);
}

// Both attempts met the same proxy that does not answer: once is enough.
bool SameDeadProxy(const Error& first, const Error& second) {
  const auto* a = first.As<http::TransportError>();
  const auto* b = second.As<http::TransportError>();
  return a != nullptr && b != nullptr && a->proxy_down && b->proxy_down && a->proxy == b->proxy;
}

}  // namespace

std::string Challenge::Param(std::string_view key) const {
  auto it = params.find(ToLower(key));
  return it == params.end() ? "" : it->second;
}

std::vector<Challenge> ParseWWWAuthenticate(const std::vector<std::string>& values) {
  std::vector<Challenge> out;
  for (const auto& v : values) ParseChallenges(v, out);
  return out;
}

bool IsLocalRegistry(std::string_view registry) {
  auto hp = platform::SplitHostPort(registry);
  std::string host = hp ? hp->first : std::string(registry);
  // An IPv6 host may still be in brackets; [::1] is cut to ::1, which is loopback.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  host = ToLower(host);
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")) return true;
  auto ip = platform::IPAddress::Parse(host);
  // A host name that is no address and matched none of the names above gives false here.
  return ip && (ip->IsLoopback() || ip->IsPrivate());
}

Result<Challenge> Ping(const Ctx& ctx, Transport& transport, std::string_view registry, bool allow_http) {
  std::vector<std::string> schemes = {"https"};
  if (allow_http) schemes.push_back("http");
  std::vector<Error> errors;
  for (const auto& scheme : schemes) {
    std::string url = fmt::format("{}://{}/v2/", scheme, registry);
    Result<http::Response> resp = Fail("no request");
    for (int hop = 0;; ++hop) {
      http::Request req;
      req.url = url;
      resp = transport.RoundTrip(ctx, req);
      if (!resp || resp->status < 300 || resp->status >= 400 || !resp->headers.Has("Location")) break;
      Discard(*resp);
      if (hop >= kMaxPingRedirects) {
        resp = Fail(fmt::format("ping {}: stopped after {} redirects", registry, kMaxPingRedirects));
        break;
      }
      auto base = http::ParseURL(url);
      if (!base) return Fail(base.error());
      auto next = http::ResolveReference(*base, resp->headers.Get("Location"));
      if (!next) {
        resp = Fail(next.error());
        break;
      }
      url = next->String();
    }
    if (!resp) {
      if (!errors.empty() && SameDeadProxy(errors.front(), resp.error())) break;
      errors.push_back(resp.error());
      if (ctx->Done() || NothingListensThere(registry, resp.error())) break;
      continue;
    }
    http::Response r = std::move(*resp);
    DrainSmall(r);
    Challenge c;
    c.insecure = http::ParseURL(url).value_or(http::URL{}).scheme == "http";
    if (r.status == 200) return c;
    if (r.status == 401) {
      auto all = ParseWWWAuthenticate(r.headers.Values("WWW-Authenticate"));
      if (all.empty()) return c;  // unauthorised without a challenge: try anonymous
      auto it = std::find_if(all.begin(), all.end(), [](const Challenge& x) { return x.IsBearer(); });
      Challenge chosen = it != all.end() ? *it : all.front();
      chosen.insecure = c.insecure;
      return chosen;
    }
    errors.push_back(Error::New(fmt::format("ping {}: unexpected status {}", url, r.status)));
  }
  return Fail(Error::Join(errors));
}

bool SpeaksPlainHTTP(const Ctx& ctx, Transport& transport, std::string_view registry) {
  http::Request req;
  req.url = fmt::format("http://{}/v2/", registry);
  auto resp = transport.RoundTrip(ctx, req);
  if (!resp) return false;
  // Only the body is closed; status and headers stay readable. A plain 301, as from a server that
  // sends visitors to https, counts as no.
  Discard(*resp);
  // What a registry answers on /v2/; any other web server is no hint.
  return resp->status == 200 || resp->status == 401 || resp->headers.Has("Docker-Distribution-API-Version");
}

std::string BasicAuthorization(const Credentials& creds) {
  return "Basic " + Base64Encode(creds.username + ":" + creds.password);
}

// A lifetime of 0 means none was stated. Otherwise the margin comes off first and the cap applies
// to the rest. A lifetime shorter than the margin gives a negative result: Get then hands the
// token out once and exchanges again on the next call.
std::chrono::seconds TokenReuse(int64_t expires_in) {
  if (expires_in == 0) return kTokenDefaultReuse;
  return std::min(std::chrono::seconds(expires_in) - kTokenExpiryMargin, kTokenMaxReuse);
}

Result<TokenResponse> ExchangeToken(const Ctx& ctx, Transport& transport, const Challenge& challenge,
                                    const std::optional<Credentials>& creds, const std::vector<std::string>& scopes,
                                    bool allow_http) {
  std::string realm = challenge.Param("realm");
  if (realm.empty()) return Fail("token exchange: challenge has no realm");
  auto u = http::ParseURL(realm);
  if (!u || (u->scheme != "https" && u->scheme != "http") || u->host.empty() || !u->user.empty()) {
    return Fail(fmt::format("token exchange: invalid realm {}", Quote(u ? u->Redacted() : std::string("?"))));
  }
  if (creds && u->scheme == "http" && !allow_http) {
    return Fail(fmt::format("token exchange: realm {} is plain HTTP; credentials are only sent over HTTPS",
                            u->Redacted()));
  }
  const bool refresh = creds && creds->username == kIdentityTokenUser;
  std::string query = refresh ? std::string() : u->raw_query;
  auto add = [&](std::string_view k, std::string_view v) {
    if (!query.empty()) query += "&";
    query += std::string(k) + "=" + http::QueryEscape(v);
  };
  if (refresh) {
    add("grant_type", "refresh_token");
    add("refresh_token", creds->password);
    add("client_id", "calvane-client");
    // The form has one scope field: scopes joined by blanks.
    if (!scopes.empty()) add("scope", Join(scopes, " "));
  } else {
    for (const auto& s : scopes) add("scope", s);
  }
  if (auto service = challenge.Param("service"); !service.empty()) add("service", service);
  StringReader form(refresh ? query : std::string());
  if (!refresh) u->raw_query = query;
  const std::string url = u->String();

  http::Request req;
  req.url = url;
  if (refresh) {
    req.method = "POST";
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    req.body = &form;
    req.content_length = static_cast<int64_t>(query.size());
  } else if (creds) {
    req.headers.Set("Authorization", BasicAuthorization(*creds));
  }
  auto resp = transport.RoundTrip(ctx, req);
  if (!resp) return Fail(Error::Wrap(fmt::format("token exchange {}", u->Redacted()), resp.error()));
  auto body = ReadAll(*resp->body, kMaxTokenResponseBytes);
  (void)resp->body->Close();
  if (resp->status != 200) {
    // The status travels with the error: a 401 here is a refused login.
    return Fail(Error::WithPayload(fmt::format("token exchange {}: unexpected status {}", u->Redacted(), resp->status),
                                   RegistryStatusError{resp->status, ""}));
  }
  if (!body) return Fail(Error::Wrap(fmt::format("token exchange {}", u->Redacted()), body.error()));
  auto j = ParseJSON(*body);
  if (!j || !j->is_object()) return Fail(fmt::format("token exchange {}: malformed token response", u->Redacted()));
  TokenResponse out;
  auto str = [&](const char* key) {
    auto it = j->find(key);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out.token = str("token");
  out.access_token = str("access_token");
  out.issued_at = str("issued_at");
  if (auto it = j->find("expires_in"); it != j->end() && it->is_number_integer()) out.expires_in = it->get<int64_t>();
  if (out.Value().empty()) return Fail(fmt::format("token exchange {}: response carries no token", u->Redacted()));
  return out;
}

// Ping sends each hop through this wrapper, so a redirect to another host, or down to http without
// insecure, fails before anything is sent.
TransportPtr RestrictPing(TransportPtr inner, std::string registry, bool insecure) {
  return TransportFunc([inner = std::move(inner), registry = std::move(registry), insecure](
                           const Ctx& ctx, const http::Request& req) -> Result<http::Response> {
    auto u = http::ParseURL(req.url);
    if (!u) return Fail(u.error());
    if (u->HostPort() != registry) return Fail("unexpected registry ping redirect");
    if (u->scheme == "http" && !insecure) return Fail(std::string(kNeedsInsecure));
    return inner->RoundTrip(ctx, req);
  });
}

Authenticator::Authenticator(AuthenticatorOptions opts) : opts_(std::move(opts)) {}

int Authenticator::exchanges() const { return exchanges_.load(); }

Result<Authorization> Authenticator::Get(const Ctx& ctx, const TransportPtr& transport, std::string_view refused) {
  // Held across the ping and the exchange on purpose: concurrent callers
  // wait for one refresh instead of each making their own, and give up when
  // their own context ends rather than when the refresh does.
  CtxLock lock(mu_);
  if (auto r = lock.Lock(ctx); !r) return Fail(r.error());
  if (!challenge_) {
    TransportPtr ping = opts_.ping_transport ? opts_.ping_transport
                                             : RestrictPing(transport, opts_.registry, opts_.insecure);
    // Our own ping transport refuses plain HTTP without insecure, so it is
    // tried only with insecure; a caller's own ping transport judges it for
    // local registries itself.
    const bool try_http = opts_.insecure || (opts_.ping_transport && IsLocalRegistry(opts_.registry));
    auto c = Ping(ctx, *ping, opts_.registry, try_http);
    if (!c) {
      // The hint only when it is true: plain HTTP, asked without
      // credentials, reaches a registry.
      if (opts_.suggest_insecure && !opts_.insecure && !opts_.ping_transport && !ctx->Done() &&
          PlainHTTPMayAnswer(opts_.registry, c.error()) && SpeaksPlainHTTP(ctx, *transport, opts_.registry)) {
        return Fail(std::string(kNeedsInsecure));
      }
      if (RegistrySilent(c.error())) {
        return Fail(Error::Wrap(fmt::format("registry {} does not answer", opts_.registry), c.error()));
      }
      return Fail(c.error());
    }
    challenge_ = *c;
  }
  Authorization out;
  out.scheme = challenge_->insecure ? "http" : "https";
  if (challenge_->IsBearer()) {
    const Time now = opts_.clock->Wall();
    bool refused_current = !refused.empty() && refused == authorization_;
    if (!authorization_.empty() && now < expires_ && !refused_current) {
      out.value = authorization_;
      return out;
    }
    std::vector<std::string> scopes = {Repository{opts_.registry, opts_.repository}.Scope("pull")};
    auto tok = ExchangeToken(ctx, *transport, *challenge_, opts_.auth, scopes, opts_.insecure);
    ++exchanges_;
    if (!tok) return Fail(tok.error());
    authorization_ = "Bearer " + tok->Value();
    expires_ = now + TokenReuse(tok->expires_in);
    out.value = authorization_;
    return out;
  }
  if (opts_.auth) out.value = BasicAuthorization(*opts_.auth);
  return out;
}

Result<http::Response> SendAuthorized(const Ctx& ctx, Authenticator& auth, const TransportPtr& exchange,
                                      const RoundTripFunc& send, const http::Request& req, http::URL* sent_url) {
  std::string refused;
  for (int attempt = 0;; ++attempt) {
    auto a = auth.Get(ctx, exchange, refused);
    if (!a) return Fail(a.error());
    auto url = WithScheme(req.url, a->scheme);
    if (!url) return Fail(url.error());
    http::Request copy = req;
    copy.url = url->String();
    copy.headers.Del("Authorization");
    if (!a->value.empty()) copy.headers.Set("Authorization", a->value);
    auto resp = send(ctx, copy);
    if (resp && resp->status == 401 && attempt == 0 && req.body == nullptr) {
      Discard(*resp);
      refused = a->value;
      continue;
    }
    if (sent_url != nullptr) *sent_url = *url;
    return resp;
  }
}

TransportPtr AuthenticatedTransport(std::shared_ptr<Authenticator> auth, TransportPtr inner) {
  return TransportFunc([auth = std::move(auth), inner = std::move(inner)](
                           const Ctx& ctx, const http::Request& req) -> Result<http::Response> {
    auto u = http::ParseURL(req.url);
    if (!u) return Fail(u.error());
    if (u->HostPort() != auth->registry()) {
      // Registry credentials never leave for another host.
      http::Request copy = req;
      copy.headers.Del("Authorization");
      return inner->RoundTrip(ctx, copy);
    }
    return SendAuthorized(
        ctx, *auth, inner, [&](const Ctx& c, const http::Request& r) { return inner->RoundTrip(c, r); }, req);
  });
}

}  // namespace calvane::oci
