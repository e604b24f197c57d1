// The built calvane-client as users of other container tools call it:
// platform spellings, a password on standard input and a mistaken -p.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/pull_e2e.h"
#include "support/registry_fixture.h"
#include "support/tools.h"

namespace {

using namespace calvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kClient = CALVANE_CLIENT_PATH;

class UserHabitsE2E : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env(const std::map<std::string, std::string>& extra = {}) {
    return ClientEnv(home_.str(), extra);
  }
  ClientResult Pull(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> a{"pull"};
    a.insert(a.end(), args.begin(), args.end());
    return RunClientBinary(kClient, a, Env(extra));
  }
  // The client with stdin_text (no line end of its own) piped to it.
  ClientResult PullWithStdin(const std::string& stdin_text, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> a{"-c", "printf '%s\\n' \"$CALVANE_TEST_STDIN\" | exec \"$0\" pull \"$@\"", kClient};
    a.insert(a.end(), args.begin(), args.end());
    auto env = Env(extra);
    env["CALVANE_TEST_STDIN"] = stdin_text;
    return RunClientBinary("/bin/sh", a, env);
  }
  fs::path Out(const std::string& name) { return work_.path() / name; }

  TempDir home_, work_;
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
  std::map<std::string, std::string> first;  // archive bytes by platform
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // A folder of its own, so the archive takes its default name there.
    auto dir = Out("p" + std::to_string(n++));
    fs::create_directories(dir);
    auto r = Pull({ref, "-p", c.given, "-insecure", "-o", dir.string() + "/"});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(r.output.starts_with("initializing " + ref + " (" + c.platform + ")...\n")) << r.output;
    std::string arch = c.platform.substr(c.platform.find('/') + 1);
    auto archive = dir / ("127.0.0.1_" + std::to_string(reg.port()) + "_multi_app_v1_linux_" + arch + ".tar");
    ASSERT_TRUE(fs::exists(archive)) << archive << "\n" << r.output;
    auto [it, fresh] = first.emplace(c.platform, ReadFile(archive));
    if (fresh) {
      ExpectArchiveOf(archive, arch == "arm64" ? arm : amd);
    } else {
      EXPECT_EQ(ReadFile(archive), it->second) << "the same archive as for " << c.platform;
    }
  }
}

TEST_F(UserHabitsE2E, PasswordAfterPlatformOptionGetsAHintAndIsNotRepeated) {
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

}  // namespace
