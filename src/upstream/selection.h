// Choosing the upstreams at the start of a pull: the candidates (gateways,
// then the registry's mirrors and origin) are tried one after another until
// one yields a plan; the rest are then asked at once with the winner's
// manifest digest pinned, and only those with an identical plan are kept.
// Also: which upstreams assist nodes may use, how a node rebuilds them, and
// telling every upstream that the download is over.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "upstream/gateway.h"
#include "upstream/upstream.h"
#include "oci/mirror.h"

namespace calvane::multipull {

// Each candidate of the sequential phase gets this long.
inline constexpr Duration kSelectionSequentialTimeout = 30s;
// Each candidate of the parallel phase (digest pinned) gets this long.
inline constexpr Duration kSelectionParallelTimeout = 8s;

// What the selection reads of a pull's options; the pull run fills it.
struct SelectionOptions {
  std::string image;     // as typed
  std::string platform;  // "" means the default
  std::string registry_user;
  std::string registry_password;
  std::string mirrors;  // "" for the built-in table, "off", or hosts separated by ","
  bool insecure = false;
  std::vector<GatewayConfig> gateways;
};

// A configured gateway that the pull goes on without, and why.
struct LeftOutGateway {
  std::string name;
  Error cause;
};

struct Selection {
  ArchiveSummary plan;                         // the winner's
  std::vector<UpstreamPtr> upstreams;  // winner first among equals, sorted by ascending priority
  // Gateways that failed before the winner or were dropped after it, in
  // candidate order, so the pull can say why it goes on without them.
  std::vector<LeftOutGateway> left_out;
};

// gateway_clients and registry_clients are one per lane, index-aligned.
// Errors of the reference, platform and mirror list come back unchanged;
// when nothing yields a plan: "no available upstream: " and every
// candidate's failure ("NAME: cause"), joined by "; ", in candidate order. A
// gateway that refused outright (see IsFatalGatewayError) stops the search
// before the registry.
Result<Selection> Initialize(const Ctx& ctx, const std::vector<http::ClientPtr>& gateway_clients,
                             const std::vector<http::ClientPtr>& registry_clients, const SelectionOptions& options);
// Same with an explicit mirror table instead of the built-in one.
Result<Selection> Initialize(const Ctx& ctx, const std::vector<http::ClientPtr>& gateway_clients,
                             const std::vector<http::ClientPtr>& registry_clients, const SelectionOptions& options,
                             const std::vector<oci::MirrorTableRow>& mirror_table);

// One possible source of the selection: its display name and how to open
// it, with a manifest digest pinned or not (empty).
struct Candidate {
  std::string name;
  bool gateway = false;
  std::function<Result<std::pair<ArchiveSummary, UpstreamPtr>>(const Ctx& ctx, const std::string& pinned)> init;
};

// The two phases over a prepared candidate list whose first gateway_count
// entries are the gateways. When gateways_only_after_gateway is set and a
// gateway wins, the registry entries stay out of the parallel phase.
// Dropped plans are completed with gateway_clients.
Result<Selection> SelectFrom(const Ctx& ctx, const std::vector<Candidate>& candidates, size_t gateway_count,
                             bool gateways_only_after_gateway, const std::vector<http::ClientPtr>& gateway_clients);

// The descriptors assist nodes may use, in order: gateways, and direct
// registry upstreams that are anonymous and verified.
std::vector<UpstreamDescriptor> Shareable(const std::vector<UpstreamPtr>& upstreams);

// Rebuilds an upstream on an assist node from the target's descriptor; etag
// and total are those of the target's archive.
Result<UpstreamPtr> RestoreUpstream(const std::string& etag, int64_t total, const UpstreamDescriptor& descriptor);

// Completes every upstream at once and waits. Without clients a temporary
// default client is used and its idle connections closed afterwards.
void CompleteUpstreams(const Ctx& ctx, const std::vector<UpstreamPtr>& upstreams,
                       const std::vector<http::ClientPtr>& clients);

}  // namespace calvane::multipull
