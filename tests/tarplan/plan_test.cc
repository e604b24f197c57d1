/*
 * Pins the tar plan byte for byte: single header blocks, the layout and manifest that Build makes
 * from a MemoryImage, and the JSON form that is saved and read back. Most build tests go through
 * MustBuild and compare offsets or manifest text with values worked out by hand. The restore tests
 * take a built plan through MarshalPlan and UnmarshalPlan, then call RestoreHeaders, which brings
 * back the header bytes and refuses a plan whose contents no longer fit its hash. Error texts are
 * compared in full, so rewording one breaks a test.
 */
#include "tarplan/plan.h"

#include <gtest/gtest.h>

#include <string>

#include "base/sha256.h"
#include "support/process.h"
#include "tarplan/memory_image.h"

namespace calvane::tarplan {
namespace {

using testing::MemoryImage;
using testing::MemoryLayer;

// The build must define CALVANE_TARPLAN_TESTDATA as a string literal naming the folder.
std::string FixturePath(const std::string& name) { return std::string(CALVANE_TARPLAN_TESTDATA) + "/" + name; }

// The image that testdata/make_fixture.py derives plan.json from.
MemoryImage FixtureImage() {
  // The blobs cover three padding cases: 13 bytes need 499 of padding, 512 need none, and the
  // empty one has no data at all. l1 is named twice to exercise the duplicate rule.
  MemoryImage img;
  img.manifest_digest = Sha256Digest("fixture manifest");
  img.config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers"}})";
  auto l1 = MemoryLayer::FromData("layer one <&>");
  auto l2 = MemoryLayer::FromData(std::string(512, 'x'));
  auto l3 = MemoryLayer::FromData("");
  img.layers = {l1, l2, l1, l3};
  return img;
}

// The false marks a tag reference, which puts the name into RepoTags; a digest reference passes
// true.
const oci::ReferenceInfo kFixtureRef{"registry.example/owner/app:1.2", false};

Plan MustBuild(const MemoryImage& img, const oci::ReferenceInfo& ref = kFixtureRef) {
  auto p = Build(ref, "linux/amd64", img);
  // ASSERT_TRUE needs a void function, so a failure is recorded here and an empty Plan is
  // returned.
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : Plan{};
}

TEST(TarHeaderTest, FieldsAreExactUstar) {
  auto h = TarHeader("manifest.json", 1234);
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_EQ(h->size(), 512u);
  auto field = [&](size_t off, size_t len) { return h->substr(off, len); };
  using namespace std::string_literals;
  // The s suffix keeps the NULs that a plain C string would end at. The 13 characters of the name
  // and 87 NULs fill the 100-byte field.
  EXPECT_EQ(field(0, 100), "manifest.json"s + std::string(87, '\0'));
  EXPECT_EQ(field(100, 8), "0000644\0"s);
  EXPECT_EQ(field(108, 8), "0000000\0"s);
  EXPECT_EQ(field(116, 8), "0000000\0"s);
  EXPECT_EQ(field(124, 12), "00000002322\0"s);  // 1234 in octal
  EXPECT_EQ(field(136, 12), "00000000000\0"s);
  // The sum of all 512 bytes with this field counted as eight blanks: 5061, or 11705 in octal.
  EXPECT_EQ(field(148, 8), "011705\0 "s);
  EXPECT_EQ(field(156, 1), "0");
  EXPECT_EQ(field(157, 100), std::string(100, '\0'));
  EXPECT_EQ(field(257, 6), "ustar\0"s);
  EXPECT_EQ(field(263, 2), "00");
  EXPECT_EQ(field(265, 64), std::string(64, '\0'));
  EXPECT_EQ(field(329, 8), "0000000\0"s);
  EXPECT_EQ(field(337, 8), "0000000\0"s);
  EXPECT_EQ(field(345, 167), std::string(167, '\0'));
}

TEST(TarHeaderTest, LimitsOfTheSingleBlock) {
  // What doesn't fit a plain ustar header needs an extended one: its header block, a block of
  // records and the entry's own header make 3 * 512 = 1536. A 101-character name and an oversized
  // entry together still share one record block, so their total is the same.
  struct Case {
    std::string name;
    int64_t size;
    std::string error;  // empty: fits
  } cases[] = {
      {std::string(100, 'n'), kMaxEntryBytes, ""},
      {"a.tar.gz", 0, ""},
      {"a.tar.gz", kMaxEntryBytes + 1, "tar header size 1536, want 512"},
      {"a.tar.gz", -1, "tar header size 1536, want 512"},
      {std::string(101, 'n'), 1, "tar header size 1536, want 512"},
      {std::string(101, 'n'), kMaxEntryBytes + 1, "tar header size 1536, want 512"},
      {"caf\xc3\xa9", 1, "tar header size 1536, want 512"},
      // A path record longer than one block needs a second record block.
      {std::string(600, 'n'), 1, "tar header size 2048, want 512"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 10) + " " + std::to_string(c.size));
    auto h = TarHeader(c.name, c.size);
    if (c.error.empty()) {
      ASSERT_TRUE(h) << h.error().message();
      EXPECT_EQ(h->size(), 512u);
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().message(), c.error);
    }
  }
}

TEST(BuildTest, FixtureLayoutHashAndJSONAreExact) {
  Plan p = MustBuild(FixtureImage());
  EXPECT_EQ(p.reference, "registry.example/owner/app:1.2");
  EXPECT_EQ(p.platform, "linux/amd64");
  EXPECT_EQ(p.resolved_digest, Sha256Digest("fixture manifest"));
  EXPECT_EQ(p.etag, "\"" + Sha256Digest("fixture manifest") + "\"");
  // The manifest header at 3584 is followed by its text at 4096, padded to 4608; two closing zero
  // blocks bring the total to 5632.
  EXPECT_EQ(p.total, 5632);
  EXPECT_EQ(p.manifest_offset, 3584);
  EXPECT_EQ(p.trailing_offset, 4608);
  EXPECT_EQ(p.plan_hash, "sha256:5dbe20ea1233023407a7eb37680100491674ef70fcd337fac8c5af465a8a197e");

  // The duplicate blob gets one entry; the empty layer a header and nothing else.
  ASSERT_EQ(p.layers.size(), 3u);
  // Header and data offset of each entry. The config takes 512 + 512 bytes, so the first header is
  // at 1024; its 13 data bytes at 1536 pad to 2048, where the next header starts. The 512 bytes at
  // 2560 end exactly at 3072.
  const int64_t offsets[][2] = {{1024, 1536}, {2048, 2560}, {3072, 3584}};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(p.layers[i].tar_header_offset, offsets[i][0]);
    EXPECT_EQ(p.layers[i].tar_data_offset, offsets[i][1]);
    EXPECT_EQ(p.layers[i].entry_name, p.layers[i].digest.substr(7) + ".tar.gz");
    EXPECT_EQ(p.layers[i].header_bytes.size(), 512u);
  }
  EXPECT_EQ(p.layers[2].tar_data_offset, p.manifest_offset);

  std::string l1 = Sha256Hex("layer one <&>"), l2 = Sha256Hex(std::string(512, 'x')), l3 = Sha256Hex("");
  // Layers lists all four names in image order, l1 twice, although the archive has only three
  // layer entries.
  EXPECT_EQ(p.manifest_bytes, R"([{"Config":")" + Sha256Digest(FixtureImage().config) +
                                  R"(","RepoTags":["registry.example/owner/app:1.2"],"Layers":[")" + l1 +
                                  R"(.tar.gz",")" + l2 + R"(.tar.gz",")" + l1 + R"(.tar.gz",")" + l3 +
                                  R"(.tar.gz"]}])");
  // The whole JSON text is compared, so a change in key order or escaping fails here even when the
  // values are the same.
  EXPECT_EQ(MarshalPlan(p), calvane::testing::ReadFile(FixturePath("plan.json")));
}

TEST(BuildTest, ConfigOfWholeBlocksGetsNoPadding) {
  // Rounding that adds a block to an already full one would put the layer header at 1536 instead
  // of 1024 for the first length.
  for (size_t len : {size_t{512}, size_t{1024}}) {
    MemoryImage img;
    img.config = std::string(len, ' ');
    img.layers = {MemoryLayer::FromData("abc")};
    Plan p = MustBuild(img);
    ASSERT_EQ(p.layers.size(), 1u);
    EXPECT_EQ(p.layers[0].tar_header_offset, static_cast<int64_t>(512 + len));
  }
}

TEST(BuildTest, RepoTagsFollowTheReferenceKind) {
  MemoryImage img;
  auto with_digest = MustBuild(img, {"registry.example/owner/app@" + Sha256Digest("x"), true});
  EXPECT_NE(with_digest.manifest_bytes.find(R"("RepoTags":null,)"), std::string::npos) << with_digest.manifest_bytes;
  auto with_tag = MustBuild(img, {"index.docker.io/library/nginx:latest", false});
  EXPECT_NE(with_tag.manifest_bytes.find(R"("RepoTags":["index.docker.io/library/nginx:latest"],)"), std::string::npos);
  // No layers: the manifest entry follows the config entry.
  EXPECT_EQ(with_tag.manifest_offset, 1024);
  // The text ends right after the empty list, so LayerSources is left out when there is nothing to
  // put in it.
  EXPECT_EQ(with_tag.manifest_bytes.substr(with_tag.manifest_bytes.size() - 13), R"("Layers":[]}])");
}

TEST(BuildTest, LayerSizeLimit) {
  auto layer = MemoryLayer::FromData("");
  // Only the stated size is huge; data stays empty, as Build plans from the size without needing
  // the blob's bytes.
  layer->size = kMaxEntryBytes;
  MemoryImage img;
  img.layers = {layer};
  Plan p = MustBuild(img);
  EXPECT_EQ(p.layers[0].size, kMaxEntryBytes);
  // The largest entry is one byte short of whole blocks, so its padding is a single byte.
  EXPECT_EQ(p.manifest_offset, p.layers[0].tar_data_offset + kMaxEntryBytes + 1);

  // img holds the same layer object, so this changes the image too.
  layer->size = kMaxEntryBytes + 1;
  auto bad = Build(kFixtureRef, "linux/amd64", img);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "tar header size 1536, want 512");
}

TEST(BuildTest, ForeignLayersAreListedByDiffID) {
  MemoryImage img;
  auto normal = MemoryLayer::FromData("plain");
  auto foreign = MemoryLayer::FromData("foreign", "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip");
  foreign->diff_id = Sha256Digest("foreign uncompressed");
  img.layers = {normal, foreign};
  oci::Descriptor extra;
  extra.urls = {"https://example.test/blob?a=1&b=<2>"};
  extra.annotations = {{"z", "last"}, {"a", "first"}};
  // Matched to the layers by index: the blank first descriptor belongs to the normal layer.
  img.descriptors = {{}, extra};
  Plan p = MustBuild(img);
  std::string want = R"(,"LayerSources":{")" + foreign->diff_id +
                     R"(":{"mediaType":"application/vnd.docker.image.rootfs.foreign.diff.tar.gzip","size":7,"digest":")" +
                     foreign->digest +
                     R"(","urls":["https://example.test/blob?a=1\u0026b=\u003c2\u003e"],"annotations":{"a":"first","z":"last"}}}}])";
  ASSERT_GE(p.manifest_bytes.size(), want.size());
  EXPECT_EQ(p.manifest_bytes.substr(p.manifest_bytes.size() - want.size()), want);
}

TEST(BuildTest, DeclaredSizesMustMatchTheBlobs) {
  MemoryImage img;
  img.layers = {MemoryLayer::FromData("abc")};
  const int64_t real = MustBuild(img).total;
  // One block too many: the 37-byte config takes one block, but a declared 549 takes two. The
  // layout from the real bytes and the sum of declared sizes then differ by exactly 512.
  img.declared_config_size = static_cast<int64_t>(img.config.size()) + 512;
  auto r = Build(kFixtureRef, "linux/amd64", img);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "computed tar plan size " + std::to_string(real) + " does not match calculated size " +
                std::to_string(real + 512));

  // A hostile declared size is refused before it can overflow the sum.
  img.declared_config_size = INT64_MAX - 100;
  // Rounding this size up to whole blocks would give 2^63, one more than int64_t holds.
  EXPECT_FALSE(Build(kFixtureRef, "linux/amd64", img));
}

TEST(BuildTest, AccessorErrorsPassUnchanged) {
  static const Error kBroken = Error::Sentinel("registry went away");
  MemoryImage img;
  img.layers = {MemoryLayer::FromData("abc")};
  img.config_error = kBroken;
  auto r = Build(kFixtureRef, "linux/amd64", img);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kBroken);

  // Cleared so that the build gets past the config and meets the layer's error.
  img.config_error = Error();
  img.layers[0]->size_error = kBroken;
  r = Build(kFixtureRef, "linux/amd64", img);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kBroken);
}

TEST(RestoreHeadersTest, JSONRoundTripKeepsTheHash) {
  Plan built = MustBuild(FixtureImage());
  // The second text is the stored fixture, so plans saved earlier must still restore, not only
  // those written by the current MarshalPlan.
  for (const std::string& text : {MarshalPlan(built), calvane::testing::ReadFile(FixturePath("plan.json"))}) {
    auto p = UnmarshalPlan(text);
    ASSERT_TRUE(p) << p.error().message();
    auto r = p->RestoreHeaders();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(p->plan_hash, built.plan_hash);
    EXPECT_EQ(p->config_header, built.config_header);
    EXPECT_EQ(p->manifest_bytes, built.manifest_bytes);
    ASSERT_EQ(p->layers.size(), built.layers.size());
    for (size_t i = 0; i < built.layers.size(); i++) {
      EXPECT_EQ(p->layers[i].header_bytes, built.layers[i].header_bytes);
      EXPECT_EQ(p->layers[i].tar_header_offset, built.layers[i].tar_header_offset);
      EXPECT_EQ(p->layers[i].entry_name, built.layers[i].entry_name);
      // A handle to the image's layer can't pass through JSON, so a restored plan has only the
      // description.
      EXPECT_FALSE(p->layers[i].layer);
    }
    EXPECT_EQ(MarshalPlan(*p), MarshalPlan(built));
  }
}

TEST(RestoreHeadersTest, TamperedPlansAreRefused) {
  const Plan built = MustBuild(FixtureImage());
  // Each case changes one thing. Adding 1 to the first layer's size keeps the padded length at
  // 512, so the offsets still agree and the hash has to catch it.
  struct Case {
    const char* what;
    void (*tamper)(Plan&);
  } cases[] = {
      {"layer size", [](Plan& p) { p.layers[0].size += 1; }},
      {"data offset", [](Plan& p) { p.layers[1].tar_data_offset += 512; }},
      {"total", [](Plan& p) { p.total += 512; }},
      {"etag", [](Plan& p) { p.etag = "\"sha256:0\""; }},
      {"config bytes", [](Plan& p) { p.config_bytes[0] = '['; }},
      {"manifest header", [](Plan& p) { p.manifest_header[0] = 'M'; }},
      {"dropped layer", [](Plan& p) { p.layers.pop_back(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so changes don't add up.
    auto p = UnmarshalPlan(MarshalPlan(built));
    ASSERT_TRUE(p);
    c.tamper(*p);
    auto r = p->RestoreHeaders();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "assist tar plan hash mismatch");
  }
}

TEST(RestoreHeadersTest, LayerDigestsAreParsedStrictly) {
  const std::string hex64(64, 'a');
  // The cases separate the checks: the digest ending in "A" has the right length but an upper-case
  // digit, while "abc" is proper hex but too short.
  struct Case {
    std::string digest;
    std::string error;
  } cases[] = {
      {"sha256" + hex64, "cannot parse hash: \"sha256" + hex64 + "\""},
      {"sha256:", "cannot parse hash: \"sha256:\""},
      {":" + hex64, "cannot parse hash: \":" + hex64 + "\""},
      {"sha256:a:b", "cannot parse hash: \"sha256:a:b\""},
      {"sha256:" + std::string(63, 'a') + "A", "found non-hex character in hash: A"},
      {"sha512:" + hex64, "unsupported hash: \"sha512\""},
      {"sha256:abc", "wrong number of hex digits for sha256: abc"},
  };
  Plan built = MustBuild(FixtureImage());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    auto p = UnmarshalPlan(MarshalPlan(built));
    ASSERT_TRUE(p);
    // The plan hash no longer fits either, yet the parse error is expected, so digests must be
    // parsed before the hash is compared.
    p->layers[0].digest = c.digest;
    auto r = p->RestoreHeaders();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_TRUE(ParseDigestHex("sha256:" + hex64));
}

TEST(PlanJSONTest, MalformedInputIsAnError) {
  // Wrong types are refused, not converted: "12" is no number, 1.5 no integer, and
  // 18446744073709551615 is 2^64 - 1, beyond int64_t.
  const char* cases[] = {
      "not json",
      "[]",
      R"({"total":"12"})",
      R"({"total":1.5})",
      R"({"total":18446744073709551615})",
      R"({"config_header":"***"})",
      R"({"config_header":12})",
      R"({"layers":{}})",
      R"({"layers":[1]})",
      R"({"layers":[{"size":"x"}]})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(UnmarshalPlan(text));
  }
  // Missing keys and nulls keep their zero values, as a JSON decoder does.
  auto p = UnmarshalPlan(R"({"total":7,"config_bytes":null,"layers":null})");
  // Reading such a plan succeeds; whether it is complete is left to RestoreHeaders.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->total, 7);
  EXPECT_TRUE(p->config_bytes.empty());
}

}  // namespace
}  // namespace calvane::tarplan
