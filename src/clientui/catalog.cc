#include <cstdlib>

#include "clientui/server.h"
#include "clientui/view.h"
#include "egress/transport.h"
#include "oci/catalog.h"

namespace calvane::clientui {

namespace {

std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

}  // namespace

bool SearchCatalog(const Ctx& ctx, const Network& n, ResultsRecord& r) {
  for (const auto& lane : n.lanes) {
    if (ctx->Done()) return false;
    // Certificates are always checked here: the page never asks for less.
    auto client = egress::NewLaneClientTrustingEnvironment(lane, false);
    if (!client) continue;
    oci::Catalog c;
    c.Client = *client;
    c.Mirrors = n.mirrors;
    c.CatalogAPI = Getenv(oci::kCatalogAPIEnv);
    c.HubAPI = Getenv(oci::kHubAPIEnv);
    bool ok = false;
    if (r.Tags) {
      c.Limit = kTagRows;
      auto tags = c.Tags(ctx, r.Query, r.Filter);
      if (tags) {
        ok = true;
        for (const auto& t : *tags) {
          TagRow row{t.Name, t.Updated, {}};
          for (const auto& p : t.Platforms) row.Platforms.push_back({p.Platform, p.Size});
          r.Versions.push_back(std::move(row));
        }
      }
    } else {
      c.Limit = kSearchRows;
      auto repos = c.Search(ctx, r.Query);
      if (repos) {
        ok = true;
        for (const auto& x : *repos) r.Repos.push_back({x.Name, x.Description});
      }
    }
    (*client)->CloseIdleConnections();
    if (ok) {
      r.Failed = false;
      break;
    }
  }
  return !ctx->Done();
}

}  // namespace calvane::clientui
