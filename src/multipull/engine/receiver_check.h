// The archive's bytes outside the layer blobs, as the receiver checks them.
// Layer bytes are checked by their digests; everything else (tar headers,
// padding, config, manifest.json, the trailer) would otherwise land unseen.
//
// With a tar plan built here every such byte is known, and each upload is
// compared with it as it streams in. A gateway's plan carries only the layer
// list, so the layer headers, their padding and the trailer are rebuilt from
// it; the config and manifest.json entries are read back once they have
// landed and checked through the plan hash, which covers both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "upstream/upstream.h"
#include "tarplan/bundle.h"
#include "tarplan/plan.h"

namespace calvane::multipull {

// A byte range [Offset, Offset + Length) of the archive.
struct ArchiveRegion {
  int64_t offset = 0;
  int64_t length = 0;
};

class ArchiveLayout;
using ArchiveLayoutPtr = std::shared_ptr<const ArchiveLayout>;

class ArchiveLayout {
 public:
  // Every non-layer byte from the plan itself.
  static ArchiveLayoutPtr FromTarPlan(const tarplan::PlanPtr& plan);
  // Every non-layer byte of a several-image archive, configs included.
  static ArchiveLayoutPtr FromBundle(const std::shared_ptr<const tarplan::Bundle>& bundle);
  // Headers, padding and trailer rebuilt from a plan summary's layer list.
  // Fails when the layers do not tile the archive as the tar format needs.
  static Result<ArchiveLayoutPtr> FromPlan(const ArchiveSummary& plan);

  // Compares the known bytes inside [offset, offset + data.size()) with data.
  // A difference is an UpstreamFatal RangeError: the source lies.
  Error CheckBytes(int64_t offset, std::string_view data) const;

  // Reads back the known bytes inside [offset, offset + length) through
  // read_at and returns the parts (clipped to the range) that differ, in
  // archive order; each comes with the text checkBytes would report.
  struct StoredMismatch {
    ArchiveRegion region;
    Error err;
  };
  Result<std::vector<StoredMismatch>> CheckStored(const std::function<Result<void>(std::span<char>, int64_t)>& read_at,
                                                  int64_t offset, int64_t length) const;

  // Writes every non-layer byte it knows through write_at (bytes, archive
  // offset): all of them for a tar plan built here, all but the config and
  // manifest.json entries (HashedRegions) for a plan summary.
  Result<void> WriteKnown(const std::function<Result<void>(std::string_view, int64_t)>& write_at) const;

  // The entries only the plan hash can check; empty for a plan built here.
  const std::vector<ArchiveRegion>& HashedRegions() const { return hashed_; }
  // Reads the config and manifest.json entries through read_at (which fills
  // a buffer from an archive offset) and checks them through the plan hash.
  // A mismatch is reported like checkBytes; a read failure is returned as is.
  Error CheckHashedRegions(const std::function<Result<void>(std::span<char>, int64_t)>& read_at) const;

 private:
  struct Piece {
    int64_t offset = 0;
    int64_t length = 0;
    std::string_view bytes;  // empty: zeros
    std::string what;        // names the piece in a mismatch
  };

  ArchiveLayout() = default;
  void AddBytes(int64_t offset, std::string_view bytes, std::string what);
  void AddZeros(int64_t offset, int64_t length, std::string what);
  // The manifest.json entry and the two closing blocks.
  void AddClosing(int64_t manifest_offset, std::string_view header, std::string_view manifest,
                  int64_t trailing_offset);

  tarplan::PlanPtr plan_;       // keeps the bytes of a plan built here
  std::shared_ptr<const tarplan::Bundle> bundle_;  // or of a bundle
  std::vector<Piece> pieces_;   // in archive order, disjoint; may point into layers_
  std::vector<ArchiveRegion> hashed_;
  // What the plan hash needs besides the hashed regions.
  int64_t total_ = 0;
  std::string etag_;
  std::string plan_hash_;
  std::vector<tarplan::LayerPlan> layers_;  // rebuilt; never changed afterwards
};

// The error checkBytes and checkHashedRegions report for wrong bytes.
Error ArchiveMismatch(std::string text);
bool IsArchiveMismatch(const Error& err);

}  // namespace calvane::multipull
