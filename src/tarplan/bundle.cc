/*
 * Lays out one tar archive from the finished plans of several images. BuildBundle walks the images
 * in order, giving each distinct config and layer one entry at a running offset, then appends a
 * merged manifest.json and the end-of-archive blocks. A layer shared by images gains a further
 * source instead of a second entry. The manifest's digest gives the etag, and the plan hash is
 * taken last because it covers the etag and all offsets.
 */
#include "tarplan/bundle.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/core.h>

#include "base/sha256.h"

namespace calvane::tarplan {

namespace {

constexpr std::string_view kManifestEntryName = "manifest.json";

// The one object of an image's manifest.json.
Result<Json> ManifestObject(const Plan& plan) {
  auto parsed = ParseJSON(plan.manifest_bytes);
  if (!parsed) return Fail(Error::Wrap("manifest.json of " + plan.reference, parsed.error()));
  if (!parsed->is_array() || parsed->size() != 1 || !(*parsed)[0].is_object()) {
    return Fail("manifest.json of " + plan.reference + " does not list exactly one image");
  }
  return (*parsed)[0];
}

// What makes two listed images the same image: everything but the tags.
std::string IdentityOf(const Json& object) {
  Json j = object;
  j.erase("RepoTags");
  return EncodeJSON(j);
}

void MergeTags(Json& into, const Json& from) {
  const Json& tags = from["RepoTags"];
  // An image referenced by digest has null here and adds no tags.
  if (!tags.is_array()) return;
  Json& have = into["RepoTags"];
  // If the image listed first came by digest, its null becomes an array now, so that it can take
  // the tags of a later, tagged one.
  if (!have.is_array()) have = Json::array();
  for (const auto& t : tags) {
    if (std::find(have.begin(), have.end(), t) == have.end()) have.push_back(t);
  }
}

Result<std::string> BundleManifest(const std::vector<PlanPtr>& images) {
  Json list = Json::array();
  // Holds indexes, not pointers, because list may move its elements as it grows.
  std::map<std::string, size_t> listed;  // identity -> index in list
  for (const auto& plan : images) {
    auto object = ManifestObject(*plan);
    if (!object) return Fail(object.error());
    std::string id = IdentityOf(*object);
    if (auto it = listed.find(id); it != listed.end()) {
      MergeTags(list[it->second], *object);
      continue;
    }
    listed.emplace(std::move(id), list.size());
    list.push_back(std::move(*object));
  }
  return EncodeJSON(list);
}

// Each variable-length part is preceded by its length or a count, so bytes cannot shift from one
// part to the next and give the same hash. The images' own plan hashes are included, so a change
// in one image's plan changes the bundle's hash too.
std::string BundleHash(const Bundle& b) {
  Sha256 h;
  h.Update(fmt::format("bundle-v1\ntotal={}\netag={}\nimages={}\n", b.total, b.etag, b.images.size()));
  for (const auto& p : b.images) h.Update(p->plan_hash + "\n");
  h.Update(fmt::format("entries={}\n", b.entries.size()));
  for (const auto& e : b.entries) {
    h.Update(fmt::format("{}:{}:{}:{}\n", e.name, e.size, e.header_offset, e.data_offset));
    h.Update(e.header_bytes);
    if (e.config) h.Update(e.config_bytes);
  }
  h.Update(fmt::format("manifest_hdr={}\n", b.manifest_header.size()));
  h.Update(b.manifest_header);
  h.Update(fmt::format("manifest={}\n", b.manifest_bytes.size()));
  h.Update(b.manifest_bytes);
  return h.FinishDigest();
}

}  // namespace

Result<Bundle> BuildBundle(std::vector<PlanPtr> images) {
  if (images.empty()) return Fail("a bundle needs at least one image");
  Bundle b;
  b.images = std::move(images);
  std::set<std::string> configs;
  std::map<std::string, size_t> layers;  // digest -> entry index
  int64_t offset = 0;
  // Appends an entry at the current offset and moves the offset past it. TarHeader comes first, as
  // it refuses sizes out of range before they are added. A 1000-byte config at offset 0 has its
  // data at 512 and, with 24 bytes of padding, puts the next header at 1536.
  auto add = [&](BundleEntry e) -> Result<void> {
    auto header = TarHeader(e.name, e.size);
    if (!header) return Fail(header.error());
    e.header_bytes = std::move(*header);
    e.header_offset = offset;
    e.data_offset = offset + kBlockBytes;
    offset += kBlockBytes + e.size + Pad(e.size);
    b.entries.push_back(std::move(e));
    return Ok();
  };
  for (size_t i = 0; i < b.images.size(); ++i) {
    const Plan& p = *b.images[i];
    // The config name serves as the key: a config already in the archive is skipped, while the
    // image's layers are still looked at below.
    if (configs.insert(p.config_name).second) {
      BundleEntry e;
      e.name = p.config_name;
      e.digest = p.config_name;
      e.size = static_cast<int64_t>(p.config_bytes.size());
      e.config = true;
      e.config_bytes = p.config_bytes;
      if (auto r = add(std::move(e)); !r) return Fail(r.error());
    }
    for (const auto& l : p.layers) {
      if (auto it = layers.find(l.digest); it != layers.end()) {
        BundleEntry& have = b.entries[it->second];
        // The same digest with two sizes cannot be one blob, and one entry could not fit both, so
        // the bundle is refused.
        if (have.size != l.size) {
          return Fail(fmt::format("layer {} has {} bytes in one image and {} in another", l.digest, have.size, l.size));
        }
        // i indexes b.images, and the offset is the one in that image's own archive, not in the
        // bundle.
        have.sources.push_back({i, l.tar_data_offset});
        continue;
      }
      auto hex = ParseDigestHex(l.digest);
      if (!hex) return Fail(hex.error());
      BundleEntry e;
      e.name = *hex + ".tar.gz";
      e.digest = l.digest;
      e.size = l.size;
      e.sources.push_back({i, l.tar_data_offset});
      // The index is noted before add appends the entry, so it is the position the entry is about
      // to get.
      layers.emplace(l.digest, b.entries.size());
      if (auto r = add(std::move(e)); !r) return Fail(r.error());
    }
  }
  auto manifest = BundleManifest(b.images);
  if (!manifest) return Fail(manifest.error());
  b.manifest_bytes = std::move(*manifest);
  const auto manifest_len = static_cast<int64_t>(b.manifest_bytes.size());
  auto header = TarHeader(kManifestEntryName, manifest_len);
  if (!header) return Fail(header.error());
  b.manifest_header = std::move(*header);
  b.manifest_offset = offset;
  b.trailing_offset = offset + kBlockBytes + manifest_len + Pad(manifest_len);
  b.total = b.trailing_offset + kTrailerBytes;
  b.resolved_digest = Sha256Digest(b.manifest_bytes);
  b.etag = "\"" + b.resolved_digest + "\"";
  // Must follow the assignment of total, etag, entries and manifest, all of which it reads.
  b.plan_hash = BundleHash(b);
  return b;
}

const BundleEntry* Bundle::Layer(std::string_view digest) const {
  for (const auto& e : entries) {
    // Configs also carry a digest, so they are passed over to keep a config from being returned as
    // a layer.
    if (!e.config && e.digest == digest) return &e;
  }
  return nullptr;
}

}  // namespace calvane::tarplan
