#include "upstream/selection.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "base/text.h"
#include "upstream/direct.h"
#include "oci/platform.h"
#include "oci/reference.h"
#include "tarplan/plan.h"

namespace calvane::multipull {

namespace {

using InitResult = Result<std::pair<ArchiveSummary, UpstreamPtr>>;

// The outcome of one candidate in the parallel phase.
struct Outcome {
  UpstreamPtr upstream;
  Error err;
};

struct RegistryInit {
  const std::vector<http::ClientPtr>& clients;
  const SelectionOptions& options;
  const oci::Reference& canonical;
  const oci::ParsedPlatform& platform;
  bool credentials = false;

  InitResult operator()(const Ctx& ctx, const oci::Mirror& entry, const std::string& pinned) const {
    oci::Reference target = entry.ref;
    if (!pinned.empty()) {
      // Every registry resolves exactly the winner's manifest.
      target.kind = oci::Reference::Kind::kDigest;
      target.tag.clear();
      target.digest = pinned;
    }
    std::string label = oci::MirrorLabel(entry.host);
    if (label.empty()) label = entry.host;
    Error last;
    const int n = static_cast<int>(clients.size());
    for (int i = 0; i < n; i++) {
      if (ctx->Done()) return Fail(ctx->Err());
      DirectUpstream::Options opts;
      opts.id = "oci:" + entry.ref.registry;
      opts.label = label;
      opts.priority = entry.priority;
      opts.repo = entry.ref.Repo();
      opts.insecure = options.insecure;
      if (credentials) opts.auth = oci::Credentials{options.registry_user, options.registry_password};
      auto up = DirectUpstream::New(std::move(opts));
      auto [rctx, cancel] = RouteContext(ctx, n - i);
      auto plan = up->Resolve(rctx, clients[static_cast<size_t>(i)], canonical, target, platform);
      cancel();
      if (plan) {
        plan->image = options.image;
        return std::pair<ArchiveSummary, UpstreamPtr>{std::move(*plan), up};
      }
      last = plan.error();
    }
    if (!last) return Fail("no registry clients available");
    return Fail(last);
  }
};

// The repository as one name whichever of Docker Hub's hosts it uses.
std::string RepositoryKey(const oci::Reference& ref) {
  std::string registry = ref.registry;
  std::string path = ref.repository;
  if (registry == oci::kDockerHubName || registry == oci::kDockerHubIndexHost || registry == oci::kDockerHubAPIHost) {
    registry = std::string(oci::kDockerHubName);
    if (path.find('/') == std::string::npos) path = std::string(oci::kOfficialNamespace) + "/" + path;
  }
  return registry + "/" + path;
}

// A gateway builds its plan on its own side; it serves the pull only when
// that plan is of the image asked for: the same repository and, for a
// digest reference, that very digest (the platform image itself, or the
// index the gateway says it resolved).
Error CheckGatewayPlan(const ArchiveSummary& plan, const oci::Reference& asked) {
  auto named = oci::CanonicalReference(plan.reference);
  if (!named) return Error::New(fmt::format("gateway plan names no image reference ({})", Quote(plan.reference)));
  if (RepositoryKey(*named) != RepositoryKey(asked)) {
    return Error::New(fmt::format("gateway plan is for {}, not for {}", plan.reference, asked.Repo().Name()));
  }
  if (asked.IsDigest() && plan.resolved_digest != asked.digest && !(named->IsDigest() && named->digest == asked.digest)) {
    return Error::New(
        fmt::format("gateway plan resolves {}, not the pinned {}", plan.resolved_digest, asked.digest));
  }
  return Error();
}

bool SamePlan(const ArchiveSummary& a, const ArchiveSummary& b) {
  return a.plan_hash == b.plan_hash && a.etag == b.etag && a.total == b.total && a.resolved_digest == b.resolved_digest;
}

}  // namespace

Result<Selection> Initialize(const Ctx& ctx, const std::vector<http::ClientPtr>& gateway_clients,
                             const std::vector<http::ClientPtr>& registry_clients, const SelectionOptions& options) {
  return Initialize(ctx, gateway_clients, registry_clients, options, oci::BuiltinMirrorTable());
}

Result<Selection> Initialize(const Ctx& ctx, const std::vector<http::ClientPtr>& gateway_clients,
                             const std::vector<http::ClientPtr>& registry_clients, const SelectionOptions& options,
                             const std::vector<oci::MirrorTableRow>& mirror_table) {
  auto canonical = oci::CanonicalReference(options.image);
  if (!canonical) return Fail(canonical.error());
  auto platform = oci::ParsePlatform(options.platform);
  if (!platform) return Fail(platform.error());
  const bool has_user = !options.registry_user.empty();
  const bool has_password = !options.registry_password.empty();
  if (has_user != has_password) return Fail("registry username and password are both required");
  const bool credentials = has_user || has_password;
  auto registries = oci::RegistryMirrors(*canonical, options.mirrors, credentials, mirror_table);
  if (!registries) return Fail(registries.error());

  std::vector<Candidate> candidates;
  for (const auto& gw : options.gateways) {
    candidates.push_back(Candidate{
        .name = gw.name, .gateway = true, .init = [&, gw](const Ctx& c, const std::string& pinned) -> InitResult {
          auto r = InitSingleGateway(c, gateway_clients, options.image, platform->text, gw, options.registry_user,
                                     options.registry_password, pinned);
          if (!r) return Fail(r.error());
          if (Error bad = CheckGatewayPlan(r->plan, *canonical)) {
            if (r->upstream) r->upstream->Complete(c, gateway_clients);
            return Fail(bad);
          }
          return std::pair<ArchiveSummary, UpstreamPtr>{std::move(r->plan), std::move(r->upstream)};
        }});
  }
  const size_t gateway_count = candidates.size();
  RegistryInit reg{registry_clients, options, *canonical, *platform, credentials};
  std::set<std::string> repositories;
  for (const auto& entry : *registries) {
    if (!repositories.insert(entry.ref.Repo().Name()).second) continue;
    candidates.push_back(Candidate{.name = entry.host, .init = [&reg, entry](const Ctx& c, const std::string& pinned) {
                                     return reg(c, entry, pinned);
                                   }});
  }

  const bool gateways_only =
      EqualFold(TrimSpace(options.mirrors), "off") && !registries->empty() && registries->front().priority == 2;
  return SelectFrom(ctx, candidates, gateway_count, gateways_only, gateway_clients);
}

Result<Selection> SelectFrom(const Ctx& ctx, const std::vector<Candidate>& candidates, size_t gateway_count,
                             bool gateways_only_after_gateway, const std::vector<http::ClientPtr>& gateway_clients) {
  // Sequential phase: the first source that yields a plan wins.
  std::vector<Error> failures;
  std::vector<LeftOutGateway> left_out;
  Error fatal_gateway;
  std::optional<size_t> winner;
  ArchiveSummary plan;
  UpstreamPtr winner_upstream;
  for (size_t i = 0; i < candidates.size(); i++) {
    if (ctx->Done()) return Fail(ctx->Err());
    // A gateway that refused the request outright is not bypassed through
    // the registry.
    if (i == gateway_count && fatal_gateway) return Fail(fatal_gateway);
    auto [cctx, cancel] = WithTimeout(ctx, kSelectionSequentialTimeout);
    auto r = candidates[i].init(cctx, "");
    cancel();
    if (r) {
      winner = i;
      plan = std::move(r->first);
      winner_upstream = std::move(r->second);
      break;
    }
    Error wrapped = Error::Wrap(candidates[i].name, r.error());
    failures.push_back(wrapped);
    if (candidates[i].gateway) left_out.push_back({candidates[i].name, r.error()});
    if (candidates[i].gateway && IsFatalGatewayError(r.error())) fatal_gateway = wrapped;
  }
  if (!winner) return Fail(Error::Wrap("no available upstream", Error::Join(failures)));

  // Parallel phase: every later candidate, with the winner's digest pinned.
  size_t end = candidates.size();
  if (candidates[*winner].gateway && gateways_only_after_gateway) {
    end = gateway_count;  // the origin stays out when mirrors are off and a gateway serves
  }
  std::vector<Outcome> results(end > *winner ? end - *winner - 1 : 0);
  {
    std::vector<std::jthread> tasks;
    for (size_t i = *winner + 1; i < end; i++) {
      tasks.emplace_back([&, i] {
        Outcome& out = results[i - *winner - 1];
        auto [pctx, cancel] = WithTimeout(ctx, kSelectionParallelTimeout);
        CancelGuard guard(cancel);
        auto r = candidates[i].init(pctx, plan.resolved_digest);
        if (!r) {
          out.err = r.error();
          return;
        }
        if (!SamePlan(r->first, plan)) {
          out.err = Error::New("tar plan mismatch");
          if (r->second) r->second->Complete(pctx, gateway_clients);
          return;
        }
        out.upstream = std::move(r->second);
      });
    }
  }
  if (ctx->Done()) return Fail(ctx->Err());

  Selection sel;
  sel.plan = std::move(plan);
  sel.upstreams.push_back(std::move(winner_upstream));
  for (size_t k = 0; k < results.size(); k++) {
    auto& r = results[k];
    if (r.upstream) {
      sel.upstreams.push_back(std::move(r.upstream));
    } else if (const Candidate& c = candidates[*winner + 1 + k]; c.gateway) {
      left_out.push_back({c.name, r.err});
    }
  }
  sel.left_out = std::move(left_out);
  std::stable_sort(sel.upstreams.begin(), sel.upstreams.end(),
                   [](const UpstreamPtr& a, const UpstreamPtr& b) { return a->Priority() < b->Priority(); });
  return sel;
}

std::vector<UpstreamDescriptor> Shareable(const std::vector<UpstreamPtr>& upstreams) {
  std::vector<UpstreamDescriptor> out;
  for (const auto& u : upstreams) {
    if (u && u->Shareable()) out.push_back(u->Descriptor());
  }
  return out;
}

Result<UpstreamPtr> RestoreUpstream(const std::string& etag, int64_t total, const UpstreamDescriptor& descriptor) {
  if (descriptor.type.empty() || descriptor.type == kUpstreamTypeGateway) {
    UpstreamDescriptor d = descriptor;
    if (d.priority == 0) d.priority = 1;
    return UpstreamPtr(std::make_shared<GatewayUpstream>(std::move(d), GatewayConfig{}, "", etag, total));
  }
  if (descriptor.type == kUpstreamTypeDirect) {
    if (!descriptor.tar_plan) return Fail("invalid assist tar plan");
    auto tp = tarplan::PlanFromJSON(*descriptor.tar_plan);
    if (!tp || tp->total != total || tp->etag != etag) return Fail("invalid assist tar plan");
    if (auto r = tp->RestoreHeaders(); !r) return Fail(r.error());
    auto up = RestoreDirect(descriptor.id, descriptor.priority, descriptor.name, descriptor.repository, std::move(*tp));
    if (!up) return Fail(up.error());
    return UpstreamPtr(std::move(*up));
  }
  return Fail(fmt::format("unknown upstream type {}", Quote(descriptor.type)));
}

void CompleteUpstreams(const Ctx& ctx, const std::vector<UpstreamPtr>& upstreams,
                       const std::vector<http::ClientPtr>& clients) {
  std::vector<http::ClientPtr> use = clients;
  http::ClientPtr temporary;
  if (use.empty()) {
    // The defaults are the settings this client needs: no proxy, verified
    // TLS, 15 s dial and handshake, 30 s response headers, HTTP/2 tried.
    temporary = std::make_shared<http::Client>(http::TransportOptions{});
    use.push_back(temporary);
  }
  {
    std::vector<std::jthread> tasks;
    for (const auto& u : upstreams) {
      if (!u) continue;
      tasks.emplace_back([&ctx, &use, u] { u->Complete(ctx, use); });
    }
  }
  if (temporary) temporary->CloseIdleConnections();
}

}  // namespace calvane::multipull
