// Several images in one archive. Each image is resolved as in a pull of its
// own, with its own sources; the bundle's sources are those sources grouped
// by identity (the same registry, mirror or gateway for several images is
// one source of the bundle). A bundle range is cut into the bundle's own
// bytes (headers, configs, manifest.json, padding) and layer ranges, and
// each layer range is read from the archive of an image that holds the
// layer, through that image's source of the same identity (else its best
// source of the same kind).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "upstream/selection.h"
#include "upstream/upstream.h"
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
  ArchiveSummary plan;                 // the bundle archive's summary
  std::vector<UpstreamPtr> upstreams;  // one per source identity, by ascending priority
  std::vector<LeftOutGateway> left_out;
  // Per image as given: its own sources (what assist nodes of it may use).
  std::vector<std::vector<UpstreamPtr>> image_upstreams;
};

// A bundle reads an image's metadata through its sources for this long.
inline constexpr Duration kBundleMetadataTimeout = std::chrono::seconds(60);
// Config or manifest.json entries beyond this are not read into memory.
inline constexpr int64_t kBundleMetadataMaxBytes = 64 << 20;

// selections[i] is the selection of images[i], plans[i] its tar plan.
Result<BundleSelection> ComposeBundle(const std::vector<PullImage>& images, std::vector<Selection> selections,
                                      std::vector<tarplan::PlanPtr> plans);

// The tar plan of a selection: a source's own (a registry or mirror built
// it), else rebuilt from the config and manifest.json entries read through
// the sources in turn (a gateway serves only its archive's bytes) and
// checked against the plan hash. client_for gives the client of a source.
Result<tarplan::PlanPtr> TarPlanOf(const Ctx& ctx, const Selection& selection,
                                   const std::function<http::ClientPtr(const Upstream&)>& client_for,
                                   Duration stall_timeout);

// Per chunk of the bundle, what to add to its offset for the same bytes in
// image's own archive (a plan the bundle was built from); kChunkOutsideImage
// (multipull/assist/session_server.h) where
// the chunk is not one range of it: it touches manifest.json or the
// trailer, or entries that are not side by side in the image's archive.
std::vector<int64_t> ImageChunkShifts(const tarplan::Bundle& bundle, const tarplan::Plan& image, int64_t chunk_size);

// The images with repeats removed (the same canonical reference for the
// same platform), in first-seen order. A reference asked for two platforms
// fails: one tag cannot name two images once loaded.
Result<std::vector<PullImage>> DistinctImages(const std::vector<PullImage>& images);

// The name of a bundle nobody named (for "-o -"): "bundle-" and the first
// 12 hex digits of a digest over the images' default names, ".tar".
std::string DefaultBundleFilename(const std::vector<PullImage>& images);

}  // namespace calvane::multipull
