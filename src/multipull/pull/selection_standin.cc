// Used only while the upstream folder has no selection source yet (see
// CMakeLists.txt): the registry entries alone, tried one after another.
#include "multipull/upstream/selection.h"

#include <set>
#include <thread>

#include "multipull/upstream/direct.h"
#include "oci/mirror.h"
#include "oci/platform.h"
#include "oci/reference.h"

namespace calvane::multipull {

namespace {
// Covers a registry entry as a whole: the deadline is set once per entry and shared by its
// attempts over all clients.
constexpr Duration kCandidateTimeout = std::chrono::seconds(30);
}

Result<Selection> initialize(const Ctx& ctx, const std::vector<http::ClientPtr>& /*gateway_clients*/,
                             const std::vector<http::ClientPtr>& registry_clients, const SelectionOptions& opts) {
  auto canonical = oci::CanonicalReference(opts.Image);
  if (!canonical) return Fail(canonical.error());
  auto platform = oci::ParsePlatform(opts.Platform);
  if (!platform) return Fail(platform.error());
  // Either half of a login counts, so a password without a user name is still sent as credentials.
  bool creds = !opts.RegistryUser.empty() || !opts.RegistryPassword.empty();
  auto entries = oci::RegistryMirrors(*canonical, opts.Mirrors, creds);
  if (!entries) return Fail(entries.error());
  std::vector<Error> failures;
  std::set<std::string> seen;
  for (const auto& m : *entries) {
    // Entries naming a repository already tried are skipped, so the first one in the list decides
    // the host and priority used.
    if (!seen.insert(m.Ref.Repo().Name()).second) continue;
    if (ctx->Done()) return Fail(ctx->Err());
    auto [cctx, cancel] = WithTimeout(ctx, kCandidateTimeout);
    CancelGuard guard(cancel);
    // Remains the entry's failure when registry_clients is empty, because the loop below then
    // makes no attempt.
    Error last = Error::New("no lane client");
    for (size_t i = 0; i < registry_clients.size(); ++i) {
      if (cctx->Done()) {
        last = cctx->Err();
        break;
      }
      DirectUpstream::Options o;
      o.id = "oci:" + m.Ref.registry;
      std::string label = oci::MirrorLabel(m.Host);
      o.label = label.empty() ? m.Host : label;
      o.priority = m.Priority;
      o.repo = m.Ref.Repo();
      o.insecure = opts.Insecure;
      if (creds) o.auth = oci::Credentials{opts.RegistryUser, opts.RegistryPassword};
      auto up = DirectUpstream::New(std::move(o));
      // Passes the number of clients left, this one included: with three clients the calls get 3,
      // 2 and 1.
      auto [rctx, rcancel] = routeContext(cctx, static_cast<int>(registry_clients.size() - i));
      CancelGuard rguard(rcancel);
      auto plan = up->resolve(rctx, registry_clients[i], *canonical, m.Ref, *platform);
      if (plan) {
        plan->Image = opts.Image;
        return Selection{*plan, {up}};
      }
      last = plan.error();
    }
    // Only the caller's context ends the search. When just cctx has run out, its error is recorded
    // and the next entry gets a fresh deadline.
    if (ctx->Done()) return Fail(ctx->Err());
    failures.push_back(Error::Wrap(m.Host, last));
  }
  return Fail(Error::Wrap("no available upstream", Error::Join(failures)));
}

std::vector<UpstreamDescriptor> shareable(const std::vector<UpstreamPtr>& upstreams) {
  std::vector<UpstreamDescriptor> out;
  for (const auto& u : upstreams) {
    auto* d = dynamic_cast<DirectUpstream*>(u.get());
    // The cast gives null for upstreams of another kind, which are left out.
    if (d != nullptr && d->shareable()) out.push_back(d->Descriptor());
  }
  return out;
}

void CompleteUpstreams(const Ctx& ctx, const std::vector<UpstreamPtr>& upstreams,
                       const std::vector<http::ClientPtr>& clients) {
  std::vector<std::jthread> tasks;
  // Each task holds its own copy of u but only references to ctx and clients. That works because
  // the jthread destructors join before this function returns.
  for (const auto& u : upstreams) tasks.emplace_back([&ctx, &clients, u] { u->Complete(ctx, clients); });
}

}  // namespace calvane::multipull
