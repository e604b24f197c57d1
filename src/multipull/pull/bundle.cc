#include "multipull/pull/bundle.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/io.h"
#include "base/sha256.h"
#include "base/text.h"
#include "multipull/assist/session_server.h"
#include "multipull/pull/filename.h"
#include "oci/platform.h"
#include "oci/reference.h"

namespace calvane::multipull {

namespace {

using Members = std::vector<std::vector<UpstreamPtr>>;  // per image, by ascending priority

// The bundle as one source: the images' sources of one identity. A layer
// range goes to an image that holds the layer and has a source of this
// identity; when none has, to the best source of the same kind of the first
// image that holds it, so every chunk has somewhere to come from.
class BundleUpstream final : public Upstream, public std::enable_shared_from_this<BundleUpstream> {
 public:
  BundleUpstream(std::shared_ptr<const tarplan::Bundle> bundle, std::vector<UpstreamPtr> own,
                 std::shared_ptr<const Members> all)
      : bundle_(std::move(bundle)), own_(std::move(own)), all_(std::move(all)) {
    for (const auto& u : own_) {
      if (!u) continue;
      if (!first_) first_ = u;
      priority_ = std::min(priority_, u->Priority());
    }
  }

  void Complete(const Ctx& ctx, const std::vector<http::ClientPtr>& clients) override {
    for (const auto& u : own_) {
      if (u) u->Complete(ctx, clients);
    }
  }
  std::string ID() const override { return first_->ID(); }
  std::string Name() const override { return first_->Name(); }
  int Priority() const override { return priority_; }
  UpstreamKind Kind() const override { return first_->Kind(); }
  // Assist nodes get one image's sources, never a bundle's.
  bool Shareable() const override { return false; }
  UpstreamDescriptor Descriptor() const override { return first_->Descriptor(); }

  Result<void> Probe(const Ctx& ctx, const http::ClientPtr& client, int64_t probe_size,
                     Duration stall_timeout) override {
    return first_->Probe(ctx, client, probe_size, stall_timeout);
  }

  Result<ReadCloserPtr> OpenRange(const Ctx& ctx, const http::ClientPtr& client, int64_t offset, int64_t length,
                                  Duration stall_timeout) override {
    if (length < 1) return Fail(fmt::format("invalid tar range {}-{}", offset, offset + length - 1));
    auto self = shared_from_this();
    tarplan::OpenLayer open = [self, ctx, client, stall_timeout](const tarplan::LayerPlan& layer, int64_t skip,
                                                                 int64_t n) -> Result<ReadCloserPtr> {
      const tarplan::BundleEntry* entry = self->bundle_->Layer(layer.digest);
      if (!entry) return Fail(fmt::format("no source for layer {}", layer.digest));
      auto [source, at] = self->Pick(*entry);
      if (!source) return Fail(fmt::format("no source for layer {}", layer.digest));
      return source->OpenRange(ctx, client, at + skip, n, stall_timeout);
    };
    return tarplan::OpenBundleRange(bundle_, offset, offset + length - 1, std::move(open));
  }

 private:
  // The source and the blob's offset in that image's archive.
  std::pair<UpstreamPtr, int64_t> Pick(const tarplan::BundleEntry& e) const {
    for (const auto& s : e.sources) {
      if (own_[s.image]) return {own_[s.image], s.data_offset};
    }
    for (const auto& s : e.sources) {
      for (const auto& u : (*all_)[s.image]) {
        if (u->Kind() == Kind()) return {u, s.data_offset};
      }
    }
    for (const auto& s : e.sources) {
      if (!(*all_)[s.image].empty()) return {(*all_)[s.image].front(), s.data_offset};
    }
    return {nullptr, 0};
  }

  std::shared_ptr<const tarplan::Bundle> bundle_;
  std::vector<UpstreamPtr> own_;  // per image: its source of this identity, or null
  std::shared_ptr<const Members> all_;
  UpstreamPtr first_;
  int priority_ = INT32_MAX;
};

std::string ImageLabel(const PullImage& image) { return fmt::format("{} ({})", image.image, image.platform); }

}  // namespace

Result<std::vector<PullImage>> DistinctImages(const std::vector<PullImage>& images) {
  std::vector<PullImage> out;
  std::set<std::pair<std::string, std::string>> seen;
  std::map<std::string, std::string> tag_platform;  // tag reference -> platform
  for (const auto& img : images) {
    auto ref = oci::CanonicalReference(img.image);
    if (!ref) return Fail(ref.error());
    auto platform = oci::ParsePlatform(img.platform);
    if (!platform) return Fail(Error::Wrap("image " + img.image, platform.error()));
    const std::string name = ref->Name();
    if (!seen.insert({name, platform->text}).second) continue;
    if (!ref->IsDigest()) {
      auto [it, fresh] = tag_platform.emplace(name, platform->text);
      if (!fresh) {
        return Fail(fmt::format("{} is asked for both {} and {}; one archive can tag only one of them", img.image,
                                it->second, platform->text));
      }
    }
    PullImage kept = img;
    kept.platform = platform->text;
    out.push_back(std::move(kept));
  }
  return out;
}

namespace {

// Exactly length archive bytes from offset through one source.
Result<std::string> ReadArchive(const Ctx& ctx, Upstream& source, const http::ClientPtr& client, int64_t offset,
                                int64_t length, Duration stall_timeout) {
  auto body = source.OpenRange(ctx, client, offset, length, stall_timeout);
  if (!body) return Fail(body.error());
  std::string out(static_cast<size_t>(length), '\0');
  auto read = ReadFull(**body, std::span<char>(out.data(), out.size()));
  (void)(*body)->Close();
  if (!read) return Fail(read.error());
  return out;
}

// One entry's header block at offset and the bytes it announces; name gets
// the entry's name.
Result<std::pair<std::string, std::string>> ReadEntry(const Ctx& ctx, Upstream& source,
                                                      const http::ClientPtr& client, int64_t offset,
                                                      Duration stall_timeout, std::string* name) {
  auto header = ReadArchive(ctx, source, client, offset, tarplan::kBlockBytes, stall_timeout);
  if (!header) return Fail(header.error());
  auto fields = tarplan::HeaderFields(*header);
  if (!fields) return Fail(fmt::format("no tar header at offset {}", offset));
  if (fields->second > kBundleMetadataMaxBytes) {
    return Fail(fmt::format("entry {} of {} bytes is larger than the {} read for a bundle", Quote(fields->first),
                            fields->second, kBundleMetadataMaxBytes));
  }
  if (name) *name = fields->first;
  if (fields->second == 0) return std::pair{std::move(*header), std::string()};
  auto bytes = ReadArchive(ctx, source, client, offset + tarplan::kBlockBytes, fields->second, stall_timeout);
  if (!bytes) return Fail(bytes.error());
  return std::pair{std::move(*header), std::move(*bytes)};
}

Result<tarplan::PlanPtr> RebuildTarPlan(const Ctx& ctx, const ArchiveSummary& summary, Upstream& source,
                                        const http::ClientPtr& client, Duration stall_timeout) {
  auto p = std::make_shared<tarplan::Plan>();
  p->reference = summary.reference;
  p->platform = summary.platform;
  p->resolved_digest = summary.resolved_digest;
  p->etag = summary.etag;
  p->total = summary.total;
  p->plan_hash = summary.plan_hash;
  auto config = ReadEntry(ctx, source, client, 0, stall_timeout, &p->config_name);
  if (!config) return Fail(Error::Wrap("config entry", config.error()));
  p->config_header = std::move(config->first);
  p->config_bytes = std::move(config->second);
  // The bundle names the entry and lists the image by it.
  if (p->config_name != Sha256Digest(p->config_bytes)) {
    return Fail(fmt::format("config entry {} is not named by its digest", Quote(p->config_name)));
  }
  const auto config_len = static_cast<int64_t>(p->config_bytes.size());
  p->manifest_offset = tarplan::kBlockBytes + config_len + tarplan::Pad(config_len);
  for (const auto& l : summary.layers) {
    tarplan::LayerPlan lp;
    lp.digest = l.digest;
    lp.size = l.size;
    lp.tar_data_offset = l.tar_data_offset;
    p->layers.push_back(std::move(lp));
    p->manifest_offset = l.tar_data_offset + l.size + tarplan::Pad(l.size);
  }
  auto manifest = ReadEntry(ctx, source, client, p->manifest_offset, stall_timeout, nullptr);
  if (!manifest) return Fail(Error::Wrap("manifest.json entry", manifest.error()));
  p->manifest_header = std::move(manifest->first);
  p->manifest_bytes = std::move(manifest->second);
  const auto manifest_len = static_cast<int64_t>(p->manifest_bytes.size());
  p->trailing_offset = p->manifest_offset + tarplan::kBlockBytes + manifest_len + tarplan::Pad(manifest_len);
  // The plan hash covers every byte read here; what it does not cover (the
  // trailer's place) must agree with the total.
  if (p->trailing_offset + tarplan::kTrailerBytes != p->total) {
    return Fail(fmt::format("entries end at {}, the archive at {}", p->trailing_offset + tarplan::kTrailerBytes,
                            p->total));
  }
  if (auto r = p->RestoreHeaders(); !r) return Fail(Error::Wrap("entries that do not match the plan", r.error()));
  return tarplan::PlanPtr(std::move(p));
}

}  // namespace

Result<tarplan::PlanPtr> TarPlanOf(const Ctx& ctx, const Selection& selection,
                                   const std::function<http::ClientPtr(const Upstream&)>& client_for,
                                   Duration stall_timeout) {
  for (const auto& u : selection.upstreams) {
    if (auto tp = u->TarPlan()) return tp;
  }
  std::vector<Error> failures;
  for (const auto& u : selection.upstreams) {
    auto [rctx, cancel] = WithTimeout(ctx, kBundleMetadataTimeout);
    CancelGuard guard(cancel);
    auto tp = RebuildTarPlan(rctx, selection.plan, *u, client_for(*u), stall_timeout);
    if (tp) return tp;
    if (ctx->Done()) return Fail(ctx->Err());
    failures.push_back(Error::Wrap(u->Name(), tp.error()));
  }
  if (failures.empty()) return Fail("no source");
  return Fail(Error::Wrap("read the config and manifest.json", Error::Join(failures)));
}

std::string DefaultBundleFilename(const std::vector<PullImage>& images) {
  std::string names;
  for (const auto& img : images) names += DefaultFilename(img.image, img.platform) + "\n";
  return "bundle-" + Sha256Digest(names).substr(7, 12) + ".tar";
}

std::vector<int64_t> ImageChunkShifts(const tarplan::Bundle& bundle, const tarplan::Plan& image, int64_t chunk_size) {
  constexpr int64_t kOutside = kChunkOutsideImage;
  // Each bundle entry's span and where the same entry starts in the image.
  struct Span {
    int64_t start, end, shift;  // [start, end) in the bundle
  };
  std::vector<Span> spans;
  for (const auto& e : bundle.entries) {
    const int64_t end = e.data_offset + e.size + (tarplan::kBlockBytes - e.size % tarplan::kBlockBytes) % tarplan::kBlockBytes;
    int64_t shift = kOutside;
    if (e.config) {
      if (e.name == image.config_name && e.config_bytes == image.config_bytes) shift = -e.header_offset;
    } else {
      for (const auto& l : image.layers) {
        if (l.digest == e.digest && l.size == e.size) {
          shift = l.tar_header_offset - e.header_offset;
          break;
        }
      }
    }
    spans.push_back({e.header_offset, end, shift});
  }
  const int64_t chunks = bundle.total == 0 ? 0 : (bundle.total - 1) / chunk_size + 1;
  std::vector<int64_t> out(static_cast<size_t>(chunks), kOutside);
  size_t first = 0;  // the first span that may reach the current chunk
  for (int64_t c = 0; c < chunks; ++c) {
    const int64_t start = c * chunk_size, end = std::min(bundle.total, start + chunk_size);
    if (end > bundle.manifest_offset) break;  // the bundle's own manifest.json and trailer
    while (first < spans.size() && spans[first].end <= start) ++first;
    int64_t shift = kOutside;
    bool one_range = first < spans.size();
    for (size_t i = first; i < spans.size() && spans[i].start < end; ++i) {
      if (spans[i].shift == kOutside || (i > first && spans[i].shift != shift)) {
        one_range = false;
        break;
      }
      shift = spans[i].shift;
    }
    if (one_range && shift != kOutside) out[static_cast<size_t>(c)] = shift;
  }
  return out;
}

Result<BundleSelection> ComposeBundle(const std::vector<PullImage>& images, std::vector<Selection> selections,
                                      std::vector<tarplan::PlanPtr> plans) {
  if (images.size() != selections.size() || images.size() != plans.size()) {
    return Fail("bundle: one selection and one plan per image are needed");
  }
  BundleSelection out;
  auto members = std::make_shared<Members>();
  for (size_t i = 0; i < images.size(); ++i) {
    members->push_back(selections[i].upstreams);
    out.image_upstreams.push_back(selections[i].upstreams);
    for (auto& g : selections[i].left_out) {
      out.left_out.push_back({g.name, Error::Wrap("for " + ImageLabel(images[i]), g.cause)});
    }
  }
  auto built = tarplan::BuildBundle(plans);
  if (!built) return Fail(built.error());
  out.bundle = std::make_shared<const tarplan::Bundle>(std::move(*built));

  // Source identities in the order the images list them.
  std::vector<std::string> ids;
  std::map<std::string, std::vector<UpstreamPtr>> own;
  for (size_t i = 0; i < members->size(); ++i) {
    for (const auto& u : (*members)[i]) {
      auto [it, fresh] = own.try_emplace(u->ID(), std::vector<UpstreamPtr>(members->size()));
      if (fresh) ids.push_back(u->ID());
      if (!it->second[i]) it->second[i] = u;
    }
  }
  for (const auto& id : ids) {
    out.upstreams.push_back(std::make_shared<BundleUpstream>(out.bundle, std::move(own[id]), members));
  }
  std::stable_sort(out.upstreams.begin(), out.upstreams.end(),
                   [](const UpstreamPtr& a, const UpstreamPtr& b) { return a->Priority() < b->Priority(); });

  const tarplan::Bundle& b = *out.bundle;
  std::vector<std::string> names, platforms;
  for (const auto& img : images) {
    names.push_back(img.image);
    if (std::find(platforms.begin(), platforms.end(), img.platform) == platforms.end()) {
      platforms.push_back(img.platform);
    }
  }
  ArchiveSummary& p = out.plan;
  p.image = Join(names, " ");
  p.platform = Join(platforms, ", ");
  p.reference = fmt::format("{} images", images.size());
  p.resolved_digest = b.resolved_digest;
  p.etag = b.etag;
  p.total = b.total;
  p.plan_hash = b.plan_hash;
  for (const auto& e : b.entries) {
    if (!e.config) p.layers.push_back({e.digest, e.size, e.data_offset});
  }
  return out;
}

}  // namespace calvane::multipull
