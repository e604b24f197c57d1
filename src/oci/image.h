// The resolved platform image, as the archive layout consumes it. The
// registry client implements it; tests use an in-memory one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace calvane::oci {

// Digests are text: algorithm name, colon, lower-case hex ("sha256:" + 64 hex).

// The platform record of a descriptor (image index entries mostly).
struct DescriptorPlatform {
  std::string architecture;
  std::string os;
  std::string os_version;                // "os.version", omitted when empty
  std::vector<std::string> os_features;  // "os.features", omitted when empty
  std::string variant;                   // omitted when empty
  std::vector<std::string> features;     // omitted when empty
};

// A content descriptor as it stands in a manifest.
struct Descriptor {
  std::string media_type;
  int64_t size = 0;
  std::string digest;
  std::optional<std::string> data;  // raw bytes (base64 in JSON), absent when not embedded
  std::vector<std::string> urls;
  std::map<std::string, std::string> annotations;
  std::optional<DescriptorPlatform> platform;
  std::string artifact_type;
};

// The image manifest with what the layout reads from it.
struct Manifest {
  int64_t schema_version = 2;
  std::string media_type;
  Descriptor config;  // config.size is the declared config size
  std::vector<Descriptor> layers;
};

// One layer of the image, in manifest order.
class Layer {
 public:
  virtual ~Layer() = default;
  // Blob digest ("sha256:<hex>").
  virtual Result<std::string> Digest() const = 0;
  // Compressed (blob) size in bytes.
  virtual Result<int64_t> Size() const = 0;
  virtual Result<std::string> MediaType() const = 0;
  // The uncompressed digest (the config's rootfs diff ID at this index).
  // Only asked for non-distributable layers.
  virtual Result<std::string> DiffID() const = 0;
  // The blob from its first byte. Runs under the context the image was
  // resolved with; the stream is closed by the caller.
  virtual Result<ReadCloserPtr> Compressed() const = 0;
};

using LayerPtr = std::shared_ptr<const Layer>;

class Image {
 public:
  virtual ~Image() = default;
  // Digest of this platform image's manifest.
  virtual Result<std::string> ManifestDigest() const = 0;
  // Digest of the config blob (the config entry's name in the archive).
  virtual Result<std::string> ConfigName() const = 0;
  // The config blob exactly as the registry served it.
  virtual Result<std::string> RawConfig() const = 0;
  virtual Result<Manifest> ParsedManifest() const = 0;
  // Layers in manifest order, duplicates included.
  virtual Result<std::vector<LayerPtr>> Layers() const = 0;
};

// What the archive layout needs of the canonical reference: its full name
// (registry/repository:tag or registry/repository@digest) and its kind.
struct ReferenceInfo {
  std::string full_name;
  bool is_digest = false;
};

}  // namespace calvane::oci
