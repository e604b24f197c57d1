// The tar plan: the complete byte layout of the Docker image archive,
// computed from the image metadata before any layer byte is fetched. Every
// byte source (registry, gateway, assist node) serves ranges of this one
// layout, so it is byte-exact and shared with gateway servers.
//
// Layout: config entry at 0, one entry per distinct layer in manifest order,
// the "manifest.json" entry, two zero blocks. Each entry is a 512-byte ustar
// header, its data, and zero padding to the next 512-byte boundary.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "oci/image.h"

namespace calvane::tarplan {

inline constexpr int64_t kBlockBytes = 512;
inline constexpr int64_t kTrailerBytes = 1024;
// The largest size an 11-digit octal field holds (8 GiB - 1).
inline constexpr int64_t kMaxEntryBytes = 8589934591;
inline constexpr size_t kMaxEntryNameBytes = 100;

// One distinct layer blob in the archive.
struct LayerPlan {
  std::string digest;  // "sha256:<hex>"
  int64_t size = 0;    // compressed size from the manifest
  int64_t tar_header_offset = 0;
  int64_t tar_data_offset = 0;  // TarHeaderOffset + 512
  std::string entry_name;       // "<hex>.tar.gz"
  std::string header_bytes;     // 512 bytes
  // The registry client's layer, for reads without an opener. Absent on
  // plans received as JSON and on plans whose upstream cleared it.
  oci::LayerPtr layer;
};

struct SegmentMemory {
  std::string_view data;  // points into the plan's own storage
};
struct SegmentZero {
  int64_t length = 0;  // at most 1024
};
struct SegmentLayer {
  LayerPlan layer;
  int64_t skip = 0;
  int64_t length = 0;
};
// A closed set of piece kinds; the variant is the set.
using Segment = std::variant<SegmentMemory, SegmentZero, SegmentLayer>;

// Opens exactly length bytes of a layer blob starting skip bytes in.
using OpenLayer = std::function<Result<ReadCloserPtr>(const LayerPlan& layer, int64_t skip, int64_t length)>;

struct Plan {
  std::string reference;
  std::string platform;
  std::string resolved_digest;
  std::string etag;  // ResolvedDigest in double quotes
  int64_t total = 0;
  std::string plan_hash;
  std::string config_name;
  std::string config_header;
  std::string config_bytes;
  std::string manifest_header;
  std::string manifest_bytes;
  int64_t manifest_offset = 0;
  int64_t trailing_offset = 0;
  std::vector<LayerPlan> layers;

  // The pieces that make up archive bytes start..end (inclusive), in order.
  // Memory segments point into this plan.
  Result<std::vector<Segment>> Segments(int64_t start, int64_t end) const;

  // A stream of exactly end - start + 1 archive bytes. Layer ranges are
  // opened through open (or the layer handle when open is empty) only when
  // reading reaches them. The plan must outlive the stream; see
  // OpenSharedRange for a stream that keeps it alive.
  Result<ReadCloserPtr> OpenRange(int64_t start, int64_t end, OpenLayer open = nullptr) const;

  // Rebuilds the fields a JSON plan does not carry and checks the plan hash.
  // On failure the plan is half rebuilt and must be discarded.
  Result<void> RestoreHeaders();
};

using PlanPtr = std::shared_ptr<const Plan>;

// OpenRange on a shared plan; the stream holds a reference to it.
Result<ReadCloserPtr> OpenSharedRange(const PlanPtr& plan, int64_t start, int64_t end, OpenLayer open = nullptr);

// Builds the plan of an image. reference is the canonical reference (not a
// mirror's), so the plan is the same whichever registry resolved the image.
Result<Plan> Build(const oci::ReferenceInfo& reference, std::string_view platform, const oci::Image& image);

// The 512-byte ustar header of a regular file with mode 0644, owner 0 and
// time 0. Fails when the entry would need an extended header.
Result<std::string> TarHeader(std::string_view name, int64_t size);

// The entry name and size a ustar header block claims; nullopt when the
// block is not 512 bytes or its size field is not octal digits.
std::optional<std::pair<std::string, int64_t>> HeaderFields(std::string_view block);

// "sha256:<hex>" over the text rendering of the layout.
std::string ComputePlanHash(int64_t total, std::string_view etag, std::string_view config_header,
                            std::string_view config_bytes, std::string_view manifest_header,
                            std::string_view manifest_bytes, const std::vector<LayerPlan>& layers);

// Parses "sha256:" + 64 lower-case hex digits; returns the hex part.
Result<std::string> ParseDigestHex(std::string_view digest);

// The JSON form sent to assist nodes; keys in a fixed order, byte fields in
// standard base64. Layers carry only digest, size and data offset.
Json PlanToJSON(const Plan& plan);
std::string MarshalPlan(const Plan& plan);
// The inverse; call RestoreHeaders before using the result.
Result<Plan> PlanFromJSON(const Json& value);
Result<Plan> UnmarshalPlan(std::string_view text);

// Zero bytes that bring n up to a multiple of 512 (none for n <= 0, which
// only a hostile JSON plan can hold).
inline int64_t Pad(int64_t n) { return n <= 0 || n % kBlockBytes == 0 ? 0 : kBlockBytes - n % kBlockBytes; }

}  // namespace calvane::tarplan
