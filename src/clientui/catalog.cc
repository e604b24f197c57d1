/*
 * Looks up tags or repositories in image catalogs, trying the network lanes in order until one
 * answers. Each lane gets its own client and catalog object, and the rows go straight into the
 * caller's record, whose tags flag picks the kind of lookup.
 */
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

// Returns false only when ctx has ended. If every lane fails the result is still true, and
// r.failed keeps the value the caller gave it.
bool SearchCatalog(const Ctx& ctx, const Network& n, ResultsRecord& r) {
  for (const auto& lane : n.lanes) {
    if (ctx->Done()) return false;
    // Certificates are always checked here: the page never asks for less.
    auto client = egress::NewLaneClientTrustingEnvironment(lane, false);
    if (!client) continue;
    oci::Catalog c;
    c.client = *client;
    c.mirrors = n.mirrors;
    c.catalog_api = Getenv(oci::kCatalogAPIEnv);
    c.hub_api = Getenv(oci::kHubAPIEnv);
    bool ok = false;
    if (r.tags) {
      c.limit = kTagRows;
      auto tags = c.Tags(ctx, r.query, r.filter);
      if (tags) {
        ok = true;
        for (const auto& t : *tags) {
          TagRow row{t.name, t.updated, {}};
          for (const auto& p : t.platforms) row.platforms.push_back({p.platform, p.size});
          r.versions.push_back(std::move(row));
        }
      }
    } else {
      c.limit = kSearchRows;
      auto repos = c.Search(ctx, r.query);
      if (repos) {
        ok = true;
        for (const auto& x : *repos) r.repos.push_back({x.name, x.description});
      }
    }
    (*client)->CloseIdleConnections();
    // An empty list counts as an answer too, so no further lane is asked.
    if (ok) {
      r.failed = false;
      break;
    }
  }
  return !ctx->Done();
}

}  // namespace calvane::clientui
