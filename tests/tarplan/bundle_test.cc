#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io.h"
#include "support/test_archive.h"
#include "tarplan/bundle.h"

namespace calvane::tarplan {
namespace {

using testing::Archive;
using testing::MakeArchive;

// Reads bundle bytes start..end, each layer range from the archive of the
// first image that holds it, and notes which image served it.
std::string ReadBundle(const std::shared_ptr<const Bundle>& b, const std::vector<Archive>& images, int64_t start,
                       int64_t end, std::vector<size_t>* served = nullptr) {
  OpenLayer open = [&](const LayerPlan& layer, int64_t skip, int64_t length) -> Result<ReadCloserPtr> {
    const BundleEntry* e = b->Layer(layer.digest);
    if (e == nullptr) return Fail("unknown layer " + layer.digest);
    const BundleSource& s = e->sources.front();
    if (served) served->push_back(s.image);
    return ReadCloserPtr(std::make_unique<StringReader>(
        images[s.image].bytes.substr(static_cast<size_t>(s.data_offset + skip), static_cast<size_t>(length))));
  };
  auto r = OpenBundleRange(b, start, end, open);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return "";
  StringWriter out;
  auto copied = Copy(out, **r, 4096);
  EXPECT_TRUE(copied) << copied.error().message();
  return out.str();
}

std::shared_ptr<const Bundle> Make(const std::vector<Archive>& images) {
  std::vector<PlanPtr> plans;
  for (const auto& a : images) plans.push_back(a.plan);
  auto b = BuildBundle(plans);
  EXPECT_TRUE(b) << b.error().message();
  return b ? std::make_shared<const Bundle>(std::move(*b)) : nullptr;
}

// One image alone is laid out exactly as its own archive.
TEST(BundleTest, OneImageIsItsOwnArchive) {
  std::vector<Archive> images{MakeArchive({1000, 512, 0, 3})};
  auto b = Make(images);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->total, images[0].plan->total);
  EXPECT_TRUE(ReadBundle(b, images, 0, b->total - 1) == images[0].bytes);
}

// A layer two images share is stored once and read from the first; the
// second image's own layer comes from its archive; any range equals the
// same slice of the whole.
TEST(BundleTest, SharedLayersOnceAndEveryRangeIsASliceOfTheWhole) {
  // Layer 0 is the same bytes in both (same size and pattern); configs differ.
  std::vector<Archive> images{MakeArchive({1000, 700}, 700), MakeArchive({1000, 2000}, 701)};
  auto b = Make(images);
  ASSERT_TRUE(b);
  std::vector<std::string> names;
  for (const auto& e : b->entries) names.push_back(e.config ? "config" : e.digest);
  const auto& l1 = images[0].plan->layers;
  const auto& l2 = images[1].plan->layers;
  ASSERT_EQ(l1[0].digest, l2[0].digest);
  EXPECT_EQ(names, (std::vector<std::string>{"config", l1[0].digest, l1[1].digest, "config", l2[1].digest}));
  EXPECT_EQ(b->Layer(l1[0].digest)->sources.size(), 2u);

  std::vector<size_t> served;
  const std::string whole = ReadBundle(b, images, 0, b->total - 1, &served);
  ASSERT_EQ(static_cast<int64_t>(whole.size()), b->total);
  EXPECT_EQ(served, (std::vector<size_t>{0, 0, 1}));
  EXPECT_EQ(whole.substr(static_cast<size_t>(b->manifest_offset + 512), b->manifest_bytes.size()), b->manifest_bytes);
  EXPECT_EQ(b->manifest_bytes, "[" + images[0].plan->manifest_bytes.substr(1, images[0].plan->manifest_bytes.size() - 2) +
                                   "," + images[1].plan->manifest_bytes.substr(1));
  for (int64_t start : {int64_t{0}, int64_t{511}, int64_t{1300}, b->entries[1].data_offset + 999, b->total - 1}) {
    for (int64_t len : {int64_t{1}, int64_t{600}, int64_t{5000}}) {
      const int64_t end = std::min(start + len, b->total) - 1;
      EXPECT_EQ(ReadBundle(b, images, start, end), whole.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1)))
          << start << "-" << end;
    }
  }
}

// The same image under two names is listed once; the bundle's identity
// changes with any image's plan.
TEST(BundleTest, TheSameImageIsListedOnceAndTheHashFollowsThePlans) {
  Archive a = MakeArchive({1000});
  auto twice = Make({a, a});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->manifest_bytes, a.plan->manifest_bytes);
  EXPECT_EQ(twice->entries.size(), 2u);

  auto other = Make({a, MakeArchive({1000}, 701)});
  ASSERT_TRUE(other);
  EXPECT_NE(twice->plan_hash, other->plan_hash);
  EXPECT_EQ(twice->etag, "\"" + twice->resolved_digest + "\"");
}

// One digest with two sizes is a source that lies about one of them: the
// bundle is refused rather than laid out from either.
TEST(BundleTest, ALayerWithTwoSizesIsRefused) {
  Archive a = MakeArchive({1000}), b = MakeArchive({1000, 300}, 701);
  ASSERT_EQ(a.plan->layers[0].digest, b.plan->layers[0].digest);
  auto lying = std::make_shared<Plan>(*b.plan);
  lying->layers[0].size += 1;
  auto r = BuildBundle({a.plan, lying});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "layer " + a.plan->layers[0].digest + " has 1000 bytes in one image and 1001 in another");
}

}  // namespace
}  // namespace calvane::tarplan
