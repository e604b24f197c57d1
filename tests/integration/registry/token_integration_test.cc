// The bearer flow against a real registry that trusts a test token service.
#include <gtest/gtest.h>

#include "oci/auth.h"
#include "oci/resolve.h"
#include "support/registry_fixture.h"
#include "support/registry_token.h"

namespace calvane::oci {
namespace {

using testing::ManifestKind;

// Goes both into the token server and into the registry's settings, as does the issuer below; the
// two sides have to agree for a token to be accepted.
constexpr char kService[] = "calvane-test-registry";
constexpr char kIssuer[] = "calvane-test-issuer";

// Each test gets its own token server and registry, so request counts start fresh. Members are
// destroyed in reverse order, so the registry goes away before the token server it points to.
struct TokenRegistry : ::testing::Test {
  testing::RegistryTokenServer tokens;
  testing::RegistryFixture reg;
  testing::TestImage img = testing::MakeImage(ManifestKind::kOCI, "amd64", {testing::RandomLayer(900)});
  Platform amd64 = ParsePlatform("linux/amd64")->platform;

  void SetUp() override {
    ASSERT_TRUE(tokens.Start(kService, kIssuer));
    // The pusher speaks no bearer protocol: push first, then reopen the
    // same storage behind token auth.
    ASSERT_TRUE(reg.Start());
    ASSERT_TRUE(reg.PushImage("owner/app", "v1", img));
    reg.Stop();
    ASSERT_TRUE(reg.Start({.token_realm = tokens.realm(),
                           .token_service = kService,
                           .token_issuer = kIssuer,
                           .token_cert_file = tokens.cert_file()}));
  }

  // Returns the authenticator next to the transport so that a test can read its exchange count.
  // Every call builds a new authenticator, so a token obtained through one connection is not
  // available to the next.
  std::pair<std::shared_ptr<Authenticator>, TransportPtr> Connect() {
    AuthenticatorOptions o;
    o.registry = reg.host();
    o.repository = "owner/app";
    o.insecure = true;
    auto auth = std::make_shared<Authenticator>(o);
    auto client = std::make_shared<http::Client>(http::TransportOptions{});
    return {auth, AuthenticatedTransport(auth, ClientTransport(client))};
  }
  Reference Ref() { return *ParseReference(reg.host() + "/owner/app:v1"); }
};

TEST_F(TokenRegistry, TokenReusedAcrossRequests) {
  auto [auth, transport] = Connect();
  // Each resolution fetches a manifest and a config, so three rounds make six registry requests on
  // a single token.
  for (int i = 0; i < 3; ++i) {
    auto got = ResolveImage(Background(), Ref(), transport, amd64);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*(*got)->ManifestDigest(), img.digest);
  }
  EXPECT_EQ(tokens.requests(), 1);
  EXPECT_EQ(auth->exchanges(), 1);
  EXPECT_EQ(tokens.last_authorization(), "") << "anonymous exchange";
}

TEST_F(TokenRegistry, ShortLifetimeIsNeverReused) {
  tokens.set_expires_in(20);  // at or below the 30 s margin: stale at once
  auto [auth, transport] = Connect();
  auto got = ResolveImage(Background(), Ref(), transport, amd64);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(tokens.requests(), 2) << "one per registry request (manifest, config)";
}

TEST_F(TokenRegistry, RefusedTokenRenewedOnce) {
  // The first token is refused and the second accepted, which gives the two token requests
  // expected below; the config request then reuses the second one.
  tokens.set_bad_tokens(1);
  auto [auth, transport] = Connect();
  auto got = ResolveImage(Background(), Ref(), transport, amd64);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(tokens.requests(), 2);

  // Refused twice in a row: the 401 comes back as the registry's answer.
  tokens.set_bad_tokens(2);
  // A fresh connection is needed here: the first authenticator still holds a good token and would
  // not ask for a new one.
  auto [auth2, transport2] = Connect();
  auto bad = ResolveImage(Background(), Ref(), transport2, amd64);
  ASSERT_FALSE(bad);
  // Must be fatal on null, because the next line dereferences the same pointer.
  ASSERT_NE(bad.error().As<RegistryStatusError>(), nullptr) << bad.error().message();
  EXPECT_EQ(bad.error().As<RegistryStatusError>()->status, 401);
}

}  // namespace
}  // namespace calvane::oci
