// The layout of one archive that holds several images: each image's config
// and layers once, and a manifest.json that lists every image. It is built
// from the images' own plans, and every layer byte of it is a range of one
// image's archive, so the sources of each image serve the bundle unchanged.
//
// Layout: for each image in the given order, its config entry (unless an
// earlier image had the same config) and its layers not yet in the archive,
// in the image's own order; then "manifest.json" and two zero blocks. The
// first image's part therefore equals its own archive up to its manifest.
#pragma once

#include <cstdint>
#include <string>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tarplan/plan.h"

namespace calvane::tarplan {

// Where a layer's blob lies in one image's own archive.
struct BundleSource {
  size_t image = 0;         // index into Bundle::images
  int64_t data_offset = 0;  // the blob's first byte in that image's archive
};

// One entry of the bundle: a config (bytes known) or a layer (bytes fetched).
struct BundleEntry {
  std::string name;  // "sha256:<hex>" for a config, "<hex>.tar.gz" for a layer
  std::string digest;
  int64_t size = 0;
  int64_t header_offset = 0;
  int64_t data_offset = 0;  // header_offset + 512
  std::string header_bytes;
  bool config = false;
  std::string config_bytes;           // configs only
  std::vector<BundleSource> sources;  // layers only: every image that has it, in image order
};

struct Bundle {
  std::vector<PlanPtr> images;      // distinct images, in the given order
  std::vector<BundleEntry> entries;  // archive order
  std::string manifest_header;
  std::string manifest_bytes;
  int64_t manifest_offset = 0;
  int64_t trailing_offset = 0;
  int64_t total = 0;
  std::string resolved_digest;  // digest of manifest.json
  std::string etag;             // resolved_digest in double quotes
  std::string plan_hash;        // over the layout and every image's plan hash

  // The pieces of bundle bytes start..end (inclusive), in order. Memory
  // segments point into this bundle; a layer segment's plan carries the
  // digest, size and the bundle's offsets (Layer finds its sources).
  Result<std::vector<Segment>> Segments(int64_t start, int64_t end) const;
  const BundleEntry* Layer(std::string_view digest) const;
};

// A stream of exactly end - start + 1 bundle bytes that keeps the bundle
// alive; layer ranges are opened through open when reading reaches them.
Result<ReadCloserPtr> OpenBundleRange(const std::shared_ptr<const Bundle>& bundle, int64_t start, int64_t end,
                                      OpenLayer open);

// The bundle of plans (at least one). Images whose manifest entries are the
// same (config and layers) are listed once, their tags merged.
Result<Bundle> BuildBundle(std::vector<PlanPtr> images);

}  // namespace calvane::tarplan
