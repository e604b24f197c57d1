/*
 * Runs a loopback HTTP server that opens download sessions for container images and serves each
 * session's plan and archive bytes, pulling the content through a DirectUpstream. OpenSession
 * resolves the image and stores a Session; ServePlan and ServeRange find it by id, check its
 * bearer token and work from the stored plan and upstream. Handlers bump their counter first, then
 * take one copy of the behaviour. The state is shared by the server threads and the test, and its
 * mutex guards what changes after Start. Start must come before SetBehavior, Counts and Sessions,
 * which use the state it creates.
 */
#include "support/gateway_fixture.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "upstream/gateway_protocol.h"
#include "http/client.h"
#include "http/server.h"
#include "upstream/direct.h"
#include "oci/platform.h"
#include "oci/reference.h"

namespace calvane::testing {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kFormLimitBytes = 128 * 1024;
constexpr size_t kCopyBufferBytes = 64 * 1024;
// Upper bound on a scripted silence. The wait also ends with the request's context; either way the
// body then fails, so the missing bytes never arrive.
constexpr auto kStallHoldLimit = 120s;
constexpr auto kResolveTimeout = 60s;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding: '+' is a space and "%41" is 'A' (4 * 16 + 1 = 65). A '%' without two hex
// digits after it is copied as it stands, so "%4" and "%zz" come out unchanged.
std::string FormUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on '&' and '=' before unescaping, so an escaped "%26" or "%3D" stays inside its value. A
// piece without '=' becomes a key with an empty value. emplace keeps the first of duplicate keys:
// "a=1&a=2" gives a = "1".
std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  if (body.empty()) return out;
  for (const auto& pair : Split(body, "&")) {
    auto eq = pair.find('=');
    std::string key = FormUnescape(std::string_view(pair).substr(0, eq));
    std::string value = eq == std::string::npos ? "" : FormUnescape(std::string_view(pair).substr(eq + 1));
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

// Compares the whole decoded "user:password" text, so a password containing ':' works. The scheme
// must be spelled exactly "Basic "; a header that is absent or does not decode is refused.
bool CheckBasic(const http::ServerRequest& req, const std::string& user, const std::string& password) {
  std::string h = req.headers().Get("Authorization");
  if (!h.starts_with("Basic ")) return false;
  auto decoded = Base64Decode(h.substr(6));
  return decoded && *decoded == user + ":" + password;
}

std::string NewSecret(size_t n) {
  auto id = RandomID(n);
  return id ? *id : std::string("fixed-test-id");
}

void Unauthorized(http::ServerResponse& resp, std::string_view scheme) {
  resp.headers.Set("WWW-Authenticate", std::string(scheme) + " realm=\"test gateway\"");
  http::WriteError(resp, 401, "unauthorized");
}

void WriteJSON(http::ServerResponse& resp, const Json& j) {
  resp.status = 200;
  resp.headers.Set("Content-Type", "application/json");
  resp.body = EncodeJSON(j);
}

}  // namespace

struct GatewayFixture::State {
  GatewayFixtureOptions opts;
  std::shared_ptr<http::Client> registry_client;

  struct Session {
    GatewaySessionRecord rec;
    multipull::ArchiveSummary plan;  // as served
    std::shared_ptr<multipull::DirectUpstream> up;
  };

  // Guards behavior, counts, flip_base, sessions, order and rec.completed. It is not recursive:
  // Behavior(), Find() and TokenOpens() take it themselves, so handlers must not hold it when
  // calling them. opts and registry_client are set before the server listens and are read without
  // it.
  mutable std::mutex mu;
  GatewayBehavior behavior;
  GatewayCounts counts;
  // Lets flip_bodies count from the latest SetBehavior while counts.flipped_bodies keeps its
  // running total. With a total of 3 at that moment and flip_bodies = 2, the fourth and fifth such
  // bodies are flipped and later ones are left intact.
  int flip_base = 0;  // flipped_bodies when the behaviour was set
  std::map<std::string, std::shared_ptr<Session>> sessions;
  // Session ids in the order they were opened, which the map, sorted by id, does not keep.
  std::vector<std::string> order;

  // Returns a copy, so a request sees one consistent behaviour even if the test changes it midway,
  // and edit_plan and on_complete can be called without holding mu.
  GatewayBehavior Behavior() {
    std::lock_guard lk(mu);
    return behavior;
  }
  std::shared_ptr<Session> Find(const std::string& id) {
    std::lock_guard lk(mu);
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
  }

  // True when the request's bearer token is the session's; otherwise
  // answers 403 for another session's token and 401 for any other.
  bool TokenOpens(const http::ServerRequest& req, http::ServerResponse& resp, const Session& s) {
    const std::string h = req.headers().Get("Authorization");
    if (h == std::string(gateway::kBearerScheme) + " " + s.rec.token) return true;
    std::lock_guard lk(mu);
    for (const auto& [id, other] : sessions) {
      if (h == std::string(gateway::kBearerScheme) + " " + other->rec.token) {
        http::WriteError(resp, 403, "token belongs to another session");
        return false;
      }
    }
    Unauthorized(resp, gateway::kBearerScheme);
    return false;
  }

  void Serve(http::ServerRequest& req, http::ServerResponse& resp);
  void OpenSession(http::ServerRequest& req, http::ServerResponse& resp);
  void ServePlan(http::ServerRequest& req, http::ServerResponse& resp, const std::string& id);
  void ServeRange(http::ServerRequest& req, http::ServerResponse& resp, const std::string& id);
  void CompleteSession(http::ServerRequest& req, http::ServerResponse& resp, const std::string& id);
};

// A known path with the wrong method is answered 404, just like an unknown path.
void GatewayFixture::State::Serve(http::ServerRequest& req, http::ServerResponse& resp) {
  gateway::RouteMatch m = gateway::MatchRoute(req.method(), req.path());
  if (!m.method_allowed) return http::NotFound(resp);
  switch (m.route) {
    case gateway::Route::kOpenSession:
      return OpenSession(req, resp);
    case gateway::Route::kPlan:
      return ServePlan(req, resp, m.session);
    case gateway::Route::kArchive:
      return ServeRange(req, resp, m.session);
    case gateway::Route::kComplete:
      return CompleteSession(req, resp, m.session);
    case gateway::Route::kNone:
      break;
  }
  http::NotFound(resp);
}

void GatewayFixture::State::OpenSession(http::ServerRequest& req, http::ServerResponse& resp) {
  {
    std::lock_guard lk(mu);
    counts.sessions++;
  }
  GatewayBehavior b = Behavior();
  // Credentials are checked before the scripted status, so a caller with a wrong password gets 401
  // even when session_status is 429.
  if (!CheckBasic(req, opts.user, opts.password)) return Unauthorized(resp, "Basic");
  if (b.session_status != 0) return http::WriteError(resp, b.session_status, "refused by test gateway");
  auto body = ReadAll(req.body(), kFormLimitBytes);
  if (!body) return http::WriteError(resp, 400, body.error().message());
  auto fields = ParseForm(*body);

  // operator[] adds an absent key with an empty value, here and below, so the recorded fields can
  // hold keys the client did not send. The recorded form keeps the body as received.
  auto canonical = oci::CanonicalReference(b.serve_reference.empty() ? fields[gateway::kFormReference] : b.serve_reference);
  if (!canonical) return http::WriteError(resp, 400, canonical.error().message());
  auto platform = oci::ParsePlatform(fields[gateway::kFormPlatform]);
  if (!platform) return http::WriteError(resp, 400, platform.error().message());
  oci::Reference target = *canonical;
  if (!opts.registry_host.empty()) {
    // Must run before Rehome, while the registry still says Docker Hub: a one-part repository such
    // as "nginx" gets the official namespace in front, because the other registry is asked for the
    // full repository path.
    if (target.registry == oci::kDockerHubIndexHost && target.repository.find('/') == std::string::npos) {
      target.repository = std::string(oci::kOfficialNamespace) + "/" + target.repository;
    }
    auto moved = oci::Rehome(target, opts.registry_host);
    if (!moved) return http::WriteError(resp, 400, moved.error().message());
    target = *moved;
  }
  // Pins the pull to the digest the client already resolved, so a tag that has moved since cannot
  // change the image. Skipped under serve_reference, since that digest belongs to the image asked
  // for and not to the one served instead.
  if (auto d = fields.find(gateway::kFormResolvedDigest); d != fields.end() && b.serve_reference.empty()) {
    target.kind = oci::Reference::Kind::kDigest;
    target.tag.clear();
    target.digest = d->second;
  }
  multipull::DirectUpstream::Options uo;
  uo.id = "oci:" + target.registry;
  uo.label = target.registry;
  uo.repo = target.Repo();
  uo.insecure = opts.registry_insecure;
  if (auto u = fields.find(gateway::kFormRegistryUser); u != fields.end() && !u->second.empty()) {
    uo.auth = oci::Credentials{u->second, fields[gateway::kFormRegistryPassword]};
  }
  auto up = multipull::DirectUpstream::New(std::move(uo));
  // Bounds the registry work by both the request's own context and the timeout, so a silent
  // registry cannot hold the handler for good.
  auto [rctx, cancel] = WithTimeout(req.ctx(), kResolveTimeout);
  CancelGuard guard(cancel);
  // canonical is the reference before rehoming and digest pinning, target the one after them,
  // which names where the content is pulled from.
  auto plan = up->Resolve(rctx, registry_client, *canonical, target, *platform);
  if (!plan) return http::WriteError(resp, 502, "resolve: " + plan.error().message());
  // The plan carries the reference text as the client sent it, even when serve_reference chose
  // another image.
  plan->image = fields[gateway::kFormReference];
  // Runs after the image name is set and before the plan is stored, so the edit can override any
  // field, and an edited ETag reaches the session record, the plan answer and the If-Range
  // comparison alike.
  if (b.edit_plan) b.edit_plan(*plan);

  auto s = std::make_shared<Session>();
  s->rec.id = NewSecret(8);
  s->rec.token = NewSecret(20);
  s->rec.form = *body;
  s->rec.fields = fields;
  s->rec.etag = plan->etag;
  s->plan = *plan;
  s->up = up;
  {
    // The session is published only once it is completely filled in. From here on other threads
    // can find it, and rec.completed is the one field that still changes.
    std::lock_guard lk(mu);
    sessions[s->rec.id] = s;
    order.push_back(s->rec.id);
  }
  Json j = gateway::SessionResponseJson(s->rec.id, s->rec.token);
  // Only the answer loses these keys; the session keeps its token, and the plan and range routes
  // still demand it.
  if (b.legacy_session) {
    j.erase(gateway::kPlanUrlKey);
    j.erase(gateway::kDownloadTokenKey);
  }
  WriteJSON(resp, j);
}

void GatewayFixture::State::ServePlan(http::ServerRequest& req, http::ServerResponse& resp, const std::string& id) {
  {
    std::lock_guard lk(mu);
    counts.plans++;
  }
  GatewayBehavior b = Behavior();
  auto s = Find(id);
  if (!s) return http::NotFound(resp);
  if (!TokenOpens(req, resp, *s)) return;
  if (b.plan_status != 0) return http::WriteError(resp, b.plan_status, "plan refused by test gateway");
  WriteJSON(resp, multipull::GatewayPlanResponseJson(id, s->plan));
}

void GatewayFixture::State::ServeRange(http::ServerRequest& req, http::ServerResponse& resp, const std::string& id) {
  {
    std::lock_guard lk(mu);
    counts.ranges++;
  }
  GatewayBehavior b = Behavior();
  auto s = Find(id);
  if (!s) return http::NotFound(resp);
  if (!TokenOpens(req, resp, *s)) return;
  if (b.range_status != 0) return http::WriteError(resp, b.range_status, "range refused by test gateway");

  const int64_t total = s->plan.total;
  int64_t first = 0;
  int64_t last = total - 1;
  bool partial = false;
  std::string range = req.headers().Get("Range");
  if (!range.empty()) {
    std::string_view r(range);
    auto dash = r.find('-');
    // The prefix test comes first, so the substr calls below start inside the string. For
    // "bytes=0-99" the dash is at 7, which gives "0" and "99".
    if (!r.starts_with("bytes=") || dash == std::string_view::npos) return http::WriteError(resp, 416, "bad range");
    auto a = ParseInt64(r.substr(6, dash - 6));
    auto z = ParseInt64(r.substr(dash + 1));
    // An end past the archive is refused and not clamped: with total 1000, "bytes=900-1000" gets
    // 416, while "bytes=900-999" is served.
    if (!a || !z || *a < 0 || *a > *z || *z >= total) return http::WriteError(resp, 416, "range not satisfiable");
    first = *a;
    last = *z;
    partial = true;
  }
  std::string if_range = req.headers().Get("If-Range");
  // An If-Range that differs from the plan's ETag means the client holds part of another archive,
  // so it gets the whole one with 200. The range was already checked above, so a bad one gets 416
  // regardless.
  if (b.ignore_if_range || (!if_range.empty() && if_range != s->plan.etag)) {
    first = 0;
    last = total - 1;
    partial = false;
  }
  const int64_t length = last - first + 1;
  resp.status = partial ? 206 : 200;
  resp.headers.Set("Content-Type", "application/x-tar");
  resp.headers.Set("ETag", s->plan.etag);
  if (partial) {
    const int64_t complete = b.content_range_complete >= 0 ? b.content_range_complete : total;
    // Only the header is shifted; the body still holds first to last. For bytes 0-99 with shift 10
    // and last shift 5 the header says 10-114.
    resp.headers.Set("Content-Range", fmt::format("bytes {}-{}/{}", first + b.content_range_shift,
                                                  last + b.content_range_shift + b.content_range_last_shift, complete));
  }
  // With a positive extra the body ends before the declared length is reached.
  resp.stream_length = length + b.content_length_extra;
  auto up = s->up;
  auto client = registry_client;
  std::vector<int64_t> flips;
  for (int64_t at : b.flip_bytes) {
    // Keeps the offsets inside this range and makes them relative to its start: for a range
    // starting at 100, archive offset 120 becomes 20.
    if (at >= first && at < first + length) flips.push_back(at - first);
  }
  if (!flips.empty()) {
    // Check and count share one lock, so two parallel ranges cannot both take the last allowed
    // flip. The body is counted here, before any of it is sent.
    std::lock_guard lk(mu);
    if (b.flip_bodies >= 0 && counts.flipped_bodies - flip_base >= b.flip_bodies) {
      flips.clear();
    } else {
      counts.flipped_bodies++;
    }
  }
  // The body is produced after this handler returns, so the upstream and client are captured by
  // shared pointer and the rest by value. The raw this relies on the server's handler, which
  // shares ownership of the state.
  resp.stream = [this, up, client, first, length, stall = b.stall_after_bytes, flips](
                    http::StreamWriter& w) -> Result<void> {
    auto body = up->OpenRange(w.ctx(), client, first, length, 30s);
    if (!body) return Fail(body.error());
    std::string buf(kCopyBufferBytes, '\0');
    int64_t sent = 0;
    Result<void> out;
    while (sent < length) {
      size_t want = buf.size();
      if (stall >= 0) {
        if (sent >= stall) {
          // Go silent until the client gives up or the server stops.
          w.ctx()->WaitFor(kStallHoldLimit);
          out = Fail("stalled on purpose");
          break;
        }
        // Trims the read so the silence starts exactly at the limit: with stall 100000 and full
        // reads, 65536 bytes go out, then 34464, then nothing. A limit at or past the range length
        // never triggers, because the loop ends first.
        want = std::min<size_t>(want, static_cast<size_t>(stall - sent));
      }
      auto n = (*body)->Read(std::span<char>(buf.data(), want));
      if (!n) {
        out = Fail(n.error());
        break;
      }
      for (int64_t at : flips) {
        // Maps the offset into the current chunk: with 65536 bytes sent, offset 65546 is buf[10].
        // Flipping the lowest bit guarantees a different byte.
        if (at >= sent && at < sent + static_cast<int64_t>(*n)) buf[static_cast<size_t>(at - sent)] ^= 0x01;
      }
      if (auto wr = w.Write(std::string_view(buf.data(), *n)); !wr) {
        out = Fail(wr.error());
        break;
      }
      sent += static_cast<int64_t>(*n);
      // Taken after the write, so a slow client does not block other requests on the mutex.
      std::lock_guard lk(mu);
      counts.bytes_served += static_cast<int64_t>(*n);
    }
    (void)(*body)->Close();
    return out;
  };
}

void GatewayFixture::State::CompleteSession(http::ServerRequest& req, http::ServerResponse& resp,
                                            const std::string& id) {
  {
    std::lock_guard lk(mu);
    counts.completes++;
  }
  // Runs before the credential and session checks, so refused requests trigger it too. mu is not
  // held, so a blocking callback leaves the other routes and Counts() usable.
  if (auto b = Behavior(); b.on_complete) b.on_complete();
  if (!CheckBasic(req, opts.user, opts.password)) return Unauthorized(resp, "Basic");
  auto s = Find(id);
  if (!s) return http::NotFound(resp);
  {
    std::lock_guard lk(mu);
    s->rec.completed = true;
  }
  resp.status = 200;
  resp.body = "{}";
}

GatewayFixture::GatewayFixture() = default;

// Defined here because the header only forward-declares http::Server, and destroying the
// unique_ptr needs the full type.
GatewayFixture::~GatewayFixture() { Stop(); }

bool GatewayFixture::Start(GatewayFixtureOptions opts) {
  opts_ = std::move(opts);
  // Each Start begins with fresh state: default behaviour, zero counts, no sessions.
  state_ = std::make_shared<State>();
  state_->opts = opts_;
  state_->registry_client = std::make_shared<http::Client>(http::TransportOptions{
      .insecure_skip_verify = opts_.registry_insecure, .ca_file = opts_.registry_ca_file});
  // The handler captures the state and not the fixture, so the state lives as long as the server
  // can call it.
  auto state = state_;
  auto srv = http::Server::Listen(
      "127.0.0.1:0", [state](http::ServerRequest& req, http::ServerResponse& resp) { state->Serve(req, resp); });
  if (!srv) {
    ADD_FAILURE() << "gateway fixture: " << srv.error().message();
    return false;
  }
  server_ = std::move(*srv);
  return true;
}

// Can be called repeatedly. The state is kept, so Counts() and Sessions() still work after the
// server has gone.
void GatewayFixture::Stop() {
  if (server_) {
    server_->Close();
    server_.reset();
  }
}

std::string GatewayFixture::host() const { return server_ ? fmt::format("127.0.0.1:{}", server_->Port()) : ""; }
std::string GatewayFixture::url() const { return "http://" + host(); }

void GatewayFixture::SetBehavior(GatewayBehavior b) {
  std::lock_guard lk(state_->mu);
  state_->behavior = std::move(b);
  state_->flip_base = state_->counts.flipped_bodies;
}

GatewayCounts GatewayFixture::Counts() const {
  std::lock_guard lk(state_->mu);
  return state_->counts;
}

std::vector<GatewaySessionRecord> GatewayFixture::Sessions() const {
  std::lock_guard lk(state_->mu);
  std::vector<GatewaySessionRecord> out;
  for (const auto& id : state_->order) out.push_back(state_->sessions.at(id)->rec);
  return out;
}

}  // namespace calvane::testing
