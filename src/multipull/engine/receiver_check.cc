/*
 * Checks the archive bytes that lie outside layer contents. A layout is built once by a factory as
 * a list of pieces, each a range with its exact expected bytes or zeros, and the checks then walk
 * that list. Built from a full plan or bundle, it knows the config and manifest bytes and compares
 * them directly; built from a summary, it can rebuild just the layer headers, so the config and
 * manifest.json entries are proved by recomputing the plan hash from the stored file. Layer
 * contents belong to no piece and pass unexamined here. Pieces must be added in ascending,
 * non-overlapping order, because the lookups are binary searches.
 */
#include "multipull/engine/receiver_check.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace calvane::multipull {

namespace {

const Error kErrArchiveMismatch = Error::Sentinel("archive bytes differ from the plan");

constexpr int64_t kBlock = tarplan::kBlockBytes;

std::string LayerName(const std::string& digest) { return "tar header of layer " + digest; }

}  // namespace

// Wraps the sentinel under the specific text, so IsArchiveMismatch recognises the error by
// identity whatever the message says. Read failures met during a check are returned as they are
// and so stay distinguishable from wrong bytes.
Error ArchiveMismatch(std::string text) {
  return NewRangeError(
      RangeError{.upstream_fatal = true, .err = Error::WrapMessage(std::move(text), kErrArchiveMismatch)});
}

bool IsArchiveMismatch(const Error& err) { return err.Is(kErrArchiveMismatch); }

// Stores a view, not a copy: whatever owns the bytes must live as long as the layout. Empty input
// is dropped, since a piece with empty bytes is how AddZeros marks a run of zeros.
void ArchiveLayout::AddBytes(int64_t offset, std::string_view bytes, std::string what) {
  if (bytes.empty()) return;
  pieces_.push_back(Piece{offset, static_cast<int64_t>(bytes.size()), bytes, std::move(what)});
}

// A length of 0 is normal here: content that exactly fills its last block has no padding, and no
// piece is recorded for it.
void ArchiveLayout::AddZeros(int64_t offset, int64_t length, std::string what) {
  if (length <= 0) return;
  pieces_.push_back(Piece{offset, length, {}, std::move(what)});
}

// Must be the last call of a factory, as these pieces have the highest offsets. With 512-byte
// blocks, a 700-byte manifest at offset M gives the header at M, content at M+512 and 324 zeros at
// M+1212.
void ArchiveLayout::AddClosing(int64_t manifest_offset, std::string_view header, std::string_view manifest,
                               int64_t trailing_offset) {
  AddBytes(manifest_offset, header, "tar header of manifest.json");
  AddBytes(manifest_offset + kBlock, manifest, "manifest.json");
  const auto manifest_len = static_cast<int64_t>(manifest.size());
  AddZeros(manifest_offset + kBlock + manifest_len, tarplan::Pad(manifest_len), "manifest.json padding");
  AddZeros(trailing_offset, tarplan::kTrailerBytes, "end-of-archive blocks");
}

ArchiveLayoutPtr ArchiveLayout::FromTarPlan(const tarplan::PlanPtr& plan) {
  std::shared_ptr<ArchiveLayout> l(new ArchiveLayout());
  // Keeping the plan pointer keeps alive the strings that the pieces view.
  l->plan_ = plan;
  const tarplan::Plan& p = *plan;
  l->AddBytes(0, p.config_header, "tar header of the config");
  l->AddBytes(kBlock, p.config_bytes, "config");
  const int64_t config_len = static_cast<int64_t>(p.config_bytes.size());
  l->AddZeros(kBlock + config_len, tarplan::Pad(config_len), "config padding");
  for (const auto& layer : p.layers) {
    l->AddBytes(layer.tar_header_offset, layer.header_bytes, LayerName(layer.digest));
    l->AddZeros(layer.tar_data_offset + layer.size, tarplan::Pad(layer.size), "padding of layer " + layer.digest);
  }
  l->AddClosing(p.manifest_offset, p.manifest_header, p.manifest_bytes, p.trailing_offset);
  l->total_ = p.total;
  return l;
}

ArchiveLayoutPtr ArchiveLayout::FromBundle(const std::shared_ptr<const tarplan::Bundle>& bundle) {
  std::shared_ptr<ArchiveLayout> l(new ArchiveLayout());
  // The pieces view strings inside the bundle, so the layout shares its ownership.
  l->bundle_ = bundle;
  const tarplan::Bundle& b = *bundle;
  // Entries are taken in the bundle's order, which must be ascending by offset. A config's content
  // becomes a piece, while for a layer just the header and padding do.
  for (const auto& e : b.entries) {
    if (e.config) {
      l->AddBytes(e.header_offset, e.header_bytes, "tar header of config " + e.digest);
      l->AddBytes(e.data_offset, e.config_bytes, "config " + e.digest);
      l->AddZeros(e.data_offset + e.size, tarplan::Pad(e.size), "padding of config " + e.digest);
    } else {
      l->AddBytes(e.header_offset, e.header_bytes, LayerName(e.digest));
      l->AddZeros(e.data_offset + e.size, tarplan::Pad(e.size), "padding of layer " + e.digest);
    }
  }
  l->AddClosing(b.manifest_offset, b.manifest_header, b.manifest_bytes, b.trailing_offset);
  l->total_ = b.total;
  return l;
}

// Builds a layout when the config and manifest contents are not at hand. Layer headers are
// regenerated from digest and size, the offsets are validated first, and the ranges left unknown
// go to hashed_ for CheckHashedRegions.
Result<ArchiveLayoutPtr> ArchiveLayout::FromPlan(const ArchiveSummary& plan) {
  std::shared_ptr<ArchiveLayout> l(new ArchiveLayout());
  l->total_ = plan.total;
  l->etag_ = plan.etag;
  l->plan_hash_ = plan.plan_hash;
  const int64_t trailer = plan.total - tarplan::kTrailerBytes;
  auto inconsistent = [&](std::string why) {
    return Fail(fmt::format("plan layout of {} bytes is inconsistent: {}", plan.total, why));
  };
  // The config entry needs at least its header, manifest.json too.
  if (trailer < 2 * kBlock || plan.total % kBlock != 0) return inconsistent("bad total");
  int64_t next = 2 * kBlock;  // the earliest a first layer header can start
  for (const auto& info : plan.layers) {
    tarplan::LayerPlan layer;
    layer.digest = info.digest;
    layer.size = info.size;
    layer.tar_data_offset = info.tar_data_offset;
    layer.tar_header_offset = info.tar_data_offset - kBlock;
    auto hex = tarplan::ParseDigestHex(info.digest);
    if (!hex) return Fail(hex.error());
    layer.entry_name = *hex + ".tar.gz";
    auto header = tarplan::TarHeader(layer.entry_name, layer.size);
    if (!header) return Fail(header.error());
    layer.header_bytes = std::move(*header);
    // Rejects a layer that overlaps what precedes it or whose header is off a block boundary.
    // Passing this for each layer is also what keeps the pieces ascending.
    if (layer.size < 0 || layer.tar_header_offset < next || layer.tar_header_offset % kBlock != 0) {
      return inconsistent("layer " + info.digest + " is out of place");
    }
    // For example, data at 2048 with size 1000 needs 24 bytes of padding, so the next header can
    // start at 3072 at the earliest. The check below leaves room for at least the manifest.json
    // header before the trailer.
    next = layer.tar_data_offset + layer.size + tarplan::Pad(layer.size);
    if (next > trailer - kBlock) return inconsistent("layer " + info.digest + " runs past manifest.json");
    l->layers_.push_back(std::move(layer));
  }
  // A second loop, because the pieces view header_bytes inside layers_; the vector has to stop
  // growing before views into it are taken.
  for (size_t i = 0; i < l->layers_.size(); ++i) {
    const auto& layer = l->layers_[i];
    l->AddBytes(layer.tar_header_offset, layer.header_bytes, LayerName(layer.digest));
    l->AddZeros(layer.tar_data_offset + layer.size, tarplan::Pad(layer.size), "padding of layer " + layer.digest);
    // Entries follow each other with nothing between them.
    const int64_t end = layer.tar_data_offset + layer.size + tarplan::Pad(layer.size);
    // The first loop refused overlaps but not gaps. Bytes in a gap would be in no piece and no
    // hashed region, so nothing would check them.
    if (i + 1 < l->layers_.size() && l->layers_[i + 1].tar_header_offset != end) {
      return inconsistent("a gap after layer " + layer.digest);
    }
  }
  l->AddZeros(trailer, tarplan::kTrailerBytes, "end-of-archive blocks");
  // Without layers nothing marks where the config entry ends, so both entries form one region and
  // CheckHashedRegions finds the boundary from the config's header.
  if (l->layers_.empty()) {
    l->hashed_.push_back({0, trailer});
  } else {
    const auto& last = l->layers_.back();
    l->hashed_.push_back({0, l->layers_.front().tar_header_offset});
    const int64_t manifest_at = last.tar_data_offset + last.size + tarplan::Pad(last.size);
    l->hashed_.push_back({manifest_at, trailer - manifest_at});
  }
  return ArchiveLayoutPtr(l);
}

// Returns the first difference, or an empty Error when the known bytes agree. The data may start
// and end anywhere; parts that fall in no piece are ignored.
Error ArchiveLayout::CheckBytes(int64_t offset, std::string_view data) const {
  const int64_t end = offset + static_cast<int64_t>(data.size());
  // Finds the first piece ending after offset. With pieces [0,512), [512,1212) and [1212,1536),
  // offset 1212 selects the third, as the second ends exactly there.
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                             [](int64_t off, const Piece& p) { return off < p.offset + p.length; });
  for (; it != pieces_.end() && it->offset < end; ++it) {
    // Clips the piece to the data. For 100 bytes at offset 1000 and a piece starting at 1024, lo
    // is 1024 and hi at most 1100, so the comparison skips the first 24 bytes of data.
    const int64_t lo = std::max(offset, it->offset);
    const int64_t hi = std::min(end, it->offset + it->length);
    std::string_view got = data.substr(static_cast<size_t>(lo - offset), static_cast<size_t>(hi - lo));
    size_t diff = 0;
    if (it->bytes.empty()) {
      diff = static_cast<size_t>(std::find_if(got.begin(), got.end(), [](char c) { return c != '\0'; }) - got.begin());
    } else {
      std::string_view want = it->bytes.substr(static_cast<size_t>(lo - it->offset), got.size());
      diff = static_cast<size_t>(std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin());
    }
    // diff equals got.size() when nothing differed, so a smaller value is the index of the first
    // wrong byte.
    if (diff < got.size()) {
      return ArchiveMismatch(
          fmt::format("archive byte {} ({}) differs from the plan", lo + static_cast<int64_t>(diff), it->what));
    }
  }
  return Error();
}

// Writes the pieces in ascending order and stops at the first failure. The view passed to write_at
// may point into the shared zero buffer, which a later, longer run reallocates, so it must be used
// before the call returns.
Result<void> ArchiveLayout::WriteKnown(
    const std::function<Result<void>(std::string_view, int64_t)>& write_at) const {
  std::string zeros;
  for (const auto& p : pieces_) {
    std::string_view bytes = p.bytes;
    if (bytes.empty()) {
      if (zeros.size() < static_cast<size_t>(p.length)) zeros.assign(static_cast<size_t>(p.length), '\0');
      bytes = std::string_view(zeros).substr(0, static_cast<size_t>(p.length));
    }
    if (auto r = write_at(bytes, p.offset); !r) return Fail(r.error());
  }
  return Ok();
}

// Reads back just the known ranges within the window, not the layer contents between them. A
// mismatch is collected, clipped to the window, and the scan goes on; a failed read ends it with
// an error.
Result<std::vector<ArchiveLayout::StoredMismatch>> ArchiveLayout::CheckStored(
    const std::function<Result<void>(std::span<char>, int64_t)>& read_at, int64_t offset, int64_t length) const {
  std::vector<StoredMismatch> out;
  const int64_t end = offset + length;
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                             [](int64_t off, const Piece& p) { return off < p.offset + p.length; });
  std::string buf;
  for (; it != pieces_.end() && it->offset < end; ++it) {
    const int64_t lo = std::max(offset, it->offset);
    const int64_t hi = std::min(end, it->offset + it->length);
    buf.assign(static_cast<size_t>(hi - lo), '\0');
    if (auto ok = read_at(std::span<char>(buf.data(), buf.size()), lo); !ok) return Fail(ok.error());
    if (Error bad = CheckBytes(lo, buf)) out.push_back({{lo, hi - lo}, bad});
  }
  return out;
}

Error ArchiveLayout::CheckHashedRegions(const std::function<Result<void>(std::span<char>, int64_t)>& read_at) const {
  // Layouts from a full plan or bundle have no hashed regions, as their pieces already cover the
  // config and manifest.
  if (hashed_.empty()) return Error();
  auto read_region = [&](const ArchiveRegion& r) -> Result<std::string> {
    std::string buf(static_cast<size_t>(r.length), '\0');
    if (auto ok = read_at(std::span<char>(buf.data(), buf.size()), r.offset); !ok) return Fail(ok.error());
    return buf;
  };
  // Splits one region into its entries' header and content, checking that
  // the header is the one TarHeader writes and that only zeros pad it.
  struct Entry {
    std::string_view header, content;
  };
  // rest is set on success alone and receives what follows the entry's padding. The returned views
  // point into region, whose buffer must outlive them.
  auto split = [](std::string_view region, std::string_view& rest) -> std::optional<Entry> {
    if (region.size() < static_cast<size_t>(kBlock)) return std::nullopt;
    std::string_view header = region.substr(0, static_cast<size_t>(kBlock));
    // Whether the block is exactly what TarHeader writes is checked by rebuilding it.
    auto fields = tarplan::HeaderFields(header);
    if (!fields) return std::nullopt;
    auto rebuilt = tarplan::TarHeader(fields->first, fields->second);
    // A header can parse to a valid name and size yet differ in some other field; comparing the
    // rebuilt block catches that.
    if (!rebuilt || *rebuilt != header) return std::nullopt;
    const int64_t size = fields->second;
    const int64_t padded = size + tarplan::Pad(size);
    if (static_cast<int64_t>(region.size()) - kBlock < padded) return std::nullopt;
    std::string_view content = region.substr(static_cast<size_t>(kBlock), static_cast<size_t>(size));
    std::string_view padding = region.substr(static_cast<size_t>(kBlock + size), static_cast<size_t>(padded - size));
    if (!std::all_of(padding.begin(), padding.end(), [](char c) { return c == '\0'; })) return std::nullopt;
    rest = region.substr(static_cast<size_t>(kBlock + padded));
    return Entry{header, content};
  };

  const std::string what = "config and manifest.json";
  auto bad = [&] { return ArchiveMismatch(fmt::format("archive {} do not match the plan hash", what)); };
  std::vector<std::string> regions;
  for (const auto& r : hashed_) {
    auto bytes = read_region(r);
    if (!bytes) return bytes.error();
    regions.push_back(std::move(*bytes));
  }
  // Views are taken once regions is complete, since adding another string could move the ones
  // already there.
  std::string_view first = regions[0];
  std::string_view rest;
  auto config = split(first, rest);
  if (!config) return bad();
  std::optional<Entry> manifest;
  std::string_view tail;
  if (regions.size() == 1) {
    manifest = split(rest, tail);
  } else {
    // The config entry must reach exactly to the first layer header; leftover bytes would
    // otherwise escape the hash. The tail check below does the same for manifest.json and the
    // trailer.
    if (!rest.empty()) return bad();
    manifest = split(regions[1], tail);
  }
  if (!manifest || !tail.empty()) return bad();
  const std::string hash = tarplan::ComputePlanHash(total_, etag_, config->header, config->content, manifest->header,
                                                    manifest->content, layers_);
  if (hash != plan_hash_) return bad();
  return Error();
}

}  // namespace calvane::multipull
