/*
 * Serves image pulls over HTTP as tar archives: a client logs in to open a session, then uses the
 * signed token it gets back to read the plan and ranges of the archive. Serve routes each request;
 * opening a session goes through ControlUser, an OpenSlot and Build, while plan and archive
 * requests go through TokenSession, which finds the session or rebuilds it from the token's
 * claims. The maps of open, revoked and in-progress sessions are guarded by mu_, which is released
 * before resolving images, streaming or writing log lines. Sessions leave through Revoke, when
 * completed or idle, or through CloseAll, and both finish in End.
 */
#include "gateway/gateway.h"

#include <algorithm>
#include <deque>

#include <openssl/crypto.h>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "http/url.h"
#include "oci/mirror.h"
#include "oci/platform.h"
#include "oci/reference.h"

namespace calvane::gateway {

using namespace std::chrono_literals;

namespace {

constexpr size_t kSessionIDBytes = 12;
// Allocated once per running archive stream, so memory use grows with the number of concurrent
// downloads.
constexpr size_t kStreamBufferBytes = 256 * 1024;
constexpr std::string_view kArchiveType = "application/x-tar";
// Past a range that carries on where an earlier range of its session ended,
// this much of what the archive holds next is fetched along: a client that
// walks the archive has its next bytes on the way. A client that takes
// other chunks from other sources shows gaps, and gets no read-ahead.
constexpr int64_t kReadAheadBytes = 512 << 10;
// Ends of a session's latest ranges kept to tell that.
constexpr size_t kRangeEndsKept = 16;

// Fractions of a second are dropped, so expiry and idle checks work in whole seconds.
int64_t UnixSeconds(Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// The scheme tells the client which credential is wanted: Basic for opening and completing a
// session, Bearer for the plan and the archive.
void Unauthorized(http::ServerResponse& resp, std::string_view scheme) {
  resp.headers.Set("WWW-Authenticate", fmt::format("{} realm=\"calvane-gateway\"", scheme));
  http::WriteError(resp, 401, "unauthorized");
}

void WriteJSON(http::ServerResponse& resp, const Json& j) {
  resp.status = 200;
  resp.headers.Set("Content-Type", "application/json");
  // The answer to opening a session carries its token, so caches must not keep it.
  resp.headers.Set("Cache-Control", "no-store");
  resp.body = EncodeJSON(j);
}

// Text from clients and registries goes to the log quoted, so a line break
// or an escape sequence in it cannot forge or hide a log line.
std::string LogText(std::string_view s) { return Quote(s); }

// The IP address of "ip:port" or "[v6]:port".
std::string ClientAddress(std::string_view remote) {
  // An IPv6 address contains colons itself, so the closing bracket marks its end, not a colon. The
  // count is close - 1 because the copy starts after the opening bracket; with no closing bracket
  // the rest of the string is taken.
  if (remote.starts_with('[')) {
    auto close = remote.find(']');
    return std::string(remote.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  // With no colon, rfind gives npos and the whole string is returned.
  return std::string(remote.substr(0, remote.rfind(':')));
}

// Both ends are inclusive, as in HTTP, so the length is last - first + 1.
struct ByteRange {
  int64_t first = 0, last = 0;
};

// One "bytes=A-B", "bytes=A-" or "bytes=-N" range; nullopt for anything
// else, which HTTP lets a server answer with the whole resource.
std::optional<ByteRange> ParseRange(std::string_view h, int64_t total, bool* unsatisfiable) {
  *unsatisfiable = false;
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  // A list of several ranges is not split up; the caller then sends the whole archive with status
  // 200.
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = TrimSpace(h.substr(0, dash)), b = TrimSpace(h.substr(dash + 1));
  // Checked before ParseInt64 so that signs, inner spaces and empty text are turned away here.
  auto digits = [](std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; };
  if (a.empty()) {
    if (!digits(b)) return std::nullopt;
    auto n = ParseInt64(b);
    // A suffix of zero bytes selects nothing, so it is answered with 416 and not with the whole
    // archive.
    if (!n || *n == 0) {
      *unsatisfiable = true;
      return std::nullopt;
    }
    // The last N bytes: with a total of 1000, "bytes=-200" gives 800 to 999. A suffix longer than
    // the archive is clamped to its start, so "bytes=-5000" gives 0 to 999.
    return ByteRange{std::max<int64_t>(total - *n, 0), total - 1};
  }
  if (!digits(a) || (!b.empty() && !digits(b))) return std::nullopt;
  auto first = ParseInt64(a);
  if (!first) return std::nullopt;
  // Offsets count from zero, so with a total of 1000 the first unsatisfiable start is 1000.
  if (*first >= total) {
    *unsatisfiable = true;
    return std::nullopt;
  }
  int64_t last = total - 1;
  if (!b.empty()) {
    auto z = ParseInt64(b);
    // A backwards range such as "bytes=500-400" is malformed, not unsatisfiable, so it is ignored.
    if (!z || *z < *first) return std::nullopt;
    // An end past the archive is cut back: with a total of 1000, "bytes=900-5000" gives 900 to
    // 999.
    last = std::min(*z, total - 1);
  }
  return ByteRange{*first, last};
}

}  // namespace

// One opened image. Build fills the plain fields and OpenSession adds the token before the session
// enters sessions_; after that they are read without a lock and must not change. What does change
// afterwards is atomic or guarded by ends_mu. Handlers and running streams hold it by shared_ptr,
// so it can outlive its place in the map.
struct Gateway::Session {
  std::string id;
  std::string user;
  std::string reference;  // as typed
  std::string platform;
  multipull::ArchiveSummary plan;
  tarplan::PlanPtr tar;
  std::shared_ptr<multipull::DirectUpstream> upstream;
  std::map<std::string, std::shared_ptr<BlobEntry>> blobs;  // by digest
  std::string token;  // the token this instance issued; empty when rebuilt
  Instant started;
  int64_t expires = 0;                 // the token's, Unix seconds
  // Set when the session is built and when a later request finds it in sessions_; Sweep measures
  // idleness from it.
  std::atomic<int64_t> last_used{0};  // Unix seconds
  std::atomic<int64_t> bytes{0};
  std::atomic<bool> ended{false};

  // Notes a range of the archive; true when it starts where an earlier one
  // ended.
  bool CarriesOn(int64_t first, int64_t last) {
    // Requests of one session can run in parallel, so the lookup and the insertion share one lock.
    std::lock_guard lk(ends_mu);
    const bool on = std::find(ends.begin(), ends.end(), first) != ends.end();
    // Stored as one past the end so that it equals the start of the next range: after 0 to 99 the
    // entry is 100, and a range 100 to 199 carries on. The lookup comes first, so a range is never
    // compared with its own end.
    ends.push_back(last + 1);
    if (ends.size() > kRangeEndsKept) ends.pop_front();
    return on;
  }
  std::mutex ends_mu;
  std::deque<int64_t> ends;  // one past the last byte of the latest ranges
};

Gateway::Gateway(GatewayOptions opts) : opts_(std::move(opts)) {
  // Without users, login_ stays null and ControlUser makes no login check.
  if (opts_.users) {
    login_ = std::make_unique<LoginGuard>(opts_.users,
                                          opts_.login_threads > 0 ? opts_.login_threads : DefaultLoginThreads());
  }
  // Build uses registries without a null check, so the constructor makes sure there is one.
  if (!opts_.registries) opts_.registries = std::make_shared<RegistryAllowList>(RegistryAllowList::Default(opts_.mirrors));
}

Gateway::~Gateway() = default;

// Counts open sessions; those still being resolved are in opening_total_ instead.
size_t Gateway::Sessions() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

void Gateway::Serve(http::ServerRequest& req, http::ServerResponse& resp) {
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  if (req.path() == "/healthz" && (req.method() == "GET" || req.method() == "HEAD")) {
    // Still 200 when degraded: the gateway serves every pull, only slower,
    // and a balancer that took it out would send it none to recover with.
    std::string degraded = opts_.cache ? opts_.cache->Degraded() : "";
    resp.status = 200;
    resp.body = degraded.empty() ? "ok\n" : "degraded: blob cache " + degraded + "\n";
    return;
  }
  RouteMatch m = MatchRoute(req.method(), req.path());
  // An unknown path is answered with 404 before the method is looked at; a known path with the
  // wrong method gets 405.
  if (m.route == Route::kNone) return http::NotFound(resp);
  if (!m.method_allowed) return http::WriteError(resp, 405, "method not allowed");
  switch (m.route) {
    case Route::kOpenSession:
      return OpenSession(req, resp);
    case Route::kPlan:
      return ServePlan(req, resp, m.session);
    case Route::kArchive:
      return ServeArchive(req, resp, m.session);
    case Route::kComplete:
      return CompleteSession(req, resp, m.session);
    case Route::kNone:
      break;
  }
  http::NotFound(resp);
}

// Returns the user name once the Basic login has passed. When it refuses a login it returns an
// empty string and has already written the 401 or 429, so callers just return.
std::string Gateway::ControlUser(http::ServerRequest& req, http::ServerResponse& resp) {
  std::string h = req.headers().Get("Authorization");
  if (h.size() > 6 && EqualFold(h.substr(0, 6), "basic ")) {
    auto decoded = Base64Decode(TrimSpace(h.substr(6)));
    if (decoded) {
      // Split at the first colon, since a password may contain colons: "ann:a:b" is user "ann"
      // with password "a:b".
      auto colon = decoded->find(':');
      if (colon != std::string::npos) {
        std::string user = decoded->substr(0, colon);
        LoginVerdict v;
        if (login_) v = login_->Check(ClientAddress(req.remote_addr()), user, std::string_view(*decoded).substr(colon + 1));
        // The password was passed to Check as a view into this buffer, so the wipe must come after
        // it. The user name is a separate copy and survives.
        OPENSSL_cleanse(decoded->data(), decoded->size());
        if (v.kind == LoginVerdict::Kind::kPassed) return user;
        // A rate-limited login gets 429 and a wait time; other failed verdicts share the 401 below
        // with missing or malformed headers.
        if (v.kind == LoginVerdict::Kind::kLimited) {
          resp.headers.Set("Retry-After", std::to_string(v.retry_after));
          http::WriteError(resp, 429, v.reason);
          return "";
        }
      }
    }
  }
  Unauthorized(resp, "Basic");
  return "";
}

// Turns claims into a session that is not yet in sessions_: it checks the registry and platform,
// tries each candidate registry in turn, then makes a cache entry for each distinct layer.
// OpenSession calls it with fresh claims and TokenSession with those of a verified token, so it
// validates them itself. The caller has to Commit the result.
Result<std::shared_ptr<Gateway::Session>> Gateway::Build(const Ctx& ctx, const TokenClaims& c) {
  auto canonical = oci::CanonicalReference(c.reference);
  if (!canonical) return Fail(canonical.error());
  // The allow list is consulted before any registry is contacted.
  if (auto ok = opts_.registries->Allows(canonical->registry); !ok) return Fail(ok.error());
  auto platform = oci::ParsePlatform(c.platform);
  if (!platform) return Fail(platform.error());
  auto candidates = oci::RegistryMirrors(*canonical, opts_.mirrors, c.registry.has_value());
  if (!candidates) return Fail(candidates.error());

  // One deadline covers all candidates together, so a slow mirror uses up time that the origin
  // would have had.
  auto [rctx, cancel] = WithTimeout(ctx, opts_.resolve_timeout);
  CancelGuard guard(cancel);
  // Returned as it stands if there are no candidates; otherwise the error of the last one tried
  // replaces it.
  Error last = Error::New("no registry to resolve from");
  // Mirrors first, the origin last: the first that resolves serves the session.
  for (const auto& m : *candidates) {
    oci::Reference target = m.ref;
    // With a digest in the claims, the tag is dropped and each candidate is asked for exactly that
    // image, so a tag that has moved since does not matter.
    if (!c.digest.empty()) {
      target.kind = oci::Reference::Kind::kDigest;
      target.tag.clear();
      target.digest = c.digest;
    }
    multipull::DirectUpstream::Options uo;
    uo.id = "oci:" + target.registry;
    uo.label = target.registry;
    uo.repo = target.Repo();
    uo.insecure = opts_.insecure;
    uo.auth = c.registry;
    auto up = multipull::DirectUpstream::New(std::move(uo));
    auto plan = up->Resolve(rctx, opts_.registry_client, *canonical, target, *platform);
    // An address the gateway may not dial ends the session, mirrors or not.
    if (!plan && plan.error().Is(kErrRegistryRefused)) return Fail(plan.error());
    if (!plan) {
      last = Error::Wrap(fmt::format("resolve {} from {}", canonical->Name(), target.registry), plan.error());
      continue;
    }
    auto s = std::make_shared<Session>();
    s->id = c.session;
    s->user = c.user;
    s->reference = c.reference;
    s->platform = c.platform;
    s->plan = *plan;
    // The plan shows the reference as the client typed it, not the mirror or canonical name used
    // to resolve it.
    s->plan.image = c.reference;
    s->tar = up->TarPlan();
    s->upstream = up;
    s->started = opts_.clock->Now();
    s->expires = c.expires;
    // Wall time, because Sweep compares it with wall time; started uses Now() and serves to
    // compute the duration in the log.
    s->last_used = UnixSeconds(opts_.clock->Wall());
    if (!s->tar) return Fail("resolve gave no archive plan");
    auto client = opts_.registry_client;
    // The session owns the upstream, and the fetch callback holds it weakly. The callback
    // therefore does not prolong the upstream's life, and it fails cleanly if called after the
    // last owner is gone.
    std::weak_ptr<multipull::DirectUpstream> weak = up;
    for (const auto& l : s->tar->layers) {
      // An image may list the same layer more than once; layers A, B, A need two entries.
      if (s->blobs.contains(l.digest)) continue;
      // Copied into the callback, which runs later, when a blob is actually read.
      tarplan::LayerPlan layer = l;
      auto fetch = [weak, client, layer](const Ctx& fctx, int64_t skip, int64_t length) -> Result<ReadCloserPtr> {
        auto u = weak.lock();
        if (!u) return Fail("session has ended");
        return u->OpenBlob(fctx, client, skip, length, kBlobStallTimeout, layer);
      };
      auto e = opts_.cache->Entry(l.digest, l.size, std::move(fetch));
      if (!e) return Fail(e.error());
      s->blobs[l.digest] = *e;
    }
    return s;
  }
  return Fail(last);
}

// A place for one session being opened or rebuilt, counted against its
// user's cap and the gateway's opens in progress from the start, so
// sessions that hang while resolving hold the caps as open ones do.
class Gateway::OpenSlot {
 public:
  OpenSlot(Gateway& g, std::string user) : g_(g), user_(std::move(user)) {}
  // Gives the place back on any early return. It locks mu_ itself, so a slot must not go out of
  // scope while its owner holds that lock. After Commit there is nothing left to release.
  ~OpenSlot() {
    if (!held_) return;
    std::lock_guard lk(g_.mu_);
    Release();
  }
  OpenSlot(const OpenSlot&) = delete;
  OpenSlot& operator=(const OpenSlot&) = delete;

  // False after answering 429 (the user's cap) or 503 (the gateway's).
  bool Take(http::ServerResponse& resp) {
    std::lock_guard lk(g_.mu_);
    // The user's opens in progress and open sessions count together: with a cap of 3, one opening
    // and two open refuse the next. The subscript creates a zero entry for a new user, which is
    // why both refusals below erase it again.
    int mine = g_.opening_[user_];
    for (const auto& [id, s] : g_.sessions_) mine += s->user == user_ ? 1 : 0;
    if (mine >= g_.opts_.sessions_per_user) {
      if (g_.opening_[user_] == 0) g_.opening_.erase(user_);
      resp.headers.Set("Retry-After", "30");
      http::WriteError(resp, 429, "too many open sessions");
      return false;
    }
    if (g_.opening_total_ >= g_.opts_.opens_in_progress) {
      if (g_.opening_[user_] == 0) g_.opening_.erase(user_);
      resp.headers.Set("Retry-After", "5");
      http::WriteError(resp, 503, "too many sessions are being opened");
      return false;
    }
    g_.opening_[user_]++;
    g_.opening_total_++;
    held_ = true;
    return true;
  }
  // The session is open: it counts as one from now on, in the same step.
  void Commit(const std::shared_ptr<Session>& s) {
    // Inserting and releasing under one lock means that no other Take sees the session counted
    // twice or not at all.
    std::lock_guard lk(g_.mu_);
    g_.sessions_[s->id] = s;
    Release();
  }

 private:
  // The caller must hold mu_. Clearing held_ makes a second call harmless.
  void Release() {
    if (!held_) return;
    held_ = false;
    g_.opening_total_--;
    // Dropping the entry at zero keeps opening_ limited to users with an open in progress.
    if (--g_.opening_[user_] <= 0) g_.opening_.erase(user_);
  }
  Gateway& g_;
  std::string user_;
  bool held_ = false;
};

// Logs the user in, takes a slot, reads and checks the form, resolves the image, then signs a
// token and commits the session. Any return before Commit frees the slot through its destructor.
void Gateway::OpenSession(http::ServerRequest& req, http::ServerResponse& resp) {
  std::string user = ControlUser(req, resp);
  if (user.empty()) return;
  OpenSlot slot(*this, user);
  // Taken before the body is read, so clients that send their form slowly count against the caps
  // too.
  if (!slot.Take(resp)) return;
  if (req.content_length() > kSessionFormLimitBytes) return http::WriteError(resp, 413, "form too large");
  auto body = ReadAll(req.body(), kSessionFormLimitBytes);
  if (!body) return http::WriteError(resp, 400, "read form");
  std::map<std::string, std::string> fields;
  // emplace keeps the first value of a repeated field: of "a=1" followed by "a=2", the 1 stays.
  for (auto& [k, v] : http::ParseQuery(*body)) fields.emplace(std::move(k), std::move(v));
  OPENSSL_cleanse(body->data(), body->size());

  TokenClaims c;
  c.user = user;
  // A missing field reads as an empty string here and is judged by the parsers below.
  c.reference = fields[kFormReference];
  c.platform = fields[kFormPlatform];
  if (auto d = fields.find(kFormResolvedDigest); d != fields.end() && !d->second.empty()) {
    if (!oci::IsSha256Digest(d->second)) return http::WriteError(resp, 400, "resolved_digest is not a sha256 digest");
    c.digest = d->second;
  }
  if (auto u = fields.find(kFormRegistryUser); u != fields.end() && !u->second.empty()) {
    c.registry = oci::Credentials{u->second, fields[kFormRegistryPassword]};
  }
  // The fields may hold a registry password. The claims have their own copies by now, so nothing
  // may read fields after this.
  for (auto& [k, v] : fields) OPENSSL_cleanse(v.data(), v.size());
  // Build would reject these too, but checking here answers a client's mistake with 400 instead of
  // 502.
  if (auto ref = oci::CanonicalReference(c.reference); !ref) return http::WriteError(resp, 400, ref.error().message());
  if (auto p = oci::ParsePlatform(c.platform); !p) return http::WriteError(resp, 400, p.error().message());
  auto id = RandomID(kSessionIDBytes);
  if (!id) return http::WriteError(resp, 500, "no random source");
  c.session = *id;
  c.expires = UnixSeconds(opts_.clock->Wall()) + opts_.token_lifetime.count();

  auto built = Build(req.ctx(), c);
  if (!built && built.error().Is(kErrRegistryRefused)) {
    LogRefusal(user, c, built.error());
    return http::WriteError(resp, 403, built.error().message());
  }
  if (!built) {
    // A registry the gateway cannot read is its own trouble: 502 lets the
    // client fall back to the registry itself.
    LogRefusal(user, c, built.error());
    return http::WriteError(resp, 502, "cannot resolve the image");
  }
  auto s = *built;
  // Must happen between Build and Sign: the token then pins the digest that was resolved, and an
  // instance rebuilding the session asks for the same image even if the tag has moved.
  c.digest = s->plan.resolved_digest;
  s->token = opts_.key->Sign(c);
  slot.Commit(s);
  WriteJSON(resp, SessionResponseJson(s->id, s->token));
}

// Returns the session a Bearer token belongs to, or null after writing the error. It verifies the
// token, looks in revoked_ and sessions_, and as a last step rebuilds the session from the claims.
std::shared_ptr<Gateway::Session> Gateway::TokenSession(http::ServerRequest& req, http::ServerResponse& resp,
                                                        const std::string& id) {
  std::string h = req.headers().Get("Authorization");
  if (h.size() <= 7 || !EqualFold(h.substr(0, 7), "bearer ")) {
    Unauthorized(resp, kBearerScheme);
    return nullptr;
  }
  auto claims = opts_.key->Verify(TrimSpace(std::string_view(h).substr(7)), opts_.clock->Wall());
  if (!claims) {
    Unauthorized(resp, kBearerScheme);
    return nullptr;
  }
  // A token opens its own session only.
  if (claims->session != id) {
    http::WriteError(resp, 403, "token belongs to another session");
    return nullptr;
  }
  std::shared_ptr<std::mutex> gate;
  {
    std::lock_guard lk(mu_);
    // Checked before anything is rebuilt: the token of an ended session can still be unexpired,
    // and without this it would bring the session back.
    if (revoked_.contains(id)) {
      http::WriteError(resp, 410, "the session has ended");
      return nullptr;
    }
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      it->second->last_used = UnixSeconds(opts_.clock->Wall());
      return it->second;
    }
    // One mutex per session id, so parallel requests for the same session wait for one build while
    // other sessions go on. It is shared so that waiters keep it alive after its entry in
    // building_ is erased.
    auto& g = building_[id];
    if (!g) g = std::make_shared<std::mutex>();
    gate = g;
  }
  // Another instance opened it: rebuild it from the token, once, as one of
  // the user's sessions.
  std::lock_guard build_lock(*gate);
  {
    std::lock_guard lk(mu_);
    // A request that waited at the gate finds here the session that the first one built.
    if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
  }
  // Charged to the user named in the token, as this request carries no login of its own.
  OpenSlot slot(*this, claims->user);
  auto forget_gate = [&] {
    std::lock_guard lk(mu_);
    building_.erase(id);
  };
  if (!slot.Take(resp)) {
    forget_gate();
    return nullptr;
  }
  auto built = Build(req.ctx(), *claims);
  forget_gate();
  if (!built) {
    if (built.error().Is(kErrRegistryRefused)) {
      http::WriteError(resp, 403, built.error().message());
    } else {
      http::WriteError(resp, 502, "cannot resolve the image");
    }
    return nullptr;
  }
  slot.Commit(*built);
  if ((*built)->plan.resolved_digest != claims->digest) {
    http::WriteError(resp, 502, "the image changed");
    return nullptr;
  }
  return *built;
}

void Gateway::ServePlan(http::ServerRequest& req, http::ServerResponse& resp, const std::string& id) {
  auto s = TokenSession(req, resp, id);
  if (!s) return;
  WriteJSON(resp, multipull::GatewayPlanResponseJson(s->id, s->plan));
}

// Sets the headers and range at once, but opens the layers later, when the server runs
// resp.stream.
void Gateway::ServeArchive(http::ServerRequest& req, http::ServerResponse& resp, const std::string& id) {
  auto s = TokenSession(req, resp, id);
  if (!s) return;
  const int64_t total = s->tar->total;
  resp.headers.Set("Accept-Ranges", "bytes");
  resp.headers.Set("ETag", s->plan.etag);
  resp.headers.Set("Content-Type", std::string(kArchiveType));
  ByteRange r{0, total - 1};
  bool partial = false;
  std::string range = req.headers().Get("Range");
  std::string if_range = req.headers().Get("If-Range");
  // A range applies only to the archive its If-Range names; otherwise the
  // whole archive is the answer.
  if (!range.empty() && (if_range.empty() || if_range == s->plan.etag)) {
    bool unsatisfiable = false;
    auto parsed = ParseRange(range, total, &unsatisfiable);
    if (unsatisfiable) {
      resp.headers.Set("Content-Range", fmt::format("bytes */{}", total));
      return http::WriteError(resp, 416, "range not satisfiable");
    }
    // A range that ParseRange ignored leaves r at the whole archive, and the status stays 200.
    if (parsed) {
      r = *parsed;
      partial = true;
    }
  }
  const int64_t length = r.last - r.first + 1;
  resp.status = partial ? 206 : 200;
  if (partial) resp.headers.Set("Content-Range", fmt::format("bytes {}-{}/{}", r.first, r.last, total));
  resp.stream_length = length;
  // Answers with the same headers and length but no body. Returning before CarriesOn keeps such a
  // probe out of the range history.
  if (req.method() == "HEAD") {
    resp.stream = [](http::StreamWriter&) -> Result<void> { return Ok(); };
    return;
  }
  auto cache = opts_.cache;
  const int64_t ahead = s->CarriesOn(r.first, r.last) ? kReadAheadBytes : 0;
  // Runs after this handler has returned, so it captures what it needs by value. Holding the
  // session also keeps its upstream alive, so a download can finish after the session is revoked.
  resp.stream = [s, cache, r, length, ahead](http::StreamWriter& w) -> Result<void> {
    // Only the part that reaches the range's end can have bytes of its
    // blob after it; the others end with their layer.
    auto open = [&](const tarplan::LayerPlan& l, int64_t skip, int64_t n) -> Result<ReadCloserPtr> {
      auto it = s->blobs.find(l.digest);
      if (it == s->blobs.end()) return Fail("layer is not in the session");
      return cache->OpenRange(w.ctx(), it->second, skip, n, ahead);
    };
    auto body = tarplan::OpenSharedRange(s->tar, r.first, r.last, open);
    if (!body) return Fail(body.error());
    std::string buf(kStreamBufferBytes, '\0');
    int64_t sent = 0;
    Result<void> out = Ok();
    while (sent < length) {
      auto n = (*body)->Read(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        // Breaks instead of returning, so that the body is closed on failure as well.
        out = Fail(n.error());
        break;
      }
      if (auto wr = w.Write(std::string_view(buf.data(), *n)); !wr) {
        out = Fail(wr.error());
        break;
      }
      sent += static_cast<int64_t>(*n);
      // Added after a successful write, so a broken download counts the part that was written.
      s->bytes += static_cast<int64_t>(*n);
    }
    (void)(*body)->Close();
    return out;
  };
}

// Ends a session at its user's request, authorised by the login and not by the session token.
void Gateway::CompleteSession(http::ServerRequest& req, http::ServerResponse& resp, const std::string& id) {
  std::string user = ControlUser(req, resp);
  if (user.empty()) return;
  std::shared_ptr<Session> s;
  bool ended = false;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    // Another user's session is treated like an unknown id and ends in 404, so ids of other users
    // are not confirmed.
    if (it != sessions_.end() && it->second->user == user) {
      s = it->second;
    } else if (auto r = revoked_.find(id); r != revoked_.end() && r->second.user == user) {
      ended = true;
    }
  }
  if (ended) return http::WriteError(resp, 410, "the session has ended");
  if (!s) return http::NotFound(resp);
  // The lock was released after the lookup, so another request may have ended the session
  // meanwhile; Revoke then returns false.
  if (!Revoke(s, "completed")) return http::WriteError(resp, 410, "the session has ended");
  resp.status = 200;
  resp.headers.Set("Content-Type", "application/json");
  resp.body = "{}";
}

// Moves a session from sessions_ to revoked_ in one locked step, so a token never finds it in
// neither map. Returns true for the one caller that removed it.
bool Gateway::Revoke(const std::shared_ptr<Session>& s, std::string_view how) {
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(s->id);
    // Comparing the pointer as well as the id keeps this from removing a different session stored
    // under the same id.
    if (it == sessions_.end() || it->second != s) return false;  // another request ended it first
    sessions_.erase(it);
    // The token's expiry is kept so that Sweep can drop the entry once the token is useless
    // anyway.
    revoked_[s->id] = Revoked{s->user, s->expires};
  }
  End(s, how);
  return true;
}

void Gateway::LogRefusal(std::string_view user, const TokenClaims& c, const Error& why) {
  if (!opts_.log) return;
  (void)WriteString(*opts_.log, fmt::format("session refused user={} reference={} platform={}: {}\n", LogText(user),
                                            LogText(c.reference), LogText(c.platform), LogText(why.message())));
}

void Gateway::End(const std::shared_ptr<Session>& s, std::string_view how) {
  // The exchange comes first, so the session is marked as ended even without a log, and at most
  // one line is written for it. Streams still running may send bytes that this line does not
  // count.
  if (s->ended.exchange(true) || !opts_.log) return;
  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.clock->Now() - s->started);
  (void)WriteString(*opts_.log,
                    fmt::format("session {} {} user={} reference={} platform={} bytes={} duration={}\n", s->id, how,
                                LogText(s->user), LogText(s->reference), LogText(s->platform), s->bytes.load(),
                                DurationText(took)));
}

// Ends idle sessions and forgets revoked ones whose tokens have expired. Idle sessions are
// gathered under the lock and revoked after it is released, because Revoke takes mu_ itself.
void Gateway::Sweep() {
  const int64_t now = UnixSeconds(opts_.clock->Wall());
  std::vector<std::shared_ptr<Session>> idle;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : sessions_) {
      // Strictly greater: with a limit of 600, a session last used at 1000 stays at 1600 and goes
      // at 1601.
      if (now - s->last_used.load() > opts_.session_idle.count()) idle.push_back(s);
    }
    // A revoked session's token is refused as expired from now on.
    std::erase_if(revoked_, [now](const auto& r) { return r.second.expires <= now; });
  }
  for (const auto& s : idle) Revoke(s, "expired");
}

// Empties the map under the lock and logs outside it. Unlike Revoke, it adds nothing to revoked_.
void Gateway::CloseAll() {
  std::map<std::string, std::shared_ptr<Session>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(sessions_);
  }
  for (const auto& [id, s] : all) End(s, "closed");
}

}  // namespace calvane::gateway
