// Several images in one archive. Each image is resolved as in a pull of its
// own, with its own sources; the bundle's sources are those sources grouped
// by identity (the same registry, mirror or gateway for several images is
// one source of the bundle). A bundle range is cut into the bundle's own
// bytes (headers, configs, manifest.json, padding) and layer ranges, and
// each layer range is read from the archive of an image that holds the
// layer, through that image's source of the same identity (else its best
// source of the same kind).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "multipull/upstream/selection.h"
#include "multipull/upstream/upstream.h"
#include "tarplan/bundle.h"

namespace calvane::multipull {

// One image of a pull, with the registry login for its registry.
struct PullImage {
  std::string image;
  std::string platform;
  std::string registry_user;
  std::string registry_password;

  bool operator==(const PullImage&) const = default;
};

struct BundleSelection {
  std::shared_ptr<const tarplan::Bundle> bundle;
  Plan plan;                           // the bundle archive's summary
  std::vector<UpstreamPtr> upstreams;  // one per source identity, by ascending priority
  std::vector<LeftOutGateway> left_out;
};

// selections[i] is the selection of images[i]. Every image needs a source
// that built its tar plan (a registry or mirror): a gateway alone serves
// its archive's bytes but not the config and manifest a bundle is made of.
Result<BundleSelection> ComposeBundle(const std::vector<PullImage>& images, std::vector<Selection> selections);

// The images with repeats removed (the same canonical reference for the
// same platform), in first-seen order. A reference asked for two platforms
// fails: one tag cannot name two images once loaded.
Result<std::vector<PullImage>> DistinctImages(const std::vector<PullImage>& images);

// The name of a bundle nobody named (for "-o -"): "bundle-" and the first
// 12 hex digits of a digest over the images' default names, ".tar".
std::string DefaultBundleFilename(const std::vector<PullImage>& images);

}  // namespace calvane::multipull
