// The direct registry upstream: answers archive ranges from the tar plan's
// memory, zero runs and HTTP range requests on the layer blobs of one
// registry (the origin or a mirror). It authenticates by itself (ping, token
// exchange with a cache, one retry on 401), remembers blob redirects until
// shortly before their presigned expiry, refuses redirects from a public
// registry to private addresses, and pins each checked redirect host to the
// address it was checked with.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/text.h"
#include "http/client.h"
#include "http/url.h"
#include "upstream/upstream.h"
#include "oci/auth.h"
#include "oci/image.h"
#include "oci/platform.h"
#include "oci/registry.h"
#include "oci/reference.h"
#include "oci/transport.h"
#include "platform/net.h"
#include "tarplan/plan.h"

namespace calvane::multipull {

// Without a presigned expiry a redirect URL is reused this long.
inline constexpr std::chrono::seconds kBlobLocationDefaultSeconds{240};
// A presigned URL is dropped this long before it expires.
inline constexpr std::chrono::seconds kPresignedMarginSeconds{5};
// Hops a redirect chain may take before it is given up.
inline constexpr int kMaxRedirectHops = 10;

// Name resolution and address classification, replaceable so tests can make
// loopback play a public registry.
struct AddressRules {
  std::function<Result<std::vector<std::string>>(const std::string& host)> lookup = platform::LookupHost;
  std::function<Result<platform::AddressClass>(std::string_view address)> classify = platform::ClassifyAddress;
};

// Redirect cache of one blob.
struct BlobLocation {
  CtxMutex mu;  // a waiter behind another task's redirect lookup can be cancelled
  std::optional<http::URL> url;  // the last redirect target
  Time expires{};                // url is used without asking the registry until then
  bool plain = false;            // the registry served this blob itself the last time it was asked
};

// Key of the routes that redirect targets were sent on.
struct RedirectRoute {
  const http::Client* lane = nullptr;
  std::string scheme;
  std::string host;  // with port
  auto operator<=>(const RedirectRoute&) const = default;
};

// Until when a redirect URL may be reused: "Expires" (Unix seconds), else
// "X-Amz-Date" + "X-Amz-Expires", each less 5 s; otherwise now + 240 s.
Time PresignedExpiry(const http::URL& url, Time now);

// Accepts a blob response for bytes first..first+length-1 of a blob of
// blob_size bytes; otherwise the RangeError the worker decides by.
Result<void> CheckBlobResponse(const http::Response& resp, int64_t first, int64_t length, int64_t blob_size);

// Whether a status is one of the redirects the registry is followed on.
bool IsRedirectStatus(int status);

// What the user can do about a failed image resolution: a 401 says that a
// login is needed (no credentials) or that the given one was refused.
// Other errors, and an interruption, are returned as they are.
Error ExplainRegistryError(const Error& e, std::string_view registry, const std::optional<oci::Credentials>& auth);

class DirectUpstream : public Upstream, public std::enable_shared_from_this<DirectUpstream> {
 public:
  struct Options {
    std::string id;     // "oci:" + registry host
    std::string label;  // display name
    int priority = 1;
    oci::Repository repo;
    std::optional<oci::Credentials> auth;
    bool insecure = false;
    AddressRules addresses;
    const TimeSource* clock = &SystemClock();  // wall time, for token and redirect expiry
  };

  static std::shared_ptr<DirectUpstream> New(Options opts);

  // Upstream
  void Complete(const Ctx& ctx, const std::vector<http::ClientPtr>& clients) override;
  std::string ID() const override { return opts_.id; }
  std::string Name() const override { return opts_.label; }
  Result<ReadCloserPtr> OpenRange(const Ctx& ctx, const http::ClientPtr& client, int64_t offset, int64_t length,
                                  Duration stall_timeout) override;
  int Priority() const override { return opts_.priority; }
  Result<void> Probe(const Ctx& ctx, const http::ClientPtr& client, int64_t probe_size,
                     Duration stall_timeout) override;

  // Resolves the image for the platform, builds and keeps the tar plan.
  // canonical names the plan (so every mirror yields the same one); target is
  // what this registry is asked for.
  Result<ArchiveSummary> Resolve(const Ctx& ctx, const http::ClientPtr& client, const oci::Reference& canonical,
                       const oci::Reference& target, const oci::ParsedPlatform& platform);

  UpstreamKind Kind() const override { return UpstreamKind::kDirect; }
  // Only anonymous, verified upstreams are offered to assist nodes.
  bool Shareable() const override { return !opts_.auth && !opts_.insecure; }
  const oci::Repository& repo() const { return opts_.repo; }
  // The tar plan; null before resolve.
  tarplan::PlanPtr TarPlan() const override;
  const http::Client* PlanAnsweredThrough() const override;
  // The descriptor sent to assist nodes: type, priority, id, name,
  // repository and the tar plan's JSON form.
  UpstreamDescriptor Descriptor() const override;

  // The blob opener behind OpenRange and Probe: exactly length bytes of the
  // layer's blob from skip, under the stall watchdog.
  Result<ReadCloserPtr> OpenBlob(const Ctx& ctx, const http::ClientPtr& client, int64_t skip, int64_t length,
                                 Duration stall_timeout, const tarplan::LayerPlan& layer);

  // Checks a redirect target: the address to pin it to, or none (insecure,
  // or a registry on the local network redirecting within it).
  Result<std::optional<std::string>> CheckRedirectTarget(const http::URL& target);

  // One checked hop to a redirect target, sent without registry credentials.
  Result<http::Response> RedirectHop(const Ctx& ctx, const http::ClientPtr& client, const http::Request& req);

  // The transport that image resolution uses: every request is sent as a
  // registry request, redirects are followed with credentials removed.
  oci::TransportPtr MetadataTransport(const http::ClientPtr& client);

 private:
  struct Passkey {};

 public:
  DirectUpstream(Passkey, Options opts);

 private:
  // A registry answer, or the redirect target it named.
  using Location = std::variant<http::Response, http::URL>;

  const http::ClientPtr& ClientOr(const http::ClientPtr& client);
  Result<http::Response> RegistryRequest(const Ctx& ctx, const http::ClientPtr& client, const http::Request& req,
                                         http::URL* sent_url);
  Result<http::Response> MetadataRoundTrip(const Ctx& ctx, const http::ClientPtr& client, const http::Request& req);
  Result<http::Response> FetchBlobRange(const Ctx& ctx, const http::ClientPtr& client, const std::string& digest,
                                        int64_t first, int64_t last);
  Result<Location> Locate(const Ctx& ctx, const http::ClientPtr& client, const http::Request& req,
                          BlobLocation& loc);
  Result<http::Response> FollowRedirect(const Ctx& ctx, const http::ClientPtr& client, const http::Request& req,
                                        const http::URL& target);
  Result<http::Response> PinnedRequest(const Ctx& ctx, const http::ClientPtr& client, http::Request req,
                                       const http::URL& target, const std::string& address);
  std::shared_ptr<BlobLocation> BlobLocationFor(const std::string& digest);

  Options opts_;
  std::string registry_host_;  // registry host without port, for address checks

  mutable std::mutex plan_mu_;
  tarplan::PlanPtr plan_;
  const http::Client* answered_through_ = nullptr;

  // The credentials step: the ping's challenge, the bearer value and its
  // expiry, behind one mutex so one refresh serves all waiting tasks.
  std::shared_ptr<oci::Authenticator> auth_;

  std::mutex maps_mu_;  // guards cdn_, redirects_ and defaultClient_
  std::map<std::string, std::shared_ptr<BlobLocation>> cdn_;
  std::map<RedirectRoute, std::weak_ptr<http::Client>> redirects_;
  http::ClientPtr default_client_;

  friend Result<std::shared_ptr<DirectUpstream>> RestoreDirect(std::string id, int priority, std::string label,
                                                               std::string_view repository, tarplan::Plan plan);
};

// An anonymous, verified upstream rebuilt on an assist node from its
// descriptor; plan must have passed RestoreHeaders.
Result<std::shared_ptr<DirectUpstream>> RestoreDirect(std::string id, int priority, std::string label,
                                                      std::string_view repository, tarplan::Plan plan);

}  // namespace calvane::multipull
