/*
 * Drives image resolution end to end against an in-memory registry, with no network. PutImage
 * stores blobs and a manifest under URLs made from their real SHA-256 digests, and a test then
 * adds a tag, replaces an answer or asks for a platform. ResolveImage or FetchImage walks from
 * manifest or index to config and layers, and the tests check which image is picked and that
 * altered bytes are refused. The rest covers SelectPlatform and the JSON parsers directly, without
 * a server.
 */
#include "oci/registry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "oci/fake_registry.h"
#include "oci/resolve.h"

namespace calvane::oci {
namespace {

using fake::Answer;

// Must agree with the reference "reg.example/o/app" used in the tests, since answers are stored by
// full URL.
constexpr char kBase[] = "https://reg.example/v2/o/app";

// Builds the JSON descriptor of the given bytes, with their true size and digest. The extra text
// is pasted in raw before the closing brace, so it has to begin with a comma. Doubled braces are
// fmt's escape for literal ones.
std::string Desc(std::string_view mt, const std::string& bytes, const std::string& extra = "") {
  return fmt::format(R"({{"mediaType":"{}","size":{},"digest":"{}"{}}})", mt, bytes.size(), Sha256Digest(bytes), extra);
}

// An image on the fake registry: config for os/arch, given layers.
struct FakeImage {
  std::string config, manifest, digest;
};

// Works from the leaves up, because the manifest embeds the digests of config and layers and its
// own digest covers those. The manifest is stored under its digest only; a test that wants a tag
// has to add that answer itself. The config lists a single diff ID however many layers are passed,
// which the layer test relies on.
FakeImage PutImage(fake::Server& s, const std::string& arch, const std::vector<std::string>& layers,
                   std::string_view mt = kMediaTypeOCIManifest) {
  FakeImage img;
  img.config = fmt::format(R"({{"architecture":"{}","os":"linux","rootfs":{{"type":"layers","diff_ids":["{}"]}}}})",
                           arch, Sha256Digest("diff-" + arch));
  std::string ls;
  for (const auto& l : layers) {
    if (!ls.empty()) ls += ",";
    ls += Desc("application/vnd.oci.image.layer.v1.tar+gzip", l);
    s.Set(fmt::format("{}/blobs/{}", kBase, Sha256Digest(l)), {200, {}, l});
  }
  img.manifest = fmt::format(R"({{"schemaVersion":2,"mediaType":"{}","config":{},"layers":[{}]}})", mt,
                             Desc(kMediaTypeOCIConfig, img.config), ls);
  img.digest = Sha256Digest(img.manifest);
  s.Set(fmt::format("{}/blobs/{}", kBase, Sha256Digest(img.config)), {200, {}, img.config});
  s.Set(fmt::format("{}/manifests/{}", kBase, img.digest), {200, {{"Content-Type", std::string(mt)}}, img.manifest});
  return img;
}

Platform P(const std::string& arch, const std::string& variant = "") { return Platform{"linux", arch, variant, "", {}}; }

// Dereferences without a check, so it is only for literals known to parse.
Reference Ref(const std::string& s) { return *ParseReference(s); }

// Puts two images behind one index, stored under the tag "latest", which is what a reference
// without a tag asks for. Each test gets a fresh server, so replacing an answer in one does not
// affect another.
struct IndexFixture : ::testing::Test {
  fake::Server s;
  FakeImage amd64, arm64;
  std::string index;
  void SetUp() override {
    amd64 = PutImage(s, "amd64", {"layer-a", "layer-shared"});
    arm64 = PutImage(s, "arm64", {"layer-b"});
    const std::string att = R"(,"annotations":{"vnd.docker.reference.type":"attestation-manifest"})";
    // The attestation entry comes first and claims arm64 but points at the amd64 manifest. If it
    // were chosen, an arm64 request would end at the amd64 digest and the comparison would fail.
    // The second entry has no platform at all and has to be passed over as well.
    index = fmt::format(
        R"({{"schemaVersion":2,"mediaType":"{}","manifests":[{},{},{},{}]}})", kMediaTypeOCIIndex,
        // An attestation entry that claims a platform must never be chosen.
        Desc(kMediaTypeOCIManifest, amd64.manifest, R"(,"platform":{"os":"linux","architecture":"arm64"})" + att),
        Desc(kMediaTypeOCIManifest, "no platform"),
        Desc(kMediaTypeOCIManifest, amd64.manifest, R"(,"platform":{"os":"linux","architecture":"amd64"})"),
        Desc(kMediaTypeOCIManifest, arm64.manifest,
             R"(,"platform":{"os":"linux","architecture":"arm64","variant":"v8"})"));
    s.Set(fmt::format("{}/manifests/latest", kBase), {200, {{"Content-Type", std::string(kMediaTypeOCIIndex)}}, index});
  }
};

TEST_F(IndexFixture, ResolvesEachPlatform) {
  for (const auto& [arch, want] : {std::pair{"amd64", &amd64}, std::pair{"arm64", &arm64}}) {
    auto img = ResolveImage(Background(), Ref("reg.example/o/app"), s.transport(), P(arch));
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_EQ(*(*img)->ManifestDigest(), want->digest);
    EXPECT_EQ(*(*img)->RawConfig(), want->config);
    EXPECT_EQ(*(*img)->ConfigName(), Sha256Digest(want->config));
  }
  // The first recorded request is the one for the tag. All four types have to be offered there,
  // because the client cannot know yet whether the tag names an index or a single manifest.
  auto req = s.requests().front();
  EXPECT_EQ(req.url, std::string(kBase) + "/manifests/latest");
  for (auto mt : {kMediaTypeOCIManifest, kMediaTypeDockerManifest, kMediaTypeOCIIndex, kMediaTypeDockerManifestList}) {
    EXPECT_NE(req.headers.Get("Accept").find(mt), std::string::npos) << mt;
  }
}

TEST_F(IndexFixture, LayersStreamAndCheckTheirDigest) {
  auto img = ResolveImage(Background(), Ref("reg.example/o/app"), s.transport(), P("amd64"));
  ASSERT_TRUE(img);
  auto layers = (*img)->Layers();
  ASSERT_EQ(layers->size(), 2u);
  // Size comes to 7, the length of "layer-a".
  EXPECT_EQ(*(*layers)[0]->Size(), 7);
  EXPECT_EQ(*(*layers)[0]->DiffID(), Sha256Digest("diff-amd64"));
  EXPECT_FALSE((*layers)[1]->DiffID()) << "the config lists one diff ID only";
  auto body = (*layers)[0]->Compressed();
  ASSERT_TRUE(body);
  EXPECT_EQ(*ReadAll(**body), "layer-a");

  // The registry now serves other bytes for the blob: refused at the end.
  s.Set(fmt::format("{}/blobs/{}", kBase, Sha256Digest("layer-a")), {200, {}, "layer-X"});
  // Opening the stream still succeeds, since the digest is known only once the last byte is read.
  // "layer-X" has the same 7 bytes of length as the real layer, so the size cannot give it away
  // and the hash must.
  body = (*layers)[0]->Compressed();
  ASSERT_TRUE(body);
  auto all = ReadAll(**body);
  ASSERT_FALSE(all);
  EXPECT_TRUE(Is(all.error(), kErrDigestMismatch));
  // Here the body is 8 bytes against a declared 7. The extra byte must be reported as a digest
  // mismatch too, not cut off silently.
  s.Set(fmt::format("{}/blobs/{}", kBase, Sha256Digest("layer-a")), {200, {}, "layer-a+"});
  all = ReadAll(**(*layers)[0]->Compressed());
  ASSERT_FALSE(all);
  EXPECT_TRUE(Is(all.error(), kErrDigestMismatch));
}

TEST_F(IndexFixture, MissingPlatform) {
  Index idx = *ParseIndex(index);
  // The fixture offers amd64 and arm64 only, so the selection fails with the wanted platform in
  // the message.
  auto d = SelectPlatform(idx, Platform{"linux", "s390x", "", "", {}});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "no image for platform linux/s390x in the index");
}

// Selection goes by closeness and not just by order. Each entry's digest is one character repeated
// 64 times, so the last character tells which entry was picked.
TEST(SelectPlatform, Variants) {
  auto entry = [](const std::string& digest_char, const std::string& arch, const std::string& variant) {
    Descriptor d;
    d.digest = "sha256:" + std::string(64, digest_char[0]);
    d.platform = DescriptorPlatform{arch, "linux", "", {}, variant, {}};
    return d;
  };
  Index idx;
  idx.manifests = {entry("1", "arm", "v7"), entry("2", "arm64", "v9"), entry("3", "arm64", "v8"),
                   entry("4", "amd64", "")};
  struct Case {
    Platform want;
    char digest;
  };
  const Case cases[] = {
      {P("arm64"), '3'},      // v8 is the plain arm64 and wins over an earlier v9
      {P("arm64", "v8"), '3'}, {P("arm64", "v9"), '2'}, {P("arm", "v7"), '1'}, {P("amd64"), '4'},
  };
  for (const auto& c : cases) {
    auto d = SelectPlatform(idx, c.want);
    ASSERT_TRUE(d) << c.want.String();
    EXPECT_EQ(d->digest.back(), c.digest) << c.want.String();
  }
  // With v9 as the only arm64 entry, a request without a variant settles for it, but an explicit
  // v8 request is refused: a stated variant is never replaced by another.
  idx.manifests = {entry("5", "arm64", "v9")};
  EXPECT_EQ(SelectPlatform(idx, P("arm64"))->digest.back(), '5') << "any variant when nothing better";
  EXPECT_FALSE(SelectPlatform(idx, P("arm64", "v8")));
}

// The tag names a manifest directly, so there is no index to choose from, and the platform is
// stated only in the image's config. The stored image is arm64: a request for amd64 fails with the
// mismatch error, and one for arm64 returns it.
TEST(ResolveImage, SingleManifestPlatformMismatch) {
  fake::Server s;
  auto img = PutImage(s, "arm64", {"l"}, kMediaTypeDockerManifest);
  s.Set(fmt::format("{}/manifests/v1", kBase),
        {200, {{"Content-Type", std::string(kMediaTypeDockerManifest)}}, img.manifest});
  auto got = ResolveImage(Background(), Ref("reg.example/o/app:v1"), s.transport(), P("amd64"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrPlatformMismatch));
  EXPECT_EQ(got.error().message(), "image platform mismatch: got linux/arm64, want linux/amd64");
  auto ok = ResolveImage(Background(), Ref("reg.example/o/app:v1"), s.transport(), P("arm64"));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->media_type(), kMediaTypeDockerManifest);
}

TEST(FetchImage, DigestMismatchesRefused) {
  struct Case {
    std::string name;
    // Runs after PutImage and overwrites one stored answer, leaving the digest in the reference as
    // it was.
    std::function<void(fake::Server&, const FakeImage&)> tamper;
    std::string ref_suffix;
  };
  const Case cases[] = {
      {"manifest by digest",
       [](fake::Server& s, const FakeImage& img) {
         // One trailing space leaves the JSON valid with the same meaning, so only a digest over
         // the raw bytes can notice it.
         s.Set(fmt::format("{}/manifests/{}", kBase, img.digest),
               {200, {{"Content-Type", std::string(kMediaTypeOCIManifest)}}, img.manifest + " "});
       },
       "@"},
      {"config blob",
       [](fake::Server& s, const FakeImage& img) {
         // Replaces the first letter of the key "architecture" with X. Length and JSON syntax stay
         // intact, and the manifest's digest for the config no longer fits.
         s.Set(fmt::format("{}/blobs/{}", kBase, Sha256Digest(img.config)), {200, {}, std::string(img.config).replace(2, 1, "X")});
       },
       "@"},
  };
  for (const auto& c : cases) {
    fake::Server s;
    auto img = PutImage(s, "amd64", {"l"});
    c.tamper(s, img);
    auto got = FetchImage(Background(), s.transport(), Ref("reg.example/o/app@" + img.digest), P("amd64"));
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), kErrDigestMismatch)) << c.name << ": " << got.error().message();
  }
}

TEST(FetchImage, RegistryErrorsAndRedirects) {
  fake::Server s;
  s.Set(fmt::format("{}/manifests/gone", kBase),
        {404, {}, R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]})"});
  auto got = FetchImage(Background(), s.transport(), Ref("reg.example/o/app:gone"), P("amd64"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "fetch manifest reg.example/o/app:gone: unexpected status 404: MANIFEST_UNKNOWN: manifest unknown");
  // Callers can get at the status through the fetch context wrapped around it. The null check has
  // to stop the test before the next line dereferences the pointer.
  ASSERT_NE(got.error().As<RegistryStatusError>(), nullptr);
  EXPECT_EQ(got.error().As<RegistryStatusError>()->status, 404);

  // A registry's words cannot drive the terminal: controls come out escaped.
  s.Set(fmt::format("{}/manifests/evil", kBase),
        {404, {}, R"({"errors":[{"code":"X\u001b]0;owned\u0007","message":"line\nbreak\u009b2J\r"}]})"});
  auto evil = FetchImage(Background(), s.transport(), Ref("reg.example/o/app:evil"), P("amd64"));
  ASSERT_FALSE(evil);
  EXPECT_EQ(evil.error().message(),
            "fetch manifest reg.example/o/app:evil: unexpected status 404: X\\x1b]0;owned\\x07: "
            "line\\nbreak\\u009b2J\\r");

  // Config behind a redirect to storage; a generic content type.
  auto img = PutImage(s, "amd64", {});
  // The header says only application/json, so the OCI type expected below cannot come from it; the
  // manifest body names it.
  s.Set(fmt::format("{}/manifests/v2", kBase), {200, {{"Content-Type", "application/json"}}, img.manifest});
  // Overwrites the direct answer PutImage stored for the config, so the fetch succeeds only by
  // following the Location header to the other host.
  s.Set(fmt::format("{}/blobs/{}", kBase, Sha256Digest(img.config)),
        {307, {{"Location", "https://store.example/c?sig=1"}}, ""});
  s.Set("https://store.example/c?sig=1", {200, {}, img.config});
  auto ok = FetchImage(Background(), s.transport(), Ref("reg.example/o/app:v2"), P("amd64"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)->media_type(), kMediaTypeOCIManifest);
  EXPECT_TRUE((*(*ok)->Layers()).empty());
}

TEST(ParseManifest, Rejected) {
  // Apart from input that is no manifest at all, each case breaks one thing: a missing config, a
  // missing or negative size, a short digest, or layers given as an object instead of an array.
  const std::string cases[] = {
      "", "[]", R"({"config":{}})", R"({"config":{"size":1,"digest":"sha256:abc"}})",
      R"({"config":{"size":-1,"digest":"sha256:)" + std::string(64, 'a') + R"("}})",
      R"({"config":{"size":1,"digest":"sha256:)" + std::string(64, 'a') + R"("},"layers":{}})",
      R"({"layers":[]})",
      // 64 lower-case letters, not hex digits: in the config and in a layer.
      R"({"config":{"size":1,"digest":"sha256:)" + std::string(64, 'z') + R"("},"layers":[]})",
      R"({"config":{"size":1,"digest":"sha256:)" + std::string(64, 'a') +
          R"("},"layers":[{"mediaType":"m","size":1,"digest":"sha256:)" + std::string(64, 'g') + R"("}]})",
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseManifest(c)) << c;
  // The same manifest with hex digits is fine, so the digits are what is refused.
  EXPECT_TRUE(ParseManifest(R"({"config":{"size":1,"digest":"sha256:)" + std::string(64, 'a') +
                            R"("},"layers":[{"mediaType":"m","size":1,"digest":"sha256:)" + std::string(64, 'b') +
                            R"("}]})"));
}

TEST(ParseDescriptor, AllFields) {
  // The data field is base64 and arrives decoded, as the 3 bytes that size declares. "os.features"
  // is one key with a dot in it, not a nested object.
  auto j = ParseJSON(R"({"mediaType":"m","size":3,"digest":"sha256:)" + std::string(64, 'c') +
                     R"(","data":"YWJj","urls":["https://u"],"annotations":{"k":"v"},)"
                     R"("platform":{"os":"linux","architecture":"arm64","variant":"v8","os.features":["f"]},)"
                     R"("artifactType":"t"})");
  auto d = ParseDescriptor(*j);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->data, "abc");
  EXPECT_EQ(d->urls, std::vector<std::string>{"https://u"});
  EXPECT_EQ(d->annotations.at("k"), "v");
  EXPECT_EQ(d->platform->variant, "v8");
  EXPECT_EQ(d->platform->os_features, std::vector<std::string>{"f"});
  EXPECT_EQ(d->artifact_type, "t");
}

}  // namespace
}  // namespace calvane::oci
