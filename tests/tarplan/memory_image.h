// An image held in memory, with the failure switches the plan tests need.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/sha256.h"
#include "oci/image.h"

namespace calvane::tarplan::testing {

// A layer that answers from public fields, so a test can make it disagree with its data, such as a
// huge size over an empty blob. The accessors don't check the fields against each other.
class MemoryLayer : public oci::Layer {
 public:
  // A layer whose blob is data; digest and size follow from it.
  static std::shared_ptr<MemoryLayer> FromData(std::string data,
                                               std::string media_type = "application/vnd.docker.image.rootfs.diff.tar.gzip") {
    auto l = std::make_shared<MemoryLayer>();
    l->digest = Sha256Digest(data);
    l->size = static_cast<int64_t>(data.size());
    l->media_type = std::move(media_type);
    // Moved last: the digest and the size above are read from data first.
    l->data = std::move(data);
    return l;
  }

  Result<std::string> Digest() const override { return digest; }
  Result<int64_t> Size() const override {
    if (size_error) return Fail(size_error);
    return size;
  }
  Result<std::string> MediaType() const override { return media_type; }
  Result<std::string> DiffID() const override { return diff_id; }
  Result<ReadCloserPtr> Compressed() const override {
    if (open_error) return Fail(open_error);
    // Each call makes a new reader, so a layer named twice can be opened for each use.
    return ReadCloserPtr(std::make_unique<StringReader>(data));
  }

  std::string digest;
  int64_t size = 0;
  std::string media_type;
  std::string diff_id;
  std::string data;
  // A set error fails Size() alone; ParsedManifest reads the size field directly and still
  // succeeds.
  Error size_error;
  Error open_error;
};

// An image whose answers are worked out from its fields at each call, so a test may change a field
// between two builds.
class MemoryImage : public oci::Image {
 public:
  Result<std::string> ManifestDigest() const override { return manifest_digest; }
  Result<std::string> ConfigName() const override { return Sha256Digest(config); }
  Result<std::string> RawConfig() const override {
    if (config_error) return Fail(config_error);
    return config;
  }
  Result<oci::Manifest> ParsedManifest() const override {
    oci::Manifest m;
    m.media_type = "application/vnd.docker.distribution.manifest.v2+json";
    // Only the size can be made to disagree; the digest follows the real config bytes.
    m.config = {.media_type = "application/vnd.docker.container.image.v1+json",
                .size = declared_config_size.value_or(static_cast<int64_t>(config.size())),
                .digest = Sha256Digest(config)};
    // descriptors may be shorter than layers. Media type, size and digest are overwritten from the
    // layer, so only other fields, such as urls and annotations, survive from a given descriptor.
    for (size_t i = 0; i < layers.size(); i++) {
      oci::Descriptor d = i < descriptors.size() ? descriptors[i] : oci::Descriptor{};
      d.media_type = layers[i]->media_type;
      d.size = layers[i]->size;
      d.digest = layers[i]->digest;
      m.layers.push_back(std::move(d));
    }
    return m;
  }
  Result<std::vector<oci::LayerPtr>> Layers() const override {
    return std::vector<oci::LayerPtr>(layers.begin(), layers.end());
  }

  std::string manifest_digest = Sha256Digest("manifest");
  std::string config = R"({"architecture":"amd64","os":"linux"})";
  std::optional<int64_t> declared_config_size;  // a manifest that disagrees with the blob
  // The same pointer may appear twice to stand for a repeated layer.
  std::vector<std::shared_ptr<MemoryLayer>> layers;
  std::vector<oci::Descriptor> descriptors;  // extra descriptor fields, by index
  Error config_error;
};

}  // namespace calvane::tarplan::testing
