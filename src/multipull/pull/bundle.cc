#include "multipull/pull/bundle.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/sha256.h"
#include "base/text.h"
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

std::string DefaultBundleFilename(const std::vector<PullImage>& images) {
  std::string names;
  for (const auto& img : images) names += DefaultFilename(img.image, img.platform) + "\n";
  return "bundle-" + Sha256Digest(names).substr(7, 12) + ".tar";
}

Result<BundleSelection> ComposeBundle(const std::vector<PullImage>& images, std::vector<Selection> selections) {
  if (images.size() != selections.size()) return Fail("bundle: one selection per image is needed");
  BundleSelection out;
  std::vector<tarplan::PlanPtr> plans;
  auto members = std::make_shared<Members>();
  for (size_t i = 0; i < images.size(); ++i) {
    tarplan::PlanPtr plan;
    for (const auto& u : selections[i].upstreams) {
      if ((plan = u->TarPlan())) break;
    }
    if (!plan) {
      return Fail(fmt::format("image {}: only gateways serve it, and an archive of several images is built from "
                              "each image's registry or mirror; pull it on its own",
                              ImageLabel(images[i])));
    }
    plans.push_back(plan);
    members->push_back(selections[i].upstreams);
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
  Plan& p = out.plan;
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
