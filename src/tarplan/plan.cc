/*
 * Computes the exact byte layout of an image's tar archive without fetching the layer blobs. Build
 * asks the image for its manifest, config and layer descriptions, writes manifest.json, and places
 * config, distinct layers and manifest one after the other, each as a header block, data and
 * padding. The total is counted twice, from the declared sizes and from the walk, and both must
 * agree. A plan can travel as JSON without its layer headers; after PlanFromJSON, RestoreHeaders
 * has to rebuild them and confirm the plan hash.
 */
#include "tarplan/plan.h"

#include <cstring>
#include <map>
#include <set>

#include <fmt/core.h>

#include "base/json_field.h"
#include "base/sha256.h"
#include "base/text.h"

namespace calvane::tarplan {

namespace {

constexpr std::string_view kManifestEntryName = "manifest.json";
constexpr std::string_view kLayerEntrySuffix = ".tar.gz";
constexpr std::string_view kHexDigits = "0123456789abcdef";

// Length of one PAX record "<len> key=value\n", where len counts itself.
int64_t PaxRecordBytes(std::string_view key, int64_t value_bytes) {
  // The 3 stands for the space, the equals sign and the newline. The length's own digits can push
  // it over a power of ten: a 91-byte path gives 98, and two digits make 100, which needs three,
  // so the result is 101.
  int64_t size = static_cast<int64_t>(key.size()) + value_bytes + 3;
  int64_t n = size + static_cast<int64_t>(std::to_string(size).size());
  if (std::to_string(n).size() > std::to_string(size).size()) n = size + static_cast<int64_t>(std::to_string(n).size());
  return n;
}

bool IsASCII(std::string_view s) {
  for (char c : s) {
    // NUL is refused as well, because it would end the name early in the header field.
    if (static_cast<unsigned char>(c) >= 0x80 || c == 0) return false;
  }
  return true;
}

// Writes v as width-1 octal digits with leading zeros and a NUL.
void FormatOctal(char* field, size_t width, int64_t v) {
  // v must be non-negative and fit in width - 1 digits, as only that many are copied. With width
  // 12, 1000 becomes "00000001750" and a NUL.
  std::string digits = fmt::format("{:0{}o}", v, width - 1);
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

// Hex part of a digest the registry client has already validated.
std::string_view HexPart(std::string_view digest) {
  auto colon = digest.find(':');
  // Text without a colon is returned whole.
  return colon == std::string_view::npos ? digest : digest.substr(colon + 1);
}

std::string LayerEntryName(std::string_view digest) {
  return std::string(HexPart(digest)) + std::string(kLayerEntrySuffix);
}

Json PlatformJSON(const oci::DescriptorPlatform& p) {
  Json j = Json::object();
  // Architecture and os are written even when empty; the fields below appear only when set.
  j["architecture"] = p.architecture;
  j["os"] = p.os;
  if (!p.os_version.empty()) j["os.version"] = p.os_version;
  if (!p.os_features.empty()) j["os.features"] = p.os_features;
  if (!p.variant.empty()) j["variant"] = p.variant;
  if (!p.features.empty()) j["features"] = p.features;
  return j;
}

// The standard descriptor JSON form, optional fields only when set.
Json DescriptorJSON(const oci::Descriptor& d) {
  Json j = Json::object();
  j["mediaType"] = d.media_type;
  j["size"] = d.size;
  j["digest"] = d.digest;
  if (d.data && !d.data->empty()) j["data"] = Base64Encode(*d.data);
  if (!d.urls.empty()) j["urls"] = d.urls;
  if (!d.annotations.empty()) {
    Json a = Json::object();
    for (const auto& [k, v] : d.annotations)
      a[k] = v;  // std::map: keys sorted, so the bytes never depend on input order
    j["annotations"] = a;
  }
  if (d.platform) j["platform"] = PlatformJSON(*d.platform);
  if (!d.artifact_type.empty()) j["artifactType"] = d.artifact_type;
  return j;
}

bool IsForeignMediaType(std::string_view mt) {
  // The match is exact. Layers of these types get a LayerSources entry in manifest.json, which
  // carries their descriptor.
  return mt == "application/vnd.oci.image.layer.nondistributable.v1.tar" ||
         mt == "application/vnd.oci.image.layer.nondistributable.v1.tar+gzip" ||
         mt == "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip";
}

Result<std::string> ManifestJSON(const oci::ReferenceInfo& reference, const std::string& config_name,
                                 const oci::Manifest& manifest, const std::vector<oci::LayerPtr>& layers) {
  Json layer_names = Json::array();
  std::map<std::string, Json> sources;
  for (const auto& layer : layers) {
    auto digest = layer->Digest();
    if (!digest) return Fail(digest.error());
    // Repeated layers are listed each time, in the image's order, although the archive stores such
    // a blob once; both names lead to the same entry.
    layer_names.push_back(LayerEntryName(*digest));
    auto mt = layer->MediaType();
    if (!mt) return Fail(mt.error());
    // The DiffID is asked for only past this point, so ordinary layers do not need one here.
    if (!IsForeignMediaType(*mt)) continue;
    auto diff_id = layer->DiffID();
    if (!diff_id) return Fail(diff_id.error());
    const oci::Descriptor* desc = nullptr;
    for (const auto& d : manifest.layers) {
      if (d.digest == *digest) {
        desc = &d;
        break;
      }
    }
    if (!desc) return Fail(fmt::format("layer {} not found in manifest", *digest));
    // Keyed by DiffID, while the descriptor was found by the digest of the blob.
    sources[*diff_id] = DescriptorJSON(*desc);
  }

  Json entry = Json::object();
  entry["Config"] = config_name;
  // A digest reference has no tag to give, so the field is null instead of an array.
  entry["RepoTags"] = reference.is_digest ? Json(nullptr) : Json::array({reference.full_name});
  entry["Layers"] = layer_names;
  if (!sources.empty()) {
    Json s = Json::object();
    for (auto& [k, v] : sources) s[k] = std::move(v);
    entry["LayerSources"] = s;
  }
  return EncodeJSON(Json::array({entry}));
}

// Sum of entry sizes with the overflow check a hostile manifest needs.
Result<void> AddEntry(int64_t& total, int64_t size) {
  int64_t entry = 0;
  // Each addition is checked before the next uses its result. A size of 1000 adds 512 + 1000 + 24
  // = 1536. After an overflow total may hold a wrapped value, so callers must give up on a
  // failure, as Build does.
  if (size < 0 || __builtin_add_overflow(kBlockBytes, size, &entry) ||
      __builtin_add_overflow(entry, Pad(size), &entry) || __builtin_add_overflow(total, entry, &total)) {
    return Fail(fmt::format("declared entry size {} overflows the tar plan size", size));
  }
  return Ok();
}

}  // namespace

// Builds one 512-byte ustar header. Owner, group and time are fixed at zero, so the same name and
// size give the same bytes every time; RestoreHeaders depends on this to reproduce headers that
// were not stored.
Result<std::string> TarHeader(std::string_view name, int64_t size) {
  // A name or size that does not fit the single ustar block would need a PAX
  // extended header (its own header block plus record blocks).
  int64_t records = 0;
  // A name of exactly the greatest length is accepted; it fills its field and has no NUL after it.
  if (name.size() > kMaxEntryNameBytes || !IsASCII(name)) {
    records += PaxRecordBytes("path", static_cast<int64_t>(name.size()));
  }
  if (size < 0 || size > kMaxEntryBytes) {
    records += PaxRecordBytes("size", static_cast<int64_t>(std::to_string(size).size()));
  }
  if (records > 0) {
    // Used for the message only: 111 bytes of records would need 512 + 111 + 401 + 512 = 1536
    // bytes. Such entries are refused because the offsets in a plan count on one header block
    // each.
    int64_t needed = kBlockBytes + records + Pad(records) + kBlockBytes;
    return Fail(fmt::format("tar header size {}, want {}", needed, kBlockBytes));
  }

  std::string h(kBlockBytes, '\0');
  char* b = h.data();
  std::memcpy(b, name.data(), name.size());
  FormatOctal(b + 100, 8, 0644);
  FormatOctal(b + 108, 8, 0);
  FormatOctal(b + 116, 8, 0);
  FormatOctal(b + 124, 12, size);
  FormatOctal(b + 136, 12, 0);
  // Type '0' marks a regular file.
  b[156] = '0';
  // Six bytes, including the NUL that belongs to the ustar magic; the version "00" follows without
  // one.
  std::memcpy(b + 257, "ustar\0", 6);
  std::memcpy(b + 263, "00", 2);
  FormatOctal(b + 329, 8, 0);
  FormatOctal(b + 337, 8, 0);

  // The checksum is defined with its own field read as eight spaces, so they have to be in place
  // before summing, and the other fields must already be final.
  std::memset(b + 148, ' ', 8);
  int64_t sum = 0;
  // Summed as unsigned bytes; a plain char may be signed and would make a byte of 0x80 or more
  // count as negative.
  for (char c : h) sum += static_cast<unsigned char>(c);
  // The field's usual form is six octal digits, a NUL and a space, hence width 7 and a separate
  // last byte.
  FormatOctal(b + 148, 7, sum);
  b[155] = ' ';
  return h;
}

// The reverse of TarHeader for the name and the size. A block of another length, or a size field
// with anything but octal digits, gives no value.
std::optional<std::pair<std::string, int64_t>> HeaderFields(std::string_view block) {
  constexpr size_t kSizeFieldOffset = 124;
  constexpr size_t kSizeFieldDigits = 11;
  if (block.size() != static_cast<size_t>(kBlockBytes)) return std::nullopt;
  std::string_view name = block.substr(0, kMaxEntryNameBytes);
  // A name that fills the field has no NUL; find then returns npos and the whole field is kept.
  name = name.substr(0, name.find('\0'));
  int64_t size = 0;
  for (size_t i = 0; i < kSizeFieldDigits; ++i) {
    char c = block[kSizeFieldOffset + i];
    if (c < '0' || c > '7') return std::nullopt;
    // Eleven octal digits reach at most 8589934591, far below the limit of int64_t. "00000001750"
    // gives 1000.
    size = size * 8 + (c - '0');
  }
  return std::pair{std::string(name), size};
}

// The text fed in here is a format: RestoreHeaders compares the result with a hash that came with
// the plan, so a change in the order, labels or separators makes plans hashed before it fail.
// Lengths precede the raw bytes so that neighbouring parts cannot run into each other.
std::string ComputePlanHash(int64_t total, std::string_view etag, std::string_view config_header,
                            std::string_view config_bytes, std::string_view manifest_header,
                            std::string_view manifest_bytes, const std::vector<LayerPlan>& layers) {
  Sha256 h;
  h.Update(fmt::format("v1\ntotal={}\netag={}\n", total, etag));
  h.Update(fmt::format("cfg_hdr={}\n", config_header.size()));
  h.Update(config_header);
  h.Update(fmt::format("cfg={}\n", config_bytes.size()));
  h.Update(config_bytes);
  h.Update(fmt::format("layers={}\n", layers.size()));
  for (const auto& l : layers) {
    h.Update(fmt::format("{}:{}:{}:{}\n", l.digest, l.size, l.tar_header_offset, l.tar_data_offset));
    h.Update(l.header_bytes);
  }
  h.Update(fmt::format("manifest_hdr={}\n", manifest_header.size()));
  h.Update(manifest_header);
  h.Update(fmt::format("manifest={}\n", manifest_bytes.size()));
  h.Update(manifest_bytes);
  return h.FinishDigest();
}

// Stricter than HexPart: returns the hex only for "sha256:" followed by 64 lowercase digits.
Result<std::string> ParseDigestHex(std::string_view digest) {
  auto parts = Split(digest, ":");
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
    return Fail(fmt::format("cannot parse hash: {}", Quote(digest)));
  }
  const std::string& hex = parts[1];
  // Characters are checked before the algorithm and the length, so "md5:xyz" is reported for its
  // "x" and not as an unsupported hash.
  auto bad = hex.find_first_not_of(kHexDigits);
  if (bad != std::string::npos) {
    // Printed as the byte's own code point, as a %c of a byte does.
    auto c = static_cast<unsigned char>(hex[bad]);
    // A byte of 0x80 or more is written as two UTF-8 bytes, which keeps the message valid text:
    // 0xE9 becomes C3 A9.
    std::string ch = c < 0x80 ? std::string(1, static_cast<char>(c))
                              : std::string{static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    return Fail(fmt::format("found non-hex character in hash: {}", ch));
  }
  if (parts[0] != "sha256") return Fail(fmt::format("unsupported hash: {}", Quote(parts[0])));
  if (hex.size() != 64) return Fail(fmt::format("wrong number of hex digits for {}: {}", parts[0], hex));
  return hex;
}

Result<Plan> Build(const oci::ReferenceInfo& reference, std::string_view platform, const oci::Image& image) {
  Plan p;
  auto digest = image.ManifestDigest();
  if (!digest) return Fail(digest.error());
  p.resolved_digest = *digest;
  p.etag = "\"" + p.resolved_digest + "\"";

  auto manifest = image.ParsedManifest();
  if (!manifest) return Fail(manifest.error());
  auto layers = image.Layers();
  if (!layers) return Fail(layers.error());
  auto config_name = image.ConfigName();
  if (!config_name) return Fail(config_name.error());
  p.config_name = *config_name;

  // Made this early because the length of manifest.json is part of the size counted next.
  auto manifest_json = ManifestJSON(reference, p.config_name, *manifest, *layers);
  if (!manifest_json) return Fail(manifest_json.error());
  p.manifest_bytes = std::move(*manifest_json);
  const auto manifest_len = static_cast<int64_t>(p.manifest_bytes.size());

  // The size the manifest's declarations promise, counted independently of
  // the walk below so that a disagreeing image is caught.
  int64_t expected = 0;
  if (auto r = AddEntry(expected, manifest->config.size); !r) return Fail(r.error());
  // Uses the same key as the walk below, the hex part alone, so that both skip the same repeated
  // layers.
  std::set<std::string, std::less<>> declared_seen;
  for (const auto& d : manifest->layers) {
    if (!declared_seen.insert(std::string(HexPart(d.digest))).second) continue;
    if (auto r = AddEntry(expected, d.size); !r) return Fail(r.error());
  }
  if (auto r = AddEntry(expected, manifest_len); !r) return Fail(r.error());
  // The trailer is added once, after the last entry, and gets its own overflow check.
  if (__builtin_add_overflow(expected, kTrailerBytes, &expected)) {
    return Fail("declared tar plan size overflows");
  }

  auto config = image.RawConfig();
  if (!config) return Fail(config.error());
  p.config_bytes = std::move(*config);
  // The real length of the config, where the count above used the declared one; a difference that
  // changes the padded size shows up in the comparison at the end.
  const auto config_len = static_cast<int64_t>(p.config_bytes.size());
  auto config_header = TarHeader(p.config_name, config_len);
  if (!config_header) return Fail(config_header.error());
  p.config_header = std::move(*config_header);

  // The config entry starts at offset 0, so this is where the first layer's header goes.
  int64_t offset = kBlockBytes + config_len + Pad(config_len);
  std::set<std::string, std::less<>> seen;
  for (const auto& layer : *layers) {
    auto layer_digest = layer->Digest();
    if (!layer_digest) return Fail(layer_digest.error());
    // A repeated layer adds no entry; manifest.json still names it at each of its places.
    if (!seen.insert(std::string(HexPart(*layer_digest))).second) continue;
    auto size = layer->Size();
    if (!size) return Fail(size.error());
    LayerPlan lp;
    lp.digest = *layer_digest;
    lp.size = *size;
    lp.entry_name = LayerEntryName(lp.digest);
    auto header = TarHeader(lp.entry_name, lp.size);
    if (!header) return Fail(header.error());
    lp.header_bytes = std::move(*header);
    lp.tar_header_offset = offset;
    lp.tar_data_offset = offset + kBlockBytes;
    // Kept for the layer's bytes, which are not read here. The JSON form does not carry it.
    lp.layer = layer;
    // Sizes are bounded by TarHeader, so the running offset cannot overflow.
    offset += kBlockBytes + lp.size + Pad(lp.size);
    p.layers.push_back(std::move(lp));
  }

  auto manifest_header = TarHeader(kManifestEntryName, manifest_len);
  if (!manifest_header) return Fail(manifest_header.error());
  p.manifest_header = std::move(*manifest_header);
  p.manifest_offset = offset;
  p.trailing_offset = p.manifest_offset + kBlockBytes + manifest_len + Pad(manifest_len);

  // Example: a config of 1000 bytes, one layer of 600 and a manifest of 300. The layer's header is
  // at 1536 and its data at 2048, the manifest's header is at 3072, the trailer at 4096, and the
  // total is 5120.
  if (p.trailing_offset + kTrailerBytes != expected) {
    return Fail(fmt::format("computed tar plan size {} does not match calculated size {}",
                            p.trailing_offset + kTrailerBytes, expected));
  }
  p.total = expected;
  // Reads total, etag, headers and layers, so it has to come after they are set.
  p.plan_hash =
      ComputePlanHash(p.total, p.etag, p.config_header, p.config_bytes, p.manifest_header, p.manifest_bytes, p.layers);
  p.reference = reference.full_name;
  p.platform = std::string(platform);
  return p;
}

// Completes a plan read from JSON, where a layer has only its digest, size and data offset. Name,
// header and header offset follow from these, and the hash then shows whether the result equals
// the plan that was sent. On a failure some layers may already be changed, so the plan should be
// dropped.
Result<void> Plan::RestoreHeaders() {
  for (auto& l : layers) {
    // The digest came from JSON and may be any text, so it gets the full check here instead of
    // HexPart.
    auto hex = ParseDigestHex(l.digest);
    if (!hex) return Fail(hex.error());
    l.entry_name = *hex + std::string(kLayerEntrySuffix);
    auto header = TarHeader(l.entry_name, l.size);
    if (!header) return Fail(header.error());
    l.header_bytes = std::move(*header);
    // The header takes the one block just before the data.
    l.tar_header_offset = l.tar_data_offset - kBlockBytes;
  }
  auto hash = ComputePlanHash(total, etag, config_header, config_bytes, manifest_header, manifest_bytes, layers);
  if (hash != plan_hash) return Fail("assist tar plan hash mismatch");
  return Ok();
}

// ---- JSON form ----

Json PlanToJSON(const Plan& p) {
  Json j = Json::object();
  j["reference"] = p.reference;
  j["platform"] = p.platform;
  j["resolved_digest"] = p.resolved_digest;
  j["etag"] = p.etag;
  j["total"] = p.total;
  j["plan_hash"] = p.plan_hash;
  j["config_name"] = p.config_name;
  // Headers contain NULs and configs may hold any bytes, so these fields travel as base64.
  j["config_header"] = Base64Encode(p.config_header);
  j["config_bytes"] = Base64Encode(p.config_bytes);
  j["manifest_header"] = Base64Encode(p.manifest_header);
  j["manifest_bytes"] = Base64Encode(p.manifest_bytes);
  j["manifest_offset"] = p.manifest_offset;
  j["trailing_offset"] = p.trailing_offset;
  Json layers = Json::array();
  for (const auto& l : p.layers) {
    Json lj = Json::object();
    // Three fields are enough for a layer, since RestoreHeaders derives the others. The numbers
    // must arrive unchanged, as they go into the plan hash.
    lj["digest"] = l.digest;
    lj["size"] = l.size;
    lj["tar_data_offset"] = l.tar_data_offset;
    layers.push_back(std::move(lj));
  }
  j["layers"] = std::move(layers);
  return j;
}

std::string MarshalPlan(const Plan& plan) { return EncodeJSON(PlanToJSON(plan)); }

namespace {

// A base64 field; missing or null keeps out empty.
Result<void> ReadBytes(const JsonFields& f, const char* key, std::string& out) {
  std::string text;
  if (auto r = f.Optional(key, text); !r) return r;
  auto decoded = Base64Decode(text);
  if (!decoded) return Fail(Error::Wrap(fmt::format("field {}", f.PathOf(key)), decoded.error()));
  out = std::move(*decoded);
  return Ok();
}

// Only the form is checked: a field of the wrong type fails, an absent one leaves the default.
// Whether the values fit together shows in RestoreHeaders.
Result<void> ReadPlan(const Json& j, Plan& p) {
  JsonFields f(j, "");
  for (auto [key, field] : {std::pair{"reference", &p.reference}, std::pair{"platform", &p.platform},
                            std::pair{"resolved_digest", &p.resolved_digest}, std::pair{"etag", &p.etag},
                            std::pair{"plan_hash", &p.plan_hash}, std::pair{"config_name", &p.config_name}}) {
    if (auto r = f.Optional(key, *field); !r) return r;
  }
  for (auto [key, field] : {std::pair{"total", &p.total}, std::pair{"manifest_offset", &p.manifest_offset},
                            std::pair{"trailing_offset", &p.trailing_offset}}) {
    if (auto r = f.Optional(key, *field); !r) return r;
  }
  for (auto [key, field] :
       {std::pair{"config_header", &p.config_header}, std::pair{"config_bytes", &p.config_bytes},
        std::pair{"manifest_header", &p.manifest_header}, std::pair{"manifest_bytes", &p.manifest_bytes}}) {
    // Base64 is decoded here, so the plan holds raw bytes again, as Build made them.
    if (auto r = ReadBytes(f, key, *field); !r) return r;
  }
  auto layers = f.Array("layers");
  if (!layers) return Fail(layers.error());
  // No layers field is accepted and gives a plan without layers.
  if (!*layers) return Ok();
  size_t index = 0;
  for (const auto& lj : **layers) {
    // The index goes into the path, so an error names the layer it came from.
    auto lf = JsonFields::Of(lj, f.ElementPath("layers", index++));
    if (!lf) return Fail(lf.error());
    LayerPlan l;
    if (auto r = lf->Optional("digest", l.digest); !r) return r;
    if (auto r = lf->Optional("size", l.size); !r) return r;
    if (auto r = lf->Optional("tar_data_offset", l.tar_data_offset); !r) return r;
    p.layers.push_back(std::move(l));
  }
  return Ok();
}

}  // namespace

// The result has no layer headers yet, and its layers have no handle to fetch bytes with.
Result<Plan> PlanFromJSON(const Json& j) {
  if (!j.is_object()) return Fail("tar plan: want a JSON object");
  Plan p;
  if (auto r = ReadPlan(j, p); !r) return Fail(Error::Wrap("tar plan", r.error()));
  return p;
}

Result<Plan> UnmarshalPlan(std::string_view text) {
  auto j = ParseJSON(text);
  // A syntax error is returned as it is; errors about fields get the "tar plan" prefix from
  // PlanFromJSON.
  if (!j) return Fail(j.error());
  return PlanFromJSON(*j);
}

}  // namespace calvane::tarplan
