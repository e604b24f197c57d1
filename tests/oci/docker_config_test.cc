/*
 * Checks where the Docker config file is looked for and how a saved registry login is found in it,
 * either in its own auths entries or through a credential helper. Table cases write their JSON to
 * config.json in a fresh temporary folder and hand FindSavedLogin a callback made by FakeHelpers,
 * so no real helper program runs. The fake also records each request, which lets a test check
 * afterwards whether a helper was asked and with which key. A lookup can end in three ways that
 * the tests keep apart: an error, a success without a login, and a success with credentials.
 */
#include "oci/docker_config.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/helper.h"
#include "support/process.h"

namespace calvane::oci {
namespace {

using calvane::testing::TempDir;
using calvane::testing::WriteFile;

// Helper runs answered from a table: program -> {exit code, output}; a
// program not in it is missing. Each run's key is kept.
struct FakeHelpers {
  std::map<std::string, std::pair<int, std::string>> answers;
  std::vector<std::string> asked;  // "program key"

  // The callback captures this, so the fake must outlive it. It reads answers at the time of each
  // call.
  CredentialHelperRun Run() {
    return [this](const std::string& program, std::string_view key) -> Result<std::pair<int, std::string>> {
      // Recorded before the lookup, so a request for a missing program shows up in asked as well.
      asked.push_back(program + " " + std::string(key));
      auto it = answers.find(program);
      // FindSavedLogin recognises this error and reports the helper as not installed, unlike a
      // helper that ran and failed.
      if (it == answers.end()) return Fail(platform::kErrProgramNotFound);
      return it->second;
    };
  }
};

TEST(DockerConfigKey, HubAndOtherHosts) {
  // Both Hub host names share one URL as their key, while another registry keeps its host and port
  // unchanged.
  EXPECT_EQ(DockerConfigKey("index.docker.io"), "https://index.docker.io/v1/");
  EXPECT_EQ(DockerConfigKey("docker.io"), "https://index.docker.io/v1/");
  EXPECT_EQ(DockerConfigKey("registry.example:5000"), "registry.example:5000");
}

TEST(DockerConfigFile, FolderVariableElseHome) {
  EXPECT_EQ(*DockerConfigFile("/etc/dc"), "/etc/dc/config.json");
  // An empty folder value falls back to the home folder. That folder differs between machines, so
  // only the end of the path is compared.
  auto home = DockerConfigFile("");
  ASSERT_TRUE(home);
  EXPECT_TRUE(home->ends_with("/.docker/config.json")) << *home;
}

TEST(FindSavedLogin, AuthsEntries) {
  struct Case {
    std::string name, config, registry;
    std::optional<Credentials> want;
  };
  // The password itself holds a colon, so the decoded text must be split at the first one: alice
  // and pa:ss.
  const std::string alice = Base64Encode("alice:pa:ss");
  const Case cases[] = {
      {"auth is user:password (colon in the password kept)",
       R"({"auths":{"reg.example:5000":{"auth":")" + alice + R"("}}})", "reg.example:5000",
       Credentials{"alice", "pa:ss"}},
      {"username and password fields", R"({"auths":{"reg.example":{"username":"bob","password":"pw"}}})",
       "reg.example", Credentials{"bob", "pw"}},
      {"identity token wins over auth",
       R"({"auths":{"reg.example":{"auth":")" + alice + R"(","identitytoken":"refresh-1"}}})", "reg.example",
       Credentials{"<token>", "refresh-1"}},
      {"Docker Hub under its legacy key", R"({"auths":{"https://index.docker.io/v1/":{"auth":")" + alice + R"("}}})",
       "index.docker.io", Credentials{"alice", "pa:ss"}},
      {"key written as a URL", R"({"auths":{"https://reg.example/v2/":{"username":"u","password":"p"}}})",
       "reg.example", Credentials{"u", "p"}},
      {"another port is another registry", R"({"auths":{"reg.example:5000":{"auth":")" + alice + R"("}}})",
       "reg.example:5001", std::nullopt},
      {"a longer host is another registry", R"({"auths":{"reg.example.other":{"auth":")" + alice + R"("}}})",
       "reg.example", std::nullopt},
      {"empty entry (a store holds it)", R"({"auths":{"reg.example":{}}})", "reg.example", std::nullopt},
      {"no auths", R"({"experimental":"enabled"})", "reg.example", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.path() / "config.json", c.config);
    FakeHelpers helpers;
    auto r = FindSavedLogin((dir.path() / "config.json").string(), c.registry, helpers.Run());
    ASSERT_TRUE(r) << r.error().message();
    // This stops the test on a difference, so the dereferences below are reached only when both
    // sides hold a value.
    ASSERT_EQ(r->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((*r)->credentials.username, c.want->username);
      EXPECT_EQ((*r)->credentials.password, c.want->password);
    }
    // None of these configs names a helper, so none may be run.
    EXPECT_TRUE(helpers.asked.empty());
  }
}

TEST(FindSavedLogin, CredentialHelpers) {
  const std::string answer = R"({"ServerURL":"reg.example","Username":"carol","Secret":"s3"})";
  struct Case {
    std::string name, config;
    std::map<std::string, std::pair<int, std::string>> answers;
    std::string error;  // empty: success
    std::optional<Credentials> want;
  };
  // A configured name such as test becomes the program docker-credential-test. In the first case
  // only that program is known to the fake, so it passes only if the host's own credHelpers entry
  // wins over credsStore. Exit code 1 with the not-found text falls back to the auths entry, while
  // exit code 3 is an error that quotes just the first line of the helper's output.
  const Case cases[] = {
      {"credHelpers for the host", R"({"credHelpers":{"reg.example":"test"},"credsStore":"other"})",
       {{"docker-credential-test", {0, answer}}}, "", Credentials{"carol", "s3"}},
      {"credsStore for any host", R"({"credsStore":"test","auths":{"reg.example":{}}})",
       {{"docker-credential-test", {0, answer}}}, "", Credentials{"carol", "s3"}},
      {"store holds nothing: the file's own entry",
       R"({"credsStore":"test","auths":{"reg.example":{"username":"u","password":"p"}}})",
       {{"docker-credential-test", {1, "credentials not found in native keychain\n"}}}, "", Credentials{"u", "p"}},
      {"store answers an empty secret: the file's own entry",
       R"({"credsStore":"test","auths":{"reg.example":{"username":"u","password":"p"}}})",
       {{"docker-credential-test", {0, R"({"Username":"x","Secret":""})"}}}, "", Credentials{"u", "p"}},
      {"an identity token from a helper", R"({"credsStore":"test"})",
       {{"docker-credential-test", {0, R"({"Username":"<token>","Secret":"rt"})"}}}, "", Credentials{"<token>", "rt"}},
      {"helper fails", R"({"credHelpers":{"reg.example":"test"}})",
       {{"docker-credential-test", {3, "keychain is locked\nmore\n"}}},
       "credential helper docker-credential-test failed (exit status 3): keychain is locked", std::nullopt},
      {"helper missing", R"({"credsStore":"desktop"})", {},
       "credential helper docker-credential-desktop is not installed (not found on PATH)", std::nullopt},
      {"helper answers no JSON", R"({"credsStore":"test"})", {{"docker-credential-test", {0, "hello"}}},
       "credential helper docker-credential-test gave no credentials in JSON", std::nullopt},
      {"helper name with a path", R"({"credsStore":"../../bin/sh"})", {},
       "credential helper name \"../../bin/sh\" is not usable", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.path() / "config.json", c.config);
    FakeHelpers helpers;
    helpers.answers = c.answers;
    auto r = FindSavedLogin((dir.path() / "config.json").string(), "reg.example", helpers.Run());
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // Error cases hold no wanted credentials, so they must not reach the dereferences of want
      // below.
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->credentials.username, c.want->username);
    EXPECT_EQ((*r)->credentials.password, c.want->password);
    // The helper is asked first even where the login finally comes from the file's own entry, and
    // the key it gets is the bare registry host.
    EXPECT_EQ(helpers.asked.front(), "docker-credential-test reg.example");
  }
}

TEST(FindSavedLogin, UnreadableFilesNameTheFileButNoSecret) {
  TempDir dir;
  // A missing file counts as having no saved login, not as an error. No helper is needed in this
  // test, so a null callback is enough.
  auto missing = FindSavedLogin((dir.path() / "none.json").string(), "reg.example", nullptr);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  const std::string path = (dir.path() / "config.json").string();
  // The JSON breaks off right after the password. Comparing the whole message proves that it names
  // the path and quotes nothing of the content.
  WriteFile(path, R"({"auths":{"reg.example":{"password":"hunter2" )");
  auto bad = FindSavedLogin(path, "reg.example", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the Docker config " + path + " is not valid JSON");

  // The decoded value has no colon and cannot be split into user and password. The error must not
  // repeat it, since it may be a secret.
  WriteFile(path, R"({"auths":{"reg.example":{"auth":")" + Base64Encode("no-colon-hunter2") + R"("}}})");
  bad = FindSavedLogin(path, "reg.example", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("hunter2"), std::string::npos) << bad.error().message();
}

}  // namespace
}  // namespace calvane::oci
