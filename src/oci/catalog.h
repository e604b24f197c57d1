// The catalog: image search and tag listing, answered by two web catalog
// APIs (the "1ms" mirror provider's registry API and Docker Hub's web search)
// and by the registries themselves, mirrors first and the origin last.
// The command line prints its results as tables; the browser interface
// renders them as pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "http/client.h"
#include "oci/reference.h"
#include "oci/transport.h"

namespace calvane::oci {

using namespace std::chrono_literals;

// Base URLs of the two web APIs. The compiled defaults are the public
// services; a deployment or a test replaces either with its variable.
inline constexpr std::string_view kCatalogAPIDefault = "https://1ms.run";
inline constexpr std::string_view kHubAPIDefault = "https://hub.docker.com";
inline constexpr std::string_view kCatalogAPIEnv = "CALVANE_CATALOG_API";
inline constexpr std::string_view kHubAPIEnv = "CALVANE_HUB_API";

inline constexpr std::string_view kCatalogSearchPath = "/api/v1/registry/search";
inline constexpr std::string_view kCatalogTagsPath = "/api/v1/registry/get_tags";
inline constexpr std::string_view kHubSearchPath = "/v2/search/repositories/";

inline constexpr int64_t kCatalogBodyLimitBytes = 8388608;
inline constexpr std::chrono::seconds kCatalogTimeoutDefault = 8s;
inline constexpr int kSearchRowsDefault = 20;
inline constexpr int kTagRowsDefault = 30;

// One repository found by a search; every field as the API wrote it.
struct RepositoryInfo {
  std::string name;
  std::string stars;
  std::string pulls;
  std::string updated;
  std::string description;

  bool operator==(const RepositoryInfo&) const = default;
};

struct PlatformInfo {
  std::string platform;  // "linux/amd64" or "linux/arm64"
  std::string digest;
  int64_t size = 0;  // compressed layer bytes of that image

  bool operator==(const PlatformInfo&) const = default;
};

struct TagInfo {
  std::string name;  // the tag, or the digest for a digest reference
  std::string updated;
  std::vector<PlatformInfo> platforms;

  bool operator==(const TagInfo&) const = default;
};

// One JSON object of a web API answer. Numbers are kept as the text the
// API sent (so 1.0e3 or a count beyond 64 bits reads back exactly), stored
// as JSON strings.
using Record = Json;

// Decodes at most kCatalogBodyLimitBytes of JSON with numbers kept as text.
// Bytes after the first value are ignored. A string with invalid UTF-8 does
// not fail the answer: its bad bytes read as U+FFFD and every object around
// it is marked (HeldInvalidUTF8), so that only its record is skipped.
Result<Json> DecodeCatalogJson(std::string_view text);
// Whether v is an object that held, at any depth, a string with invalid UTF-8.
bool HeldInvalidUTF8(const Json& v);

// The value of the first key that holds a number (its text) or a non-empty
// string; "" when none does. Other kinds of value are skipped.
std::string Field(const Record& r, std::initializer_list<std::string_view> keys);

// "/"-free base URL: the configured text trimmed without trailing "/", or
// fallback when it is blank.
std::string CatalogBaseUrl(std::string_view configured, std::string_view fallback);

// One catalog request. Search and Tags are safe to call from several tasks
// at once on one Catalog.
struct Catalog {
  http::ClientPtr client;  // the lane's client; null: a client on the environment's proxy
  std::string mirrors;     // mirror setting ("", "off" or hosts)
  std::string user;        // registry credentials; both empty: anonymous
  std::string password;
  Duration timeout{};       // per web or registry request; 0 or less: 8 s
  int limit = 0;            // rows; 0 or less: 20 for Search, 30 for Tags
  std::string catalog_api;  // base URL of the provider's API; blank: kCatalogAPIDefault
  std::string hub_api;      // base URL of Docker Hub's web API; blank: kHubAPIDefault

  // Repositories matching q: the provider's search, else Docker Hub's.
  Result<std::vector<RepositoryInfo>> Search(const Ctx& ctx, std::string_view q) const;
  // Tags of an image containing filter, or the platforms of the one tag or
  // digest that ref names.
  Result<std::vector<TagInfo>> Tags(const Ctx& ctx, std::string_view ref, std::string_view filter) const;

  // The pieces, for tests and the browser interface's own pages.

  // GET endpoint?params (keys sorted) and the answer's records.
  Result<std::vector<Record>> query(const Ctx& ctx, std::string_view endpoint,
                                    const std::map<std::string, std::string>& params) const;
  // Tags of a Docker Hub repository path ("library/nginx") from the provider's tag API.
  Result<std::vector<TagInfo>> HubTags(const Ctx& ctx, std::string_view repository, std::string_view filter) const;
  // Tags (or one tag's platforms) from one registry through transport,
  // which carries the credentials step; ctx bounds the whole listing.
  Result<std::vector<TagInfo>> RegistryTags(const Ctx& ctx, const Reference& ref, bool names_tag,
                                            std::string_view filter, const TransportPtr& transport) const;

  int LimitOr(int fallback) const { return limit > 0 ? limit : fallback; }
  Duration TimeoutOrDefault() const;
  Result<http::ClientPtr> ClientOrDefault() const;
};

// The sum of the layer sizes of the image manifest at digest; 0 when that
// manifest cannot be fetched or parsed.
int64_t ImageSize(const Ctx& ctx, Transport& transport, const Repository& repo, std::string_view digest);

}  // namespace calvane::oci
