// The registry client against a real registry on loopback.
#include <gtest/gtest.h>

#include <fstream>

#include "oci/auth.h"
#include "oci/resolve.h"
#include "support/registry_fixture.h"
#include "tarplan/plan.h"

namespace calvane::oci {
namespace {

using testing::MakeImage;
using testing::MakeIndex;
using testing::ManifestKind;
using testing::RandomLayer;
using testing::RegistryFixture;

// The parse result is used unchecked, so arch must form a valid platform: "arm64" gives
// linux/arm64.
Platform P(const std::string& arch) { return ParsePlatform("linux/" + arch)->platform; }

// A transport for one repository of the fixture, authenticated the way the
// pull does it.
struct Session {
  // Kept beside the transport that uses it, so a test can ask afterwards how many token exchanges
  // its requests caused.
  std::shared_ptr<Authenticator> auth;
  TransportPtr transport;
};
// Builds an HTTP client and wraps its transport in one that authenticates for a single repository.
// The returned authenticator is the same object the transport uses. Leaving creds empty makes the
// access anonymous, and trust_ca=false leaves the test CA out, so a TLS registry of the fixture
// cannot be verified.
Session Connect(const RegistryFixture& reg, const std::string& repo, bool insecure,
                std::optional<Credentials> creds = std::nullopt, bool trust_ca = true) {
  http::TransportOptions o;
  if (trust_ca) o.ca_file = reg.ca_file();
  auto client = std::make_shared<http::Client>(o);
  AuthenticatorOptions ao;
  ao.registry = reg.host();
  ao.repository = repo;
  ao.auth = std::move(creds);
  ao.insecure = insecure;
  ao.suggest_insecure = true;  // as the pull has the option
  auto auth = std::make_shared<Authenticator>(ao);
  return {auth, AuthenticatedTransport(auth, ClientTransport(client))};
}

// The rest is a repository with a tag or a digest, such as "solo:v1". The result is used
// unchecked, so it must parse.
Reference Ref(const RegistryFixture& reg, const std::string& rest) { return *ParseReference(reg.host() + "/" + rest); }

TEST(RegistryIntegration, PlainHTTPNeedsInsecureAndResolvesIndex) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start());
  auto amd = MakeImage(ManifestKind::kOCI, "amd64", {RandomLayer(3000), RandomLayer(100, false)});
  auto arm = MakeImage(ManifestKind::kOCI, "arm64", {RandomLayer(2000)});
  // The attestation is one more entry in the index, and choosing by platform must not return it in
  // place of an image.
  auto index = MakeIndex(ManifestKind::kOCI, {amd, arm}, /*attestation=*/true);
  ASSERT_TRUE(reg.PushIndex("owner/app", "multi", index));

  // The same registry and reference are used for both sessions, so the insecure setting alone
  // decides between refusal and success.
  auto refused = Connect(reg, "owner/app", /*insecure=*/false);
  auto r = ResolveImage(Background(), Ref(reg, "owner/app:multi"), refused.transport, P("amd64"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("HTTP registry requires -insecure"), std::string::npos) << r.error().message();

  auto s = Connect(reg, "owner/app", /*insecure=*/true);
  // The pairs point at the images pushed above, so each result is compared with its source. One
  // session serves both platforms, which shows that a resolve does not tie the transport to an
  // architecture.
  for (const auto& [arch, want] : {std::pair{"amd64", &amd}, std::pair{"arm64", &arm}}) {
    auto img = ResolveImage(Background(), Ref(reg, "owner/app:multi"), s.transport, P(arch));
    ASSERT_TRUE(img) << arch << ": " << img.error().message();
    EXPECT_EQ(*(*img)->ManifestDigest(), want->digest);
    EXPECT_EQ(*(*img)->RawConfig(), want->config);
    auto layers = *(*img)->Layers();
    ASSERT_EQ(layers.size(), want->layers.size());
    // Layers must come back in manifest order, since they are matched by index. The size check
    // before the loop keeps that index within the expected list.
    for (size_t i = 0; i < layers.size(); ++i) {
      EXPECT_EQ(*layers[i]->Digest(), want->layers[i].digest);
      auto body = layers[i]->Compressed();
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_EQ(*ReadAll(**body), want->layers[i].bytes);
    }
  }
  // The index by digest resolves the same way.
  auto by_digest = ResolveImage(Background(), Ref(reg, "owner/app@" + index.digest), s.transport, P("arm64"));
  ASSERT_TRUE(by_digest) << by_digest.error().message();
  EXPECT_EQ(*(*by_digest)->ManifestDigest(), arm.digest);
}

TEST(RegistryIntegration, SingleManifestWrongPlatformNamesBoth) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start());
  // Pushed as a single manifest and not through an index, so there is no other platform to choose
  // and the mismatch must be reported instead of returning the arm64 image.
  auto arm = MakeImage(ManifestKind::kDocker, "arm64", {RandomLayer(500)});
  ASSERT_TRUE(reg.PushImage("solo", "v1", arm));
  auto s = Connect(reg, "solo", true);
  auto r = ResolveImage(Background(), Ref(reg, "solo:v1"), s.transport, P("amd64"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrPlatformMismatch));
  EXPECT_EQ(r.error().message(), "image platform mismatch: got linux/arm64, want linux/amd64");
}

TEST(RegistryIntegration, TLSWithTestCA) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start({.tls = true}));
  auto amd = MakeImage(ManifestKind::kDocker, "amd64", {RandomLayer(1000)});
  auto arm = MakeImage(ManifestKind::kDocker, "arm64", {RandomLayer(1000)});
  ASSERT_TRUE(reg.PushIndex("team/tool", "1.0", MakeIndex(ManifestKind::kDocker, {amd, arm})));

  auto s = Connect(reg, "team/tool", /*insecure=*/false);
  auto img = ResolveImage(Background(), Ref(reg, "team/tool:1.0"), s.transport, P("arm64"));
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(*(*img)->ManifestDigest(), arm.digest);
  // The media type must stay the Docker one, so the client may not report each manifest as OCI.
  EXPECT_EQ((*img)->media_type(), kMediaTypeDockerManifest);

  // Without the CA the certificate is not trusted, and nothing falls back to HTTP.
  auto untrusted = Connect(reg, "team/tool", false, std::nullopt, /*trust_ca=*/false);
  EXPECT_FALSE(ResolveImage(Background(), Ref(reg, "team/tool:1.0"), untrusted.transport, P("arm64")));
}

TEST(RegistryIntegration, BasicAuthWithHtpasswd) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start({.tls = true, .htpasswd = true}));
  auto img = MakeImage(ManifestKind::kOCI, "amd64", {RandomLayer(700)});
  ASSERT_TRUE(reg.PushImage("private/app", "v1", img));

  auto good = Connect(reg, "private/app", false, Credentials{reg.user(), reg.password()});
  auto ok = ResolveImage(Background(), Ref(reg, "private/app:v1"), good.transport, P("amd64"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*(*ok)->ManifestDigest(), img.digest);
  EXPECT_EQ(good.auth->exchanges(), 0) << "basic auth needs no token exchange";

  // Missing credentials and a wrong password must end the same way, in a typed error carrying
  // status 401.
  for (auto creds : {std::optional<Credentials>(), std::optional<Credentials>(Credentials{reg.user(), "not-it"})}) {
    auto s = Connect(reg, "private/app", false, creds);
    auto r = ResolveImage(Background(), Ref(reg, "private/app:v1"), s.transport, P("amd64"));
    ASSERT_FALSE(r);
    // Has to be an ASSERT, because the next line dereferences the result of the same cast.
    ASSERT_NE(r.error().As<RegistryStatusError>(), nullptr) << r.error().message();
    EXPECT_EQ(r.error().As<RegistryStatusError>()->status, 401);
    // The rejected password must not appear in the error text, which may end up in logs.
    EXPECT_EQ(r.error().message().find("not-it"), std::string::npos);
  }
}

TEST(RegistryIntegration, LayerListedTwicePlansOnce) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start());
  auto shared = RandomLayer(1500);
  // The shared layer stands at positions 0 and 2. The resolved image still lists 3 layers, as the
  // manifest does, but the plan holds 2, so the repeated content is planned once.
  auto img = MakeImage(ManifestKind::kOCI, "amd64", {shared, RandomLayer(10), shared});
  ASSERT_TRUE(reg.PushImage("dup", "v1", img));
  auto s = Connect(reg, "dup", true);
  auto ref = Ref(reg, "dup:v1");
  auto got = ResolveImage(Background(), ref, s.transport, P("amd64"));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got.value()->Layers()->size(), 3u);
  auto plan = tarplan::Build(ToReferenceInfo(ref), "linux/amd64", **got);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->layers.size(), 2u);
  // The etag is the manifest digest in double quotes, so it changes whenever the image does.
  EXPECT_EQ(plan->etag, "\"" + img.digest + "\"");
  EXPECT_NE(plan->manifest_bytes.find("\"RepoTags\":[\"" + ref.Name() + "\"]"), std::string::npos);
}

TEST(RegistryIntegration, CorruptedContentRefused) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start());
  auto layer = RandomLayer(4000);
  auto img = MakeImage(ManifestKind::kOCI, "amd64", {layer});
  ASSERT_TRUE(reg.PushImage("bad", "v1", img));
  auto s = Connect(reg, "bad", true);

  // Flip one byte of the stored layer: the stream fails at its end.
  auto flip = [](const std::filesystem::path& p) {
    std::string data = testing::ReadFile(p);
    // XOR with a nonzero value always changes the byte and keeps the length, so only a digest
    // check can notice it. The file must not be empty, or there is no middle byte to change.
    data[data.size() / 2] ^= 0x55;
    testing::WriteFile(p, data);
  };
  // Resolved while the stored content is still intact, so the failure that follows comes from the
  // layer alone.
  auto ok = ResolveImage(Background(), Ref(reg, "bad:v1"), s.transport, P("amd64"));
  ASSERT_TRUE(ok) << ok.error().message();
  flip(reg.BlobPath(layer.digest));
  auto body = (*(*ok)->Layers())[0]->Compressed();
  // Opening the layer still succeeds: its digest is known only once all bytes have been read, so
  // the mismatch surfaces in ReadAll. A reader must therefore not accept the data before the
  // stream has ended without an error.
  ASSERT_TRUE(body);
  auto all = ReadAll(**body);
  ASSERT_FALSE(all);
  EXPECT_TRUE(Is(all.error(), kErrDigestMismatch)) << all.error().message();

  // The config: resolving fails.
  flip(reg.BlobPath(img.config_digest));
  // A new resolve is needed, because the earlier image was resolved before its config was changed.
  // Here the mismatch stops the resolve itself, so no image is returned.
  auto r = ResolveImage(Background(), Ref(reg, "bad:v1"), s.transport, P("amd64"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrDigestMismatch)) << r.error().message();
}

}  // namespace
}  // namespace calvane::oci
