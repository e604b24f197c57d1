// The registry protocol client: manifests, indexes and blobs by digest over a
// Transport that already handles authentication (see auth.h). Everything
// fetched by digest is checked against that digest before it is used.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "oci/image.h"
#include "oci/platform.h"
#include "oci/reference.h"
#include "oci/transport.h"

namespace calvane::oci {

inline constexpr std::string_view kMediaTypeDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view kMediaTypeDockerManifestList =
    "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr std::string_view kMediaTypeOCIManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kMediaTypeOCIIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kMediaTypeDockerConfig = "application/vnd.docker.container.image.v1+json";
inline constexpr std::string_view kMediaTypeOCIConfig = "application/vnd.oci.image.config.v1+json";

inline constexpr int64_t kMaxManifestBytes = 4 << 20;
inline constexpr int64_t kMaxConfigBytes = 16 << 20;
inline constexpr int64_t kMaxErrorBodyBytes = 64 << 10;
inline constexpr int kMaxRedirects = 10;
inline constexpr int kMaxIndexDepth = 2;
inline constexpr int64_t kMaxTagListPageBytes = 4 << 20;
// A tag list longer than this many pages is refused instead of followed.
inline constexpr int kMaxTagListPages = 1000;

// "content digest mismatch": fetched bytes differ from the digest that named them.
extern const Error kErrDigestMismatch;

// A registry answer with an unexpected HTTP status (payload of the error).
struct RegistryStatusError {
  int status = 0;
  std::string code;  // first registry error code ("MANIFEST_UNKNOWN"), may be empty
};

bool IsIndexMediaType(std::string_view media_type);
bool IsImageManifestMediaType(std::string_view media_type);

// A manifest or index as served, with the digest of its bytes.
struct RawManifest {
  std::string media_type;
  std::string digest;
  std::string bytes;
};

struct Index {
  std::string media_type;
  std::vector<Descriptor> manifests;
};

// Image config fields the client checks.
struct ConfigInfo {
  std::string os;
  std::string architecture;
  std::string variant;
  std::vector<std::string> diff_ids;
};

Result<Descriptor> ParseDescriptor(const Json& j);
Result<Manifest> ParseManifest(std::string_view bytes);
Result<Index> ParseIndex(std::string_view bytes);
Result<ConfigInfo> ParseConfig(std::string_view bytes);

// The index entry for a platform. Entries without a platform and
// attestation entries never match; os and architecture must be equal; a
// requested variant must be equal ("v8" and none are the same for arm64);
// without a requested variant an entry without one (or arm64 "v8") is
// preferred, then the first other match.
Result<Descriptor> SelectPlatform(const Index& index, const Platform& platform);

// GET that follows up to kMaxRedirects redirects itself, sending every hop
// through the transport, which decides what each host gets to see.
Result<http::Response> GetFollowing(const Ctx& ctx, Transport& transport, const std::string& url,
                                    const http::Headers& headers);

// GET /v2/<repo>/manifests/<tag or digest> with the Accept headers for
// Docker schema 2 and OCI manifests and indexes. A digest reference is
// checked against the bytes.
Result<RawManifest> FetchManifest(const Ctx& ctx, Transport& transport, const Repository& repo,
                                  std::string_view tag_or_digest);

// The whole blob, at most limit bytes, checked against digest.
Result<std::string> FetchBlob(const Ctx& ctx, Transport& transport, const Repository& repo, std::string_view digest,
                              int64_t limit);
// The blob as a stream from its first byte. Its final Read fails with
// ErrDigestMismatch (instead of ErrEOF) when the bytes or their count differ
// from digest and size, so nothing unchecked is ever taken as complete.
Result<ReadCloserPtr> OpenBlob(const Ctx& ctx, const TransportPtr& transport, const Repository& repo,
                               std::string_view digest, int64_t size);

// The repository's tags (GET /v2/<repo>/tags/list, then each page the Link
// header names as "next"). page gets each page's tags in order and returns
// false to stop early. More than kMaxTagListPages pages fail, so a registry
// that pages forever cannot keep the caller busy.
Result<void> ListTags(const Ctx& ctx, Transport& transport, const Repository& repo,
                      const std::function<bool(const std::vector<std::string>&)>& page);

// A platform image fetched from a registry.
class RemoteImage : public Image {
 public:
  Result<std::string> ManifestDigest() const override { return digest_; }
  Result<std::string> ConfigName() const override { return manifest_.config.digest; }
  Result<std::string> RawConfig() const override { return config_; }
  Result<Manifest> ParsedManifest() const override { return manifest_; }
  Result<std::vector<LayerPtr>> Layers() const override { return layers_; }

  const std::string& media_type() const { return media_type_; }
  const std::string& raw_manifest() const { return raw_manifest_; }
  const ConfigInfo& config() const { return config_info_; }
  const Manifest& manifest() const { return manifest_; }

 private:
  friend Result<std::shared_ptr<RemoteImage>> FetchImage(const Ctx&, const TransportPtr&, const Reference&,
                                                         const Platform&);
  std::string digest_;
  std::string media_type_;
  std::string raw_manifest_;
  Manifest manifest_;
  std::string config_;
  ConfigInfo config_info_;
  std::vector<LayerPtr> layers_;
};

using RemoteImagePtr = std::shared_ptr<RemoteImage>;

// The image of a reference for a platform: an index or manifest list is
// narrowed to the platform's entry; an image manifest is taken as it is.
// The config is fetched and checked; layers open their blobs through the
// same context and transport.
Result<RemoteImagePtr> FetchImage(const Ctx& ctx, const TransportPtr& transport, const Reference& ref,
                                  const Platform& platform);

}  // namespace calvane::oci
