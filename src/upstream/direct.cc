/*
 * Reads a container image straight from its registry: it resolves the image into a tar plan and
 * then serves byte ranges of that plan, fetching layer bytes with HTTP range requests. A plan must
 * be set, by Resolve or RestoreDirect, before OpenRange or Probe can work. OpenRange hands the
 * plan an opener that leads to OpenBlob, FetchBlobRange and Locate, which asks the registry or
 * reuses a remembered storage URL. Redirect targets, for metadata and blobs alike, pass through
 * RedirectHop, which checks the address and strips the registry credentials. The plan is guarded
 * by plan_mu_, the client and location maps by maps_mu_, and each blob's location by its own lock.
 */
#include "upstream/direct.h"

#include <algorithm>
#include <ctime>

#include <fmt/core.h>

#include "base/clock.h"
#include "http/proxy_env.h"
#include "oci/content_range.h"
#include "oci/resolve.h"

namespace calvane::multipull {

namespace {

// Returns the first value whose key matches. The key is compared as written, without undoing
// escapes. A key with no "=" yields an empty string, not nullopt, so callers can tell present from
// absent.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key) {
  for (const auto& part : Split(raw_query, "&")) {
    auto eq = part.find('=');
    std::string_view k = std::string_view(part).substr(0, eq);
    if (k != key) continue;
    std::string v = eq == std::string::npos ? "" : part.substr(eq + 1);
    // Presigned values are plain digits and letters; only undo the escapes a
    // query may carry.
    std::string out;
    // "a%2Fb+c" becomes "a/b c". A "%" without two hex digits after it is copied as it stands,
    // which also means stoi is given valid hex and cannot throw.
    for (size_t i = 0; i < v.size(); i++) {
      if (v[i] == '+') {
        out += ' ';
      } else if (v[i] == '%' && i + 2 < v.size() && isxdigit(static_cast<unsigned char>(v[i + 1])) &&
                 isxdigit(static_cast<unsigned char>(v[i + 2]))) {
        out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += v[i];
      }
    }
    return out;
  }
  return std::nullopt;
}

// "20240131T235959Z" as a UTC time.
std::optional<Time> ParseAmzDate(std::string_view s) {
  // The length check comes first so that the fixed positions below are in bounds: date digits at 0
  // to 7, "T" at 8, time digits at 9 to 14, "Z" at 15.
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  // Accepts plain digits only, so a sign or a space inside a field makes the whole date invalid.
  auto num = [&](size_t pos, size_t len) -> std::optional<int> {
    int v = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), se = num(13, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                  std::chrono::day(static_cast<unsigned>(*d))};
  // ok() rejects days such as 30 February. Second 60 is let through for leap seconds and simply
  // carries over: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  return Time(std::chrono::sys_days(ymd)) + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
         std::chrono::seconds(*se);
}

// X-Amz-Expires: a decimal count of seconds, optionally negative (a "+" is
// refused).
std::optional<std::chrono::seconds> ParseSecondsValue(std::string_view s) {
  auto v = ParseInt64(s);
  if (!v || s.empty() || s[0] == '+') return std::nullopt;
  return std::chrono::seconds(*v);
}

// Tells whether a host is already an address, in which case there is no name lookup to pin.
bool IsIPLiteral(std::string_view host) { return platform::IPAddress::Parse(host).has_value(); }

// An explicit port wins; otherwise http gives 80 and any other scheme 443. PinnedRequest needs a
// concrete number both for the rewritten URL and for the libcurl resolve entry.
std::string DefaultPort(const http::URL& u) {
  if (!u.port.empty()) return u.port;
  return u.scheme == "http" ? "80" : "443";
}

// Ends a response that is not used.
void DrainAndClose(http::Response& resp) {
  if (!resp.body) return;
  (void)resp.body->Close();
}

// The range reader of one OpenRange. Close may come from another task: it
// cancels the request first, without the mutex, so a blocked read returns,
// and only then takes the mutex to close the segments.
class DirectReader : public ReadCloser {
 public:
  DirectReader(ReadCloserPtr body, CancelFunc cancel) : body_(std::move(body)), cancel_(std::move(cancel)) {}
  ~DirectReader() override { (void)Close(); }

  Result<size_t> Read(std::span<char> buf) override {
    std::lock_guard lk(mu_);
    // Close resets body_, so a read after it gets kErrClosed instead of touching a null stream.
    if (!body_) return Fail(kErrClosed);
    return body_->Read(buf);
  }
  Result<void> Close() override {
    // Runs on each Close, including the one from the destructor, so the cancel function must
    // tolerate repeated calls. cancel_ is never changed after construction, which is why it can be
    // read without the mutex.
    if (cancel_) cancel_();
    std::lock_guard lk(mu_);
    if (!body_) return Ok();
    auto r = body_->Close();
    body_.reset();
    return r;
  }

 private:
  std::mutex mu_;
  ReadCloserPtr body_;
  CancelFunc cancel_;
};

}  // namespace

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Estimates until when a redirect URL may be reused. An absolute "Expires" in Unix seconds is
// tried first, then the signing date plus its lifetime: signed at 10:00:00 with X-Amz-Expires=3600
// gives 11:00:00 less the margin. The margin stops a URL from being picked just before it lapses.
// Missing or malformed values fall through to a default lifetime counted from now.
Time PresignedExpiry(const http::URL& url, Time now) {
  if (auto e = QueryValue(url.raw_query, "Expires")) {
    if (auto secs = ParseInt64(*e)) return Time(std::chrono::seconds(*secs)) - kPresignedMarginSeconds;
  }
  auto date = QueryValue(url.raw_query, "X-Amz-Date");
  auto expires = QueryValue(url.raw_query, "X-Amz-Expires");
  if (date && expires) {
    auto t = ParseAmzDate(*date);
    auto d = ParseSecondsValue(*expires);
    if (t && d) return *t + *d - kPresignedMarginSeconds;
  }
  return now + kBlobLocationDefaultSeconds;
}

// Accepts a response only if its body is exactly the requested bytes. For 50 bytes at offset 100
// of a 1000-byte blob, that means a 206 with a Content-Range of 100-149 out of 1000. A plain 200
// passes only when the whole blob was asked for and Content-Length equals the blob size.
Result<void> CheckBlobResponse(const http::Response& resp, int64_t first, int64_t length, int64_t blob_size) {
  if (resp.status == 200 && first == 0 && length == blob_size && resp.content_length == blob_size) return Ok();
  if (resp.status == 206) {
    std::string value = resp.headers.Get("Content-Range");
    auto cr = oci::ParseContentRange(value);
    bool range_ok = cr && cr->first == first && cr->last == first + length - 1 && cr->complete == blob_size;
    if (!range_ok) {
      return Fail(NewRangeError(fmt::format("invalid registry range {} (want bytes {}-{}/{})", Quote(value), first,
                                            first + length - 1, blob_size),
                                0, true, false));
    }
    // The range is the one asked for; only the body's length disagrees.
    if (resp.content_length >= 0 && resp.content_length != length) {
      return Fail(NewRangeError(
          fmt::format("registry Content-Length {} != requested {}", resp.content_length, length), 0, true, false));
    }
    return Ok();
  }
  // A 200 that gets here did not match a whole-blob request, so its body cannot be used as the
  // range. It is marked fatal along with 403 and 404; other statuses are not.
  bool fatal = resp.status == 200 || resp.status == 403 || resp.status == 404;
  return Fail(NewRangeError(fmt::format("registry range returned HTTP {}", resp.status), resp.status, false, fatal));
}

std::shared_ptr<DirectUpstream> DirectUpstream::New(Options opts) {
  return std::make_shared<DirectUpstream>(Passkey{}, std::move(opts));
}

// Fills in the platform's lookup and classification where the options leave them empty, so
// CheckRedirectTarget can call both without testing them.
DirectUpstream::DirectUpstream(Passkey, Options opts) : opts_(std::move(opts)) {
  if (!opts_.addresses.lookup) opts_.addresses.lookup = platform::LookupHost;
  if (!opts_.addresses.classify) opts_.addresses.classify = platform::ClassifyAddress;
  // The scheme is added only so that the URL parser can split off a port: the address lookup in
  // CheckRedirectTarget needs the bare host. If parsing fails, the registry text is used as it is.
  auto u = http::ParseURL("https://" + opts_.repo.registry);
  registry_host_ = u ? u->host : opts_.repo.registry;
  oci::AuthenticatorOptions ao{.registry = opts_.repo.registry,
                               .repository = opts_.repo.path,
                               .auth = opts_.auth,
                               .insecure = opts_.insecure,
                               .clock = opts_.clock,
                               .suggest_insecure = true};
  auth_ = std::make_shared<oci::Authenticator>(std::move(ao));
}

// Hands out a shared reference, so a caller keeps a consistent plan even if a later Resolve
// replaces plan_ meanwhile.
tarplan::PlanPtr DirectUpstream::TarPlan() const {
  std::lock_guard lk(plan_mu_);
  return plan_;
}

const http::Client* DirectUpstream::PlanAnsweredThrough() const {
  std::lock_guard lk(plan_mu_);
  return answered_through_;
}

UpstreamDescriptor DirectUpstream::Descriptor() const {
  UpstreamDescriptor d{.type = kUpstreamTypeDirect,
                       .priority = opts_.priority,
                       .id = opts_.id,
                       .name = opts_.label,
                       .repository = opts_.repo.Name()};
  if (auto p = TarPlan()) d.tar_plan = tarplan::PlanToJSON(*p);
  return d;
}

// Returns the given client, or a default one created on first use. The result is a reference, to
// the argument or to the member, so a caller that outlives either must copy it, as the closures
// below do. default_client_ is set once and then left alone, so the reference stays valid after
// the mutex is released.
const http::ClientPtr& DirectUpstream::ClientOr(const http::ClientPtr& client) {
  if (client) return client;
  std::lock_guard lk(maps_mu_);
  if (!default_client_) default_client_ = std::make_shared<http::Client>(http::TransportOptions{});
  return default_client_;
}

// Creates the blob's entry on first use. The shared pointer lets callers wait on the entry's own
// lock during network requests without holding maps_mu_, so one slow blob does not hold up the
// others.
std::shared_ptr<BlobLocation> DirectUpstream::BlobLocationFor(const std::string& digest) {
  std::lock_guard lk(maps_mu_);
  auto& loc = cdn_[digest];
  if (!loc) loc = std::make_shared<BlobLocation>();
  return loc;
}

// Closes idle connections of the clients that made pinned redirect requests. The map holds weak
// references, so clients that are already gone are skipped. The live ones are gathered under the
// mutex and closed after it is released, which keeps connection work out of the critical section.
void DirectUpstream::Complete(const Ctx&, const std::vector<http::ClientPtr>&) {
  std::vector<http::ClientPtr> live;
  {
    std::lock_guard lk(maps_mu_);
    for (auto& [route, weak] : redirects_) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) c->CloseIdleConnections();
}

// Sends a request to the registry with the shared authenticator adding credentials. sent_url
// receives the URL that a relative Location header must be resolved against.
Result<http::Response> DirectUpstream::RegistryRequest(const Ctx& ctx, const http::ClientPtr& client,
                                                       const http::Request& req, http::URL* sent_url) {
  return oci::SendAuthorized(
      ctx, *auth_, oci::ClientTransport(client), [&](const Ctx& c, const http::Request& r) { return client->Do(c, r); },
      req, sent_url);
}

// ---- redirects ----

Result<std::optional<std::string>> DirectUpstream::CheckRedirectTarget(const http::URL& target) {
  if (!target.user.empty() || target.has_password || target.host.empty() ||
      (target.scheme != "https" && target.scheme != "http"))
    return Fail(NewRangeError("invalid registry redirect", 0, false, true));
  // In insecure mode the address checks and the pinning are skipped, but the checks on the URL's
  // form above still apply.
  if (opts_.insecure) return std::optional<std::string>();

  auto lookup_all = [&](const std::string& host) -> Result<std::vector<std::string>> {
    auto addrs = opts_.addresses.lookup(host);
    if (!addrs) return Fail(addrs.error());
    if (addrs->empty()) return Fail(fmt::format("lookup {}: no addresses", host));
    return addrs;
  };
  auto addrs = lookup_all(target.host);
  if (!addrs) return Fail(addrs.error());
  // One address that is not public, or that cannot be classified, is enough: a name with one
  // public and one loopback address counts as non-public. The registry's addresses are then judged
  // the other way round, and all of them must be private or loopback.
  bool any_non_public = false;
  for (const auto& a : *addrs) {
    auto cls = opts_.addresses.classify(a);
    if (!cls || *cls != platform::AddressClass::kGlobalUnicast) any_non_public = true;
  }
  if (any_non_public) {
    auto reg = lookup_all(registry_host_);
    if (!reg) return Fail(reg.error());
    bool all_local = std::all_of(reg->begin(), reg->end(), [&](const std::string& a) {
      auto cls = opts_.addresses.classify(a);
      return cls && (*cls == platform::AddressClass::kPrivate || *cls == platform::AddressClass::kLoopback);
    });
    // A registry on the local network may redirect within it.
    if (all_local) return std::optional<std::string>();
    return Fail(NewRangeError("public registry redirected to a private address", 0, false, true));
  }
  // All addresses were found public, so the first can stand for the name.
  return std::optional<std::string>((*addrs)[0]);
}

// Sends the request to the address that CheckRedirectTarget approved, so that a second lookup of
// the name cannot lead somewhere else. It takes the request by value because it rewrites it.
Result<http::Response> DirectUpstream::PinnedRequest(const Ctx& ctx, const http::ClientPtr& client, http::Request req,
                                                     const http::URL& target, const std::string& address) {
  {
    std::lock_guard lk(maps_mu_);
    // Remembered so that Complete can find this client; an existing entry for the same client,
    // scheme and host is left as it is.
    redirects_.try_emplace(RedirectRoute{client.get(), target.scheme, target.HostPort()}, client);
  }
  const std::string port = DefaultPort(target);
  const auto& o = client->options();
  bool via_http_proxy = false;
  if (target.scheme == "http") {
    std::string proxy;
    if (o.proxy_mode == http::ProxyMode::kFixed) {
      proxy = o.proxy_url;
    } else if (o.proxy_mode == http::ProxyMode::kEnvironment) {
      auto p = http::ProxyFromEnvironment(target);
      if (!p) return Fail(p.error());
      if (*p) proxy = **p;
    }
    auto pu = proxy.empty() ? Result<http::URL>(Fail("no proxy")) : http::ParseURL(proxy);
    via_http_proxy = pu && (pu->scheme == "http" || pu->scheme == "https");
  }
  if (via_http_proxy) {
    // The proxy would resolve the name again; name the checked address in the
    // request line and keep the name in the Host header.
    http::URL pinned = target;
    pinned.host = address;
    pinned.port = port;
    req.url = pinned.String();
    req.headers.Set("Host", target.HostPort());
  } else {
    // libcurl connects to the checked address while TLS and Host keep the name.
    std::string addr = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    req.resolve.push_back(target.host + ":" + port + ":" + addr);
  }
  return client->Do(ctx, req);
}

// Sends one request to a redirect target without following a further redirect. All changes are
// made to a copy, so the caller's URL keeps the host name even when the pinned request names an
// address.
Result<http::Response> DirectUpstream::RedirectHop(const Ctx& ctx, const http::ClientPtr& client,
                                                   const http::Request& req) {
  auto target = http::ParseURL(req.url);
  if (!target) return Fail(NewRangeError("invalid registry redirect", 0, false, true));
  auto pin = CheckRedirectTarget(*target);
  if (!pin) return Fail(pin.error());
  // Registry credentials never leave for another host.
  http::Request copy = req;
  copy.headers.Del("Authorization");
  copy.basic_auth.reset();
  if (*pin && !IsIPLiteral(target->host)) return PinnedRequest(ctx, client, std::move(copy), *target, **pin);
  return client->Do(ctx, copy);
}

Result<http::Response> DirectUpstream::FollowRedirect(const Ctx& ctx, const http::ClientPtr& client,
                                                      const http::Request& req, const http::URL& target) {
  http::Request cur = req;
  cur.url = target.String();
  // A Host header set for the registry would be wrong for the target.
  cur.headers.Del("Host");
  // The limit counts requests, not just redirects: with a limit of 3, a third redirect answer ends
  // the loop. Every hop goes through RedirectHop and is checked anew, and a relative Location is
  // resolved against the URL of the hop that sent it.
  for (int hop = 0;; hop++) {
    auto resp = RedirectHop(ctx, client, cur);
    if (!resp || !IsRedirectStatus(resp->status)) return resp;
    std::string loc = resp->headers.Get("Location");
    DrainAndClose(*resp);
    if (hop + 1 >= kMaxRedirectHops) return Fail(fmt::format("stopped after {} redirects", kMaxRedirectHops));
    auto base = http::ParseURL(cur.url);
    if (!base) return Fail(base.error());
    auto next = http::ResolveReference(*base, loc);
    if (!next)
      return Fail(NewRangeError(
          RangeError{.upstream_fatal = true, .err = Error::Wrap("invalid registry redirect", next.error())}));
    cur.url = next->String();
  }
}

Result<http::Response> DirectUpstream::MetadataRoundTrip(const Ctx& ctx, const http::ClientPtr& client,
                                                         const http::Request& req) {
  auto u = http::ParseURL(req.url);
  if (!u) return Fail(u.error());
  // A request for another host is treated like a redirect target, so it gets the address check and
  // loses its credentials.
  if (u->HostPort() != opts_.repo.registry) return RedirectHop(ctx, client, req);
  http::URL sent;
  auto resp = RegistryRequest(ctx, client, req, &sent);
  if (!resp || !IsRedirectStatus(resp->status)) return resp;
  std::string loc = resp->headers.Get("Location");
  DrainAndClose(*resp);
  auto target = http::ResolveReference(sent, loc);
  if (!target) return Fail(target.error());
  return FollowRedirect(ctx, client, req, *target);
}

// The transport holds the upstream weakly and the client strongly. It therefore does not keep the
// upstream alive, and a request made after the upstream is destroyed fails with an error.
oci::TransportPtr DirectUpstream::MetadataTransport(const http::ClientPtr& client) {
  std::weak_ptr<DirectUpstream> weak = weak_from_this();
  http::ClientPtr lane = ClientOr(client);
  return oci::TransportFunc([weak, lane](const Ctx& ctx, const http::Request& req) -> Result<http::Response> {
    auto self = weak.lock();
    if (!self) return Fail("registry upstream is gone");
    return self->MetadataRoundTrip(ctx, lane, req);
  });
}

// ---- blobs ----

Result<DirectUpstream::Location> DirectUpstream::Locate(const Ctx& ctx, const http::ClientPtr& client,
                                                        const http::Request& req, BlobLocation& loc) {
  CtxLock lock(loc.mu);
  if (auto r = lock.Lock(ctx); !r) return Fail(r.error());
  if (loc.url && opts_.clock->Wall() < loc.expires) return Location(*loc.url);
  const bool was_plain = loc.plain;
  // Blobs the registry serves itself are fetched concurrently; while a
  // redirect is unknown, one task asks and the others wait for its answer.
  if (was_plain) lock.Unlock();

  http::URL sent;
  auto resp = RegistryRequest(ctx, client, req, &sent);
  if (!resp) return Fail(resp.error());
  if (IsRedirectStatus(resp->status)) {
    std::string header = resp->headers.Get("Location");
    DrainAndClose(*resp);
    // A blob that used to be plain is now redirected. The lock was released before the request, so
    // it must be taken again before the shared location is written.
    if (!lock.held()) {
      if (auto r = lock.Lock(ctx); !r) return Fail(r.error());
    }
    auto target = http::ResolveReference(sent, header);
    if (!target) return Fail(target.error());
    loc.url = *target;
    loc.plain = false;
    loc.expires = PresignedExpiry(*target, opts_.clock->Wall());
    return Location(*target);
  }
  // With was_plain false the lock is still held here, so the write is protected. Only a 2xx answer
  // marks the blob as plain; after an error the next task asks alone again.
  if (!was_plain) loc.plain = resp->status >= 200 && resp->status < 300;
  return Location(std::move(*resp));
}

// Fetches bytes first to last, both inclusive, and returns the response without judging its range;
// OpenBlob does that with CheckBlobResponse.
Result<http::Response> DirectUpstream::FetchBlobRange(const Ctx& ctx, const http::ClientPtr& client,
                                                      const std::string& digest, int64_t first, int64_t last) {
  http::Request req;
  req.url = "https://" + opts_.repo.registry + "/v2/" + opts_.repo.path + "/blobs/" + digest;
  req.headers.Set("Range", fmt::format("bytes={}-{}", first, last));
  // Asks for the body without content coding, since offsets and lengths are checked against the
  // blob's stored bytes.
  req.headers.Set("Accept-Encoding", "identity");
  auto loc = BlobLocationFor(digest);
  for (int attempt = 0;; attempt++) {
    auto where = Locate(ctx, client, req, *loc);
    if (!where) return Fail(where.error());
    if (auto* resp = std::get_if<http::Response>(&*where)) return std::move(*resp);
    http::URL target = std::get<http::URL>(*where);
    auto resp = FollowRedirect(ctx, client, req, target);
    if (!resp) return Fail(resp.error());
    int s = resp->status;
    if (s == 401 || s == 403 || s == 404 || s == 410) {
      // The storage URL expired or was revoked: forget it, unless another
      // task has already replaced it.
      {
        CtxLock lock(loc->mu);
        // Comparing the URLs keeps a fresh location that another task stored while this request
        // was running. If the lock cannot be taken, the location stays as it is.
        if (lock.Lock(ctx) && loc->url && loc->url->String() == target.String()) loc->url.reset();
      }
      // Only one retry: the first 403, say, makes Locate ask the registry for a new URL, and a
      // second one is returned to the caller as the answer.
      if (attempt == 0) {
        DrainAndClose(*resp);
        continue;
      }
    }
    return resp;
  }
}

// Opens length bytes of a layer from skip. length must be at least 1, or the last byte would come
// before the first; the plan's segments are never empty and Probe passes over empty layers, so
// both callers meet this.
Result<ReadCloserPtr> DirectUpstream::OpenBlob(const Ctx& ctx, const http::ClientPtr& client, int64_t skip,
                                               int64_t length, Duration stall_timeout,
                                               const tarplan::LayerPlan& layer) {
  const Duration stall = stall_timeout <= Duration::zero() ? kStallTimeoutDefault : stall_timeout;
  auto [bctx, cancel] = WithCancel(ctx);
  // The response headers, including any wait for credentials or for the
  // blob's location, must arrive within the stall timeout.
  auto timer = Timer::AfterFunc(stall, cancel);
  auto resp = FetchBlobRange(bctx, ClientOr(client), layer.digest, skip, skip + length - 1);
  timer->Stop();
  if (!resp) {
    cancel();
    return Fail(resp.error());
  }
  if (auto ok = CheckBlobResponse(*resp, skip, length, layer.size); !ok) {
    cancel();
    DrainAndClose(*resp);
    return Fail(ok.error());
  }
  // From here the stall reader takes over the cancel function and the timeout, as the header timer
  // has been stopped.
  return NewStallReadCloser(std::move(resp->body), cancel, stall);
}

Result<ReadCloserPtr> DirectUpstream::OpenRange(const Ctx& ctx, const http::ClientPtr& client, int64_t offset,
                                                int64_t length, Duration stall_timeout) {
  auto plan = TarPlan();
  // Written as a subtraction because offset + length could overflow. With a total of 1000 and a
  // length of 200, offset 800 is the last one accepted; a length above the total makes the right
  // side negative and is refused too.
  if (!plan || length <= 0 || offset < 0 || offset > plan->total - length)
    return Fail(NewRangeError("invalid tar offset or length", 0, true, false));
  auto [rctx, cancel] = WithCancel(ctx);
  std::weak_ptr<DirectUpstream> weak = weak_from_this();
  http::ClientPtr lane = ClientOr(client);
  Ctx request_ctx = rctx;
  // Called while the stream is being read, once reading reaches a layer. The captured context ties
  // those later requests to the reader's cancel, and the weak reference means an open stream does
  // not keep the upstream alive.
  tarplan::OpenLayer open = [weak, request_ctx, lane, stall_timeout](const tarplan::LayerPlan& layer, int64_t skip,
                                                                     int64_t n) -> Result<ReadCloserPtr> {
    auto self = weak.lock();
    if (!self) return Fail("registry upstream is gone");
    return self->OpenBlob(request_ctx, lane, skip, n, stall_timeout, layer);
  };
  auto rr = tarplan::OpenSharedRange(plan, offset, offset + length - 1, std::move(open));
  if (!rr) {
    cancel();
    return Fail(rr.error());
  }
  return ReadCloserPtr(std::make_unique<DirectReader>(std::move(*rr), cancel));
}

// Tests the path with a real read from the start of the first non-empty layer, cut to the layer's
// size. An image whose layers are all empty has nothing to fetch and passes.
Result<void> DirectUpstream::Probe(const Ctx& ctx, const http::ClientPtr& client, int64_t probe_size,
                                   Duration stall_timeout) {
  auto plan = TarPlan();
  if (!plan) return Fail("registry upstream has no plan");
  const tarplan::LayerPlan* layer = nullptr;
  for (const auto& l : plan->layers) {
    if (l.size != 0) {
      layer = &l;
      break;
    }
  }
  if (!layer) return Ok();
  int64_t n = std::min(probe_size <= 0 ? kProbeSizeDefaultBytes : probe_size, layer->size);
  auto body = OpenBlob(ctx, client, 0, n, stall_timeout, *layer);
  if (!body) return Fail(body.error());
  return ConsumeProbe(std::move(*body), n);
}

// ---- resolve and restore ----

Error ExplainRegistryError(const Error& e, std::string_view registry, const std::optional<oci::Credentials>& auth) {
  if (!e || e.Is(kErrCanceled)) return e;
  const auto* status = e.As<oci::RegistryStatusError>();
  if (status == nullptr || status->status != 401) return e;
  if (!auth) {
    return Error::Wrap(fmt::format("registry {} needs a login: -u/-P (or CALVANE_REGISTRY_USER and "
                                   "CALVANE_REGISTRY_PASSWORD)",
                                   registry),
                       e);
  }
  return Error::Wrap(fmt::format("registry {} refused the login of {}", registry, Quote(auth->username)), e);
}

Result<ArchiveSummary> DirectUpstream::Resolve(const Ctx& ctx, const http::ClientPtr& client, const oci::Reference& canonical,
                                     const oci::Reference& target, const oci::ParsedPlatform& platform) {
  auto image = oci::ResolveImage(ctx, target, MetadataTransport(client), platform.platform);
  if (!image) return Fail(ExplainRegistryError(image.error(), opts_.repo.registry, opts_.auth));
  auto built = tarplan::Build(oci::ReferenceInfo{.full_name = canonical.Name(), .is_digest = canonical.IsDigest()},
                              platform.text, **image);
  if (!built) return Fail(built.error());
  // From now on layer bytes come only through OpenBlob.
  for (auto& l : built->layers) l.layer.reset();
  auto plan = std::make_shared<const tarplan::Plan>(std::move(*built));
  {
    // The plan is published complete and const, together with the client it came through, so
    // readers under the mutex see a matching pair. The pointer is null when the caller gave no
    // client.
    std::lock_guard lk(plan_mu_);
    plan_ = plan;
    answered_through_ = client.get();
  }
  ArchiveSummary out{.platform = plan->platform,
           .reference = plan->reference,
           .resolved_digest = plan->resolved_digest,
           .etag = plan->etag,
           .total = plan->total,
           .plan_hash = plan->plan_hash};
  for (const auto& l : plan->layers)
    out.layers.push_back(LayerInfo{.digest = l.digest, .size = l.size, .tar_data_offset = l.tar_data_offset});
  return out;
}

// Rebuilds an upstream around an existing plan without contacting the registry. The plan becomes
// const here, so one parsed from JSON must have been through RestoreHeaders first.
Result<std::shared_ptr<DirectUpstream>> RestoreDirect(std::string id, int priority, std::string label,
                                                      std::string_view repository, tarplan::Plan plan) {
  // The repository must come without a tag, because only its registry and path are kept.
  if (oci::HasTag(repository)) return Fail(fmt::format("invalid repository {}", Quote(repository)));
  auto ref = oci::ParseWeakReference(repository);
  if (!ref) return Fail(ref.error());
  DirectUpstream::Options opts;
  opts.id = std::move(id);
  opts.priority = priority;
  opts.label = std::move(label);
  opts.repo = ref->Repo();
  auto up = DirectUpstream::New(std::move(opts));
  // No lock is needed, as no other task can hold this new object yet.
  up->plan_ = std::make_shared<const tarplan::Plan>(std::move(plan));
  return up;
}


}  // namespace calvane::multipull
