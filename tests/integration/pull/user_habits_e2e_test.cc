// The built calvane-client as users of other container tools call it:
// platform spellings, a password on standard input, a mistaken -p and the
// logins the Docker client saved.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/process.h"
#include "support/pull_e2e.h"
#include "support/registry_fixture.h"
#include "support/registry_token.h"
#include "support/tools.h"

namespace {

using namespace calvane::testing;
using calvane::Base64Encode;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the client binary as a child process and judges it by its exit code, its output and the
// archive it leaves on disk. The fixture owns the folders a test uses and builds the child's
// arguments and environment. Tests that pull an image first start a registry and push to it, then
// take the reference from its host name. The login tests are sequences: each step rewrites the
// Docker config or a helper script in place, so a pull sees what was written last, and moving a
// step changes what later ones prove.
constexpr const char* kClient = CALVANE_CLIENT_PATH;

// GoogleTest builds a new fixture object for each test, so the three folders start out new and a
// login saved by one test cannot reach another.
class UserHabitsE2E : public ::testing::Test {
 protected:
  // Passing the test's own home is what makes the client read the config.json written by
  // SaveDockerConfig. Entries in extra apply to one run, since the map is built again for each
  // call.
  std::map<std::string, std::string> Env(const std::map<std::string, std::string>& extra = {}) {
    return ClientEnv(home_.str(), extra);
  }
  ClientResult Pull(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> a{"pull"};
    a.insert(a.end(), args.begin(), args.end());
    return RunClientBinary(kClient, a, Env(extra));
  }
  // The Docker client's config file in the test's home.
  void SaveDockerConfig(const std::string& json) {
    // An existing folder is no error here, so a test may call this again to replace the login it
    // saved before.
    fs::create_directories(home_.path() / ".docker");
    WriteFile(home_.path() / ".docker/config.json", json);
  }
  // A credential helper docker-credential-NAME in a folder put first on PATH:
  // it answers body (a shell fragment run with the host read from its input).
  std::map<std::string, std::string> WithHelper(const std::string& name, const std::string& body,
                                                std::map<std::string, std::string> extra = {}) {
    // The extra map is taken by value: the caller's copy stays as it was, and the returned one
    // carries its entries plus the new PATH.
    fs::create_directories(bin_.path());
    auto path = bin_.path() / ("docker-credential-" + name);
    // The script exits with 9 unless its first argument is get, so a client calling the helper in
    // another way shows up as a failure. The body can use $host, filled from the first input line.
    WriteFile(path, "#!/bin/sh\n[ \"$1\" = get ] || exit 9\nread host\n" + body + "\n");
    // Sets the mode to 0700; without the execute bit the file could not be run as a command.
    fs::permissions(path, fs::perms::owner_all);
    const char* inherited = std::getenv("PATH");
    // The inherited folders stay behind the test's own, so the helper is found first while the
    // shell and other programs can still be looked up.
    extra["PATH"] = bin_.str() + ":" + (inherited ? inherited : "/usr/bin:/bin");
    return extra;
  }
  // The client with stdin_text (no line end of its own) piped to it.
  ClientResult PullWithStdin(const std::string& stdin_text, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& extra = {}) {
    // With sh -c, the first argument after the script becomes $0, here the client's path, and the
    // rest become "$@". The options thus reach the client as separate words with no second round
    // of quoting. printf adds the line end, so the client has to drop it before using the
    // password.
    std::vector<std::string> a{"-c", "printf '%s\\n' \"$CALVANE_TEST_STDIN\" | exec \"$0\" pull \"$@\"", kClient};
    a.insert(a.end(), args.begin(), args.end());
    auto env = Env(extra);
    // The text travels as a variable and not inside the script, so quotes or dollar signs in a
    // password are not read as shell syntax.
    env["CALVANE_TEST_STDIN"] = stdin_text;
    return RunClientBinary("/bin/sh", a, env);
  }
  fs::path Out(const std::string& name) { return work_.path() / name; }

  TempDir home_, work_, bin_;
};

// A TLS registry with basic auth and one private image.
struct PrivateRegistry {
  RegistryFixture reg;
  TestImage image = SampleImage("amd64", {180000});
  // The push is tried only once the registry has started; false means either step failed.
  bool Start() { return reg.Start({.tls = true, .htpasswd = true}) && reg.PushImage("private/app", "v1", image); }
  std::string ref() const { return reg.host() + "/private/app:v1"; }
  // Needed by each run against this registry, also those meant to be refused: otherwise a
  // certificate error could pass for a refused login.
  std::map<std::string, std::string> trust() const { return {{"SSL_CERT_FILE", reg.ca_file()}}; }
  // The form an "auth" field holds: user "u" with password "p" gives "u:p", encoded as "dTpw".
  std::string Auth(const std::string& password) const { return Base64Encode(reg.user() + ":" + password); }
};

TEST_F(UserHabitsE2E, PlatformSpellingsPickTheImageOfAnIndex) {
  REQUIRE_TOOLS("docker-registry", "skopeo", "curl");
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start());
  auto amd = SampleImage("amd64", {150000});
  auto arm = SampleImage("arm64", {120000, 60000});
  ASSERT_TRUE(reg.PushIndex("multi/app", "v1", MakeIndex(ManifestKind::kOCI, {amd, arm}, true)));
  const std::string ref = reg.host() + "/multi/app:v1";

  struct Case {
    std::string given, platform;
  };
  const Case cases[] = {
      {"linux/arm64", "linux/arm64"},   {"arm64", "linux/arm64"},         {"aarch64", "linux/arm64"},
      {"linux/aarch64", "linux/arm64"}, {"linux/arm64/v8", "linux/arm64"}, {"linux/amd64", "linux/amd64"},
      {"amd64", "linux/amd64"},         {"x86_64", "linux/amd64"},
  };
  // Only the first spelling of a platform gets the full archive check; later ones must match its
  // bytes. Of the eight cases, the first linux/arm64 and the first linux/amd64 are checked in
  // full.
  std::map<std::string, std::string> first;  // archive bytes by platform
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // A folder of its own, so the archive takes its default name there.
    auto dir = Out("p" + std::to_string(n++));
    fs::create_directories(dir);
    // The slash at the end marks the output as a folder, which leaves the file name to the client.
    auto r = Pull({ref, "-p", c.given, "-insecure", "-o", dir.string() + "/"});
    ASSERT_EQ(r.code, 0) << r.output;
    // The line shows the normalized platform, not the spelling given: "aarch64" must appear as
    // linux/arm64.
    EXPECT_TRUE(r.output.starts_with("initializing " + ref + " (" + c.platform + ")...\n")) << r.output;
    std::string arch = c.platform.substr(c.platform.find('/') + 1);
    auto archive = dir / ("127.0.0.1_" + std::to_string(reg.port()) + "_multi_app_v1_linux_" + arch + ".tar");
    ASSERT_TRUE(fs::exists(archive)) << archive << "\n" << r.output;
    // emplace keeps an entry that is already there, so it points at the first archive's bytes and
    // fresh is false for a repeated platform.
    auto [it, fresh] = first.emplace(c.platform, ReadFile(archive));
    if (fresh) {
      ExpectArchiveOf(archive, arch == "arm64" ? arm : amd);
    } else {
      EXPECT_EQ(ReadFile(archive), it->second) << "the same archive as for " << c.platform;
    }
  }
}

TEST_F(UserHabitsE2E, PasswordAfterPlatformOptionGetsAHintAndIsNotRepeated) {
  // The .invalid domain is reserved and does not resolve, so no registry is needed. Comparing the
  // whole output also proves that s3cret is not echoed.
  auto r = Pull({"registry.invalid/x/y:1", "-p", "s3cret"});
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_EQ(r.output,
            "error: the -platform value is no platform (supported: linux/amd64, linux/arm64)\n"
            "-p is the platform (for example linux/arm64); the registry password is -P\n");
  // A platform this build does not pull is named, with the usual hint.
  auto arm = Pull({"registry.invalid/x/y:1", "-p", "linux/arm/v7"});
  EXPECT_EQ(arm.code, 1);
  EXPECT_TRUE(arm.output.starts_with("error: unsupported platform \"linux/arm/v7\" (supported: linux/amd64, "
                                     "linux/arm64)\n"))
      << arm.output;
  // A value shaped like a platform is not taken for a misplaced password, so the -P hint must be
  // absent.
  EXPECT_EQ(arm.output.find("-P\n"), std::string::npos) << arm.output;
}

TEST_F(UserHabitsE2E, RegistryPasswordFromAPipe) {
  REQUIRE_TOOLS("docker-registry", "skopeo", "curl", "openssl", "htpasswd");
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start({.tls = true, .htpasswd = true}));
  auto image = SampleImage("amd64", {200000});
  ASSERT_TRUE(reg.PushImage("private/app", "v1", image));
  const std::string ref = reg.host() + "/private/app:v1";
  const std::map<std::string, std::string> trust{{"SSL_CERT_FILE", reg.ca_file()}};

  auto out = Out("piped.tar");
  auto r = PullWithStdin(reg.password(), {ref, "-u", reg.user(), "--password-stdin", "-o", out.string()}, trust);
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output.find(reg.password()), std::string::npos) << "the password is never shown";
  EXPECT_EQ(r.output.find("password: "), std::string::npos) << "no prompt off a terminal: " << r.output;
  ExpectArchiveOf(out, image);

  auto wrong = PullWithStdin("not-" + reg.password(),
                             {ref, "-u", reg.user(), "--password-stdin", "-o", Out("wrong.tar").string()}, trust);
  EXPECT_EQ(wrong.code, 1) << wrong.output;
  EXPECT_FALSE(fs::exists(Out("wrong.tar")));
}

TEST_F(UserHabitsE2E, LoginsSavedInTheDockerConfig) {
  REQUIRE_TOOLS("docker-registry", "skopeo", "curl", "openssl", "htpasswd");
  PrivateRegistry p;
  ASSERT_TRUE(p.Start());
  const auto& reg = p.reg;

  // No login anywhere: refused.
  auto anonymous = Pull({p.ref(), "-o", Out("anon.tar").string()}, p.trust());
  // The baseline: with this refusal shown, the later successes must come from the saved login.
  ASSERT_EQ(anonymous.code, 1) << anonymous.output;

  // "auth" under the home folder's config.
  SaveDockerConfig(R"({"auths":{")" + reg.host() + R"(":{"auth":")" + p.Auth(reg.password()) + R"("}}})");
  auto out = Out("saved.tar");
  auto r = Pull({p.ref(), "-o", out.string()}, p.trust());
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output.find(reg.password()), std::string::npos) << "a saved password is never shown";
  // Base64 is readable by anyone, so the encoded form must stay out of the output too.
  EXPECT_EQ(r.output.find(p.Auth(reg.password())), std::string::npos);
  ExpectArchiveOf(out, p.image);

  // Assist nodes never get it: with -listen and no gateway it is left unused.
  auto assisted = Pull({p.ref(), "-listen", "127.0.0.1:0", "-o", Out("assist.tar").string()}, p.trust());
  EXPECT_EQ(assisted.code, 1) << assisted.output;
  EXPECT_TRUE(assisted.output.starts_with("note: the saved Docker login is not used with -listen and no gateway\n"))
      << assisted.output;
  EXPECT_FALSE(fs::exists(Out("assist.tar")));

  // tags uses it as well.
  auto tags = RunClientBinary(kClient, {"tags", reg.host() + "/private/app"}, Env(p.trust()));
  EXPECT_EQ(tags.code, 0) << tags.output;
  EXPECT_NE(tags.output.find("v1"), std::string::npos) << tags.output;

  // $DOCKER_CONFIG names the folder instead; username and password fields.
  TempDir other;
  // The key is a full URL here, so the client has to match it to the bare host and port of the
  // reference.
  WriteFile(other.path() / "config.json", R"({"auths":{"https://)" + reg.host() + R"(/v2/":{"username":")" +
                                              reg.user() + R"(","password":")" + reg.password() + R"("}}})");
  // The home config gets a wrong password on purpose: the next pull can succeed only if
  // DOCKER_CONFIG takes its place.
  SaveDockerConfig(R"({"auths":{")" + reg.host() + R"(":{"auth":")" + p.Auth("wrong") + R"("}}})");
  auto env = p.trust();
  env["DOCKER_CONFIG"] = other.str();
  auto via_var = Pull({p.ref(), "-o", Out("var.tar").string()}, env);
  ASSERT_EQ(via_var.code, 0) << via_var.output;
  EXPECT_EQ(ReadFile(Out("var.tar")), ReadFile(out));

  // The home file now holds a wrong password: refused, and options still win over it.
  auto wrong = Pull({p.ref(), "-o", Out("wrong.tar").string()}, p.trust());
  EXPECT_EQ(wrong.code, 1) << wrong.output;
  // The saved password is the word "wrong", which is also in the output file's name, so the
  // message may contain neither.
  EXPECT_EQ(wrong.output.find("wrong"), std::string::npos) << wrong.output;
  auto flags = Pull({p.ref(), "-u", reg.user(), "-P", reg.password(), "-o", Out("flags.tar").string()}, p.trust());
  ASSERT_EQ(flags.code, 0) << flags.output;
}

TEST_F(UserHabitsE2E, IdentityTokenSavedInTheDockerConfig) {
  REQUIRE_TOOLS("docker-registry", "skopeo", "curl", "openssl");
  RegistryTokenServer tokens;
  ASSERT_TRUE(tokens.Start("habits-registry", "habits-issuer"));
  RegistryFixture reg;
  // Pushed without auth, then served behind token auth from the same storage.
  ASSERT_TRUE(reg.Start({.tls = true}));
  auto image = SampleImage("amd64", {160000});
  ASSERT_TRUE(reg.PushImage("team/app", "v1", image));
  reg.Stop();
  ASSERT_TRUE(reg.Start({.tls = true,
                         .token_realm = tokens.realm(),
                         .token_service = "habits-registry",
                         .token_issuer = "habits-issuer",
                         .token_cert_file = tokens.cert_file()}));
  tokens.require_refresh_token("refresh-abc");
  // Taken after the second Start, so the reference names the registry as it is now served.
  const std::string ref = reg.host() + "/team/app:v1";
  const std::map<std::string, std::string> trust{{"SSL_CERT_FILE", reg.ca_file()}};

  // The token service is plain HTTP here, which -insecure allows.
  auto anonymous = Pull({ref, "-insecure", "-o", Out("anon.tar").string()}, trust);
  ASSERT_EQ(anonymous.code, 1) << anonymous.output;

  // The "auth" value is a decoy: the pull has to use the identity token beside it.
  SaveDockerConfig(R"({"auths":{")" + reg.host() + R"(":{"auth":")" + Base64Encode("ignored:ignored") +
                   R"(","identitytoken":"refresh-abc"}}})");
  auto out = Out("token.tar");
  auto r = Pull({ref, "-insecure", "-o", out.string()}, trust);
  ASSERT_EQ(r.code, 0) << r.output;
  // At least one refresh proves the token was used; the exact number of token requests is left
  // open.
  EXPECT_GE(tokens.refreshes(), 1);
  EXPECT_EQ(r.output.find("refresh-abc"), std::string::npos);
  ExpectArchiveOf(out, image);
}

TEST_F(UserHabitsE2E, CredentialHelpersThatAnswerFailOrAreMissing) {
  REQUIRE_TOOLS("docker-registry", "skopeo", "curl", "openssl", "htpasswd");
  PrivateRegistry p;
  ASSERT_TRUE(p.Start());
  const auto& reg = p.reg;
  // The name "test" makes the client run docker-credential-test for this host. The empty "auths"
  // leaves no other saved login to fall back on.
  SaveDockerConfig(R"({"credHelpers":{")" + reg.host() + R"(":"test"},"auths":{}})");

  // Answers for this registry only, as docker-credential-* helpers do.
  auto answering = WithHelper("test", "[ \"$host\" = \"" + reg.host() +
                                          "\" ] || { echo 'credentials not found in native keychain'; exit 1; }\n"
                                          "printf '{\"ServerURL\":\"%s\",\"Username\":\"%s\",\"Secret\":\"%s\"}' "
                                          "\"$host\" '" + reg.user() + "' '" + reg.password() + "'",
                              p.trust());
  auto out = Out("helper.tar");
  auto r = Pull({p.ref(), "-o", out.string()}, answering);
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output.find(reg.password()), std::string::npos);
  ExpectArchiveOf(out, p.image);

  // A failing helper: one warning line, then the pull goes on without a login (and is refused).
  auto failing = WithHelper("test", "echo 'the keychain is locked'; exit 1", p.trust());
  // The failing script has replaced the answering one under the same path, so the first helper
  // pull has to come before this.
  auto f = Pull({p.ref(), "-o", Out("failing.tar").string()}, failing);
  EXPECT_EQ(f.code, 1) << f.output;
  EXPECT_TRUE(f.output.starts_with("warning: credential helper docker-credential-test failed (exit status 1): the "
                                   "keychain is locked; going on without a saved login\n"))
      << f.output;

  // A store that is not installed.
  SaveDockerConfig(R"({"credsStore":"calvane-absent","auths":{}})");
  // No helper folder is put on PATH here, and the store name is one no real helper is expected to
  // have.
  auto m = Pull({p.ref(), "-o", Out("missing.tar").string()}, p.trust());
  EXPECT_EQ(m.code, 1) << m.output;
  EXPECT_TRUE(m.output.starts_with("warning: credential helper docker-credential-calvane-absent is not installed (not "
                                   "found on PATH); going on without a saved login\n"))
      << m.output;
  EXPECT_FALSE(fs::exists(Out("missing.tar")));
}

}  // namespace
