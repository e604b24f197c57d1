// The pages in a real Chromium: this harness starts a local registry, the
// client with its own home, and node with ui_test.mjs for one scenario.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "multipull/pull/filename.h"
#include "support/catalog_server.h"
#include "support/process.h"
#include "support/pull_e2e.h"
#include "support/registry_fixture.h"

namespace calvane::clientui {
namespace {

namespace fs = std::filesystem;
using calvane::testing::Eventually;
using calvane::testing::Process;
using calvane::testing::ReadFile;
using calvane::testing::TempDir;
using calvane::testing::WriteFile;
using namespace std::chrono_literals;

const std::string kClient = CALVANE_CLIENT_PATH;
const fs::path kSource = CALVANE_BROWSER_SOURCE;
const fs::path kWork = CALVANE_BROWSER_WORK;

// Quotes a string for sh. Inside single quotes nothing is special but the quote itself, so each
// one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Sh(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Gives each test a TLS registry holding demo/app:v1, an empty home and, once StartClient is
// called, a client process. Tests then hand URLs, image names and paths to a node scenario through
// environment variables, and check on disk what the client left behind.
class ChromiumTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs, so it must cope with a
  // client that was never started.
  void SetUp() override {
    for (const char* t : {"chromium", "node", "npm", "docker-registry", "curl", "openssl"}) {
      ASSERT_TRUE(calvane::testing::HaveTool(t)) << t << " is not installed (scripts/install-deps.sh provides it)";
    }
    // playwright-core as the lock file pins it, installed once into the build
    // folder; parallel test processes take turns.
    fs::create_directories(kWork);
    // Overwriting carries a changed version pin into the build folder, where the check below then
    // finds the old install out of step.
    fs::copy_file(kSource / "package.json", kWork / "package.json", fs::copy_options::overwrite_existing);
    fs::copy_file(kSource / "package-lock.json", kWork / "package-lock.json", fs::copy_options::overwrite_existing);
    // flock holds the lock file for as long as sh runs, so a second process waits and then finds
    // the install done. The node check fails if the module is missing or has another version, and
    // only then does npm ci run. The parentheses matter: without them a failed cd would also lead
    // to npm ci, in the wrong folder. The 600 seconds include the wait for the lock.
    auto npm = calvane::testing::Run(
        {"flock", (kWork / ".npm.lock").string(), "sh", "-c",
         "cd " + Sh(kWork.string()) +
             " && (node -e \"const want = require('./package.json').dependencies['playwright-core'];"
             " process.exit(require('./node_modules/playwright-core/package.json').version === want ? 0 : 1)\""
             " 2>/dev/null || npm ci --no-audit --no-fund)"},
        {}, 600s);
    ASSERT_EQ(npm.code, 0) << "npm ci in " << kWork << ": " << npm.output;

    ASSERT_TRUE(reg_.Start({.tls = true}));
    image_ = calvane::testing::SampleImage("amd64", {2500000, 2500000, 1500000});
    ASSERT_TRUE(reg_.PushImage("demo/app", "v1", image_));
    fs::create_directories(home_.path() / "bin");
    WriteFile(home_.path() / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(home_.path() / "bin" / "xdg-open", fs::perms::owner_all);
  }
  void TearDown() override {
    // The pid check comes first because kill with pid 0 would signal the test's own process group.
    // The quit tests have already seen the client exit, and then there is nothing to stop.
    if (client_.pid() > 0 && client_.running()) {
      kill(client_.pid(), SIGTERM);
      client_.Wait(30s);
    }
  }

  std::string Downloads() const { return (home_.path() / "dl").string(); }
  // The name comes from the client's own naming function, so the tests follow a change of the
  // naming scheme. The platform is fixed to linux/amd64, and the host in the image name must be
  // the one the client was given, relay included.
  std::string Output(const std::string& dir, const std::string& image) const {
    return dir + "/" + multipull::DefaultFilename(image, "linux/amd64");
  }
  // Starts the client and returns its start URL.
  std::string StartClient(std::map<std::string, std::string> extra = {}) {
    // PATH and XDG_DOWNLOAD_DIR replace what the caller passed, while emplace below leaves a
    // caller's SSL_CERT_FILE alone.
    extra["PATH"] = (home_.path() / "bin").string() + ":" + std::getenv("PATH");
    extra["XDG_DOWNLOAD_DIR"] = Downloads();
    extra.emplace("SSL_CERT_FILE", reg_.ca_file());  // a test may trust another registry's
    auto lock = home_.path() / "config" / "calvane" / "ui.lock";
    client_ = Process::Start({kClient}, calvane::testing::ClientEnv(home_.str(), extra),
                             (home_.path() / "client.log").string());
    // The file may exist before its text is complete, so the wait is for the closing newline. Its
    // two fields become the port and the last path segment of the start URL.
    EXPECT_TRUE(Eventually([&] { return fs::exists(lock) && ReadFile(lock).ends_with("\n"); }, 60s));
    auto f = Fields(ReadFile(lock));
    // Any other number of fields gives an empty URL instead of reading past the end of the vector.
    if (f.size() != 2) return "";
    return "http://127.0.0.1:" + f[0] + "/open/" + f[1];
  }
  void RunScenario(const std::string& scenario, std::map<std::string, std::string> env) {
    // The modules are installed in the build folder, not beside ui_test.mjs, so the script must be
    // told where they are.
    env["CALVANE_NODE_MODULES"] = (kWork / "node_modules").string();
    auto r = calvane::testing::Run({"node", (kSource / "ui_test.mjs").string(), scenario}, env, 480s);
    // EXPECT and not ASSERT, so the caller goes on to its own checks and cleanup either way. The
    // client's log is added because a failure in the page often has its cause there.
    EXPECT_EQ(r.code, 0) << r.output << "\nclient log:\n" << ReadFile(home_.path() / "client.log");
  }
  std::string ImageRef(const std::string& host) const { return host + "/demo/app:v1"; }

  // Members are destroyed in reverse order: the client process object goes first, then the home
  // folder it writes to, then the registry.
  calvane::testing::RegistryFixture reg_;
  calvane::testing::TestImage image_;
  TempDir home_;
  Process client_;
};

// The driver version a fresh machine installs is the one the README names.
TEST(BrowserDriverTest, ReadmeAndLockFileNameThePinnedPlaywrightCore) {
  auto pkg = ParseJSON(ReadFile(kSource / "package.json"));
  auto lock = ParseJSON(ReadFile(kSource / "package-lock.json"));
  ASSERT_TRUE(pkg && lock);
  std::string want = pkg->at("dependencies").at("playwright-core").get<std::string>();
  ASSERT_FALSE(want.empty());
  // The lock file holds the version twice: under the empty key as what the root package asks for,
  // and under node_modules as what is installed. Equality with the resolved version also means
  // package.json must name an exact version, since a range such as ^1.2.3 would not match.
  const Json& packages = lock->at("packages");
  EXPECT_EQ(packages.at("").at("dependencies").at("playwright-core").get<std::string>(), want);
  EXPECT_EQ(packages.at("node_modules/playwright-core").at("version").get<std::string>(), want);
  std::string readme = ReadFile(kSource.parent_path().parent_path() / "README.md");
  // The space after the version keeps a prefix from matching: 1.4 would otherwise be found in
  // 1.40.
  EXPECT_NE(readme.find("playwright-core " + want + " "), std::string::npos) << "README does not name " << want;
}

TEST_F(ChromiumTest, AddWatchPauseResumeFinishAndCopyTheImportCommand) {
  // A slow front so the bar is seen moving and the pause lands mid-download.
  calvane::testing::TcpRelay relay(reg_.port());
  ASSERT_TRUE(relay.ok());
  // The layers add up to 6,500,000 bytes, so at 153,600 bytes a second the download takes about 42
  // seconds, which leaves time to pause it.
  relay.bytes_per_second = 150 * 1024;
  std::string url = StartClient();
  std::string image = ImageRef(relay.host());
  std::string out = Output(Downloads(), image);
  RunScenario("download", {{"CALVANE_UI_URL", url}, {"CALVANE_IMAGE", image}, {"CALVANE_OUTPUT", out}});
  // Run after the scenario has returned, this compares the file on disk with the pushed image, so
  // a pause that lost or repeated data would fail here even if the page looked right.
  calvane::testing::ExpectArchiveOf(out, image_);
}

TEST_F(ChromiumTest, WhileTheRegistryIsCutOffTheRowShowsTheNextTry) {
  calvane::testing::TcpRelay relay(reg_.port());
  ASSERT_TRUE(relay.ok());
  relay.bytes_per_second = 150 * 1024;
  std::string cut = (home_.path() / "cut").string(), back = (home_.path() / "back").string();
  std::string url = StartClient();
  std::string image = ImageRef(relay.host());
  // Told by the scenario through files: it sees the download, then the wait.
  std::thread registry([&] {
    // Both waits are bounded and return on timeout, so the join below cannot hang. This thread
    // uses EXPECT because a failed ASSERT would merely leave the lambda, not the test.
    if (!Eventually([&] { return fs::exists(cut); }, 300s)) return;
    relay.Stop();
    if (!Eventually([&] { return fs::exists(back); }, 300s)) return;
    relay.bytes_per_second = 0;
    EXPECT_TRUE(relay.Start());
  });
  RunScenario("retry", {{"CALVANE_UI_URL", url},
                        {"CALVANE_IMAGE", image},
                        {"CALVANE_CUT_FILE", cut},
                        {"CALVANE_BACK_FILE", back}});
  // Whatever the scenario did, the thread ends.
  WriteFile(cut, "");
  // Written after the cut file, so if the scenario failed early the thread still walks through
  // both steps and finishes.
  WriteFile(back, "");
  // The thread uses relay, cut and back by reference, so it must end before they go out of scope.
  // For the same reason no ASSERT may stand between its start and this line: returning with a
  // joinable std::thread calls std::terminate.
  registry.join();
  calvane::testing::ExpectArchiveOf(Output(Downloads(), image), image_);
}

TEST_F(ChromiumTest, PlainHttpRegistryPullsWithTheTaskOption) {
  calvane::testing::RegistryFixture plain;
  // Started without the tls option, unlike the fixture's own registry, so a pull works only if the
  // client speaks plain HTTP to it.
  ASSERT_TRUE(plain.Start());
  ASSERT_TRUE(plain.PushImage("demo/app", "v1", image_));
  std::string image = ImageRef(plain.host());
  RunScenario("insecure", {{"CALVANE_UI_URL", StartClient()}, {"CALVANE_IMAGE", image}});
  calvane::testing::ExpectArchiveOf(Output(Downloads(), image), image_);
  // The choice must also be in the saved state, not just in the running task.
  EXPECT_NE(ReadFile(home_.path() / "config" / "calvane" / "ui.json").find("\"Insecure\":true"), std::string::npos);
}

// The pushed image is built for amd64 alone, so a task for arm64 has nothing to pull until its
// platform is changed. The archive is then looked for under its linux/amd64 name.
TEST_F(ChromiumTest, AFailedArm64TaskIsRetriedForAmd64) {
  std::string image = ImageRef(reg_.host());
  RunScenario("platform", {{"CALVANE_UI_URL", StartClient()}, {"CALVANE_IMAGE", image}});
  calvane::testing::ExpectArchiveOf(Output(Downloads(), image), image_);
}

// Only v1 was pushed, so v8 and v9 do not exist in the registry. The output path is built from the
// v1 reference, which means the corrected tag must reach the file name too.
TEST_F(ChromiumTest, AMissingTagIsFixedInTheFailedRowAndRetried) {
  std::string image = ImageRef(reg_.host());
  RunScenario("fixtag", {{"CALVANE_UI_URL", StartClient()},
                         {"CALVANE_MISSING_IMAGE", reg_.host() + "/demo/app:v9"},
                         {"CALVANE_OTHER_MISSING_IMAGE", reg_.host() + "/demo/app:v8"},
                         {"CALVANE_IMAGE", image},
                         {"CALVANE_OUTPUT", Output(Downloads(), image)}});
  calvane::testing::ExpectArchiveOf(Output(Downloads(), image), image_);
}

TEST_F(ChromiumTest, APauseMidChunkShowsTheWholeChunksKeptAndRowsStayPut) {
  // Three chunks of 8 MiB and one stream through a slow front: each chunk
  // takes seconds, so several snapshots fall inside each.
  auto big = calvane::testing::SampleImage("amd64", {9000000, 9000000, 3000000});
  // The layers add up to 21,000,000 bytes, about 2.5 chunks of 8,388,608, so the third chunk is a
  // short one.
  ASSERT_TRUE(reg_.PushImage("demo/big", "v1", big));
  calvane::testing::TcpRelay relay(reg_.port());
  ASSERT_TRUE(relay.ok());
  // At 1 MiB a second a full chunk of 8 MiB takes about 8 seconds.
  relay.bytes_per_second = 1024 * 1024;
  std::string big_image = relay.host() + "/demo/big:v1", image = ImageRef(relay.host());
  RunScenario("midchunk", {{"CALVANE_UI_URL", StartClient()},
                           {"CALVANE_MISSING_IMAGE", relay.host() + "/demo/app:v9"},
                           {"CALVANE_BIG_IMAGE", big_image},
                           {"CALVANE_SOURCE", relay.host()},
                           {"CALVANE_IMAGE", image}});
  calvane::testing::ExpectArchiveOf(Output(Downloads(), big_image), big);
  calvane::testing::ExpectArchiveOf(Output(Downloads(), image), image_);
}

TEST_F(ChromiumTest, FailedPrivateTaskAsksForCredentialsAndResumes) {
  calvane::testing::RegistryFixture priv;
  ASSERT_TRUE(priv.Start({.tls = true, .htpasswd = true}));
  ASSERT_TRUE(priv.PushImage("team/secret", "v1", image_));
  // The client is given this registry's CA file in place of the fixture's, as the two registries
  // have their own certificates.
  std::string url = StartClient({{"SSL_CERT_FILE", priv.ca_file()}});
  std::string image = priv.host() + "/team/secret:v1";
  calvane::testing::ClosedPort closed;
  RunScenario("private", {{"CALVANE_UI_URL", url},
                          {"CALVANE_SILENT_IMAGE", closed.host() + "/team/secret:v1"},
                          {"CALVANE_SILENT_HOST", closed.host()},
                          {"CALVANE_PRIVATE_IMAGE", image},
                          {"CALVANE_PRIVATE_USER", priv.user()},
                          {"CALVANE_PRIVATE_PASSWORD", priv.password()}});
  calvane::testing::ExpectArchiveOf(Output(Downloads(), image), image_);
  // Looked up after the pull has finished, when the client has already used the password: its text
  // must not appear in the saved state.
  EXPECT_EQ(ReadFile(home_.path() / "config" / "calvane" / "ui.json").find(priv.password()), std::string::npos);
}

TEST_F(ChromiumTest, ProxySettingsAreSavedWithoutShowingCredentials) {
  RunScenario("settings", {{"CALVANE_UI_URL", StartClient()}});
}

TEST_F(ChromiumTest, HostileFolderTextIsShownAsText) {
  // A slow front keeps the task running, so the second add meets it.
  calvane::testing::TcpRelay relay(reg_.port());
  ASSERT_TRUE(relay.ok());
  relay.bytes_per_second = 50 * 1024;
  // The text tries an element with an event handler, both kinds of quotes, an ampersand and a
  // script element. The slash in the closing script tag also splits it into two nested folders. If
  // the page took it as markup, the handler would set window.__calvaneInjected.
  std::string dir = Downloads() + "/<img src=x onerror=\"window.__calvaneInjected=1\">'\"&<script>x</script>";
  std::string url = StartClient();
  std::string image = ImageRef(relay.host());
  RunScenario("hostile", {{"CALVANE_UI_URL", url},
                          {"CALVANE_IMAGE", image},
                          {"CALVANE_HOSTILE_DIR", dir},
                          {"CALVANE_OUTPUT", Output(dir, image)}});
}

TEST_F(ChromiumTest, SearchAndTagsFillTheFormAndShowHostileTextAsText) {
  namespace t = calvane::testing;
  // Long enough to fill several lines at any width, with one word wider
  // than a narrow window.
  const std::string long_description =
      "Redis packaged with a hardened configuration, TLS by default and the modules most deployments ask for; "
      "see https://example.invalid/charts/bitnami/redis/values-production-with-sentinel-and-metrics.yaml "
      "for every setting. 提供经过加固的默认配置、默认开启的 TLS 以及常用模块，适合生产环境中的主从复制与哨兵部署，"
      "镜像定期重建以包含最新的安全补丁。";
  t::CatalogServer api;
  // One local server plays both the provider and Docker Hub; the two variables given to
  // StartClient below point the client at it, so the answers do not depend on public services.
  ASSERT_TRUE(api.Start());
  // The provider's search fails, so the page shows Docker Hub's answer.
  api.Set(t::kCatalogSearch, {500, "{}"});
  api.Set(t::kHubSearch,
          {200, t::HubResults(Json::array(
                    {Json::object({{"repo_name", "redis"},
                                   {"short_description", "<img src=x onerror=\"window.__calvaneInjected=1\">"}}),
                     Json::object({{"repo_name", "bitnami/redis"}, {"short_description", long_description}})}))});
  auto image = [](const char* arch, int size) {
    return Json::object({{"os", "linux"}, {"architecture", arch}, {"size", size}});
  };
  // The rows cover a short tag, a long one, and one whose name is markup and which has an arm64
  // image only. The sizes range from 100 to 30,000,000, so small and large values are both
  // formatted.
  api.Set(t::kCatalogTags,
          {200, t::CodeDataList(Json::array(
                    {Json::object({{"tag_name", "7.2"},
                                   {"last_updated", "2024-05-01T00:00:00Z"},
                                   {"images", Json::array({image("amd64", 1536), image("arm64", 2048)})}}),
                     Json::object({{"tag_name", "7.2.4-alpine3.20-bookworm"},
                                   {"last_updated", "2024-04-20T00:00:00Z"},
                                   {"images", Json::array({image("amd64", 30000000), image("arm64", 29000000)})}}),
                     Json::object({{"tag_name", "<script>window.__calvaneInjected=1</script>"},
                                   {"last_updated", "2024-04-01T00:00:00Z"},
                                   {"images", Json::array({image("arm64", 100)})}})}))});
  std::string url = StartClient({{"CALVANE_CATALOG_API", api.url()}, {"CALVANE_HUB_API", api.url()}});
  RunScenario("search", {{"CALVANE_UI_URL", url},
                         {"CALVANE_SEARCH", "redis"},
                         {"CALVANE_SEARCH_REPO", "redis"},
                         {"CALVANE_SEARCH_PICK", "redis:7.2"}});
  // Shows that the tag list was really requested from the local server.
  EXPECT_FALSE(api.Requests(t::kCatalogTags).empty());
}

TEST_F(ChromiumTest, QuitWithAPendingTaskShowsTheExitScreenAndStops) {
  calvane::testing::TcpRelay relay(reg_.port());
  ASSERT_TRUE(relay.ok());
  // At 51,200 bytes a second the 6,500,000 bytes need about two minutes, so the task is still
  // pending when the scenario quits.
  relay.bytes_per_second = 50 * 1024;
  std::string url = StartClient();
  RunScenario("quit", {{"CALVANE_UI_URL", url}, {"CALVANE_IMAGE", ImageRef(relay.host())}});
  EXPECT_EQ(client_.Wait(60s), 0);
  // The line must be the last in the log, so nothing may be logged after it on the way out.
  EXPECT_TRUE(ReadFile(home_.path() / "client.log").ends_with("Stopping Calvane Client (browser request).\n"))
      << ReadFile(home_.path() / "client.log");
  // The unfinished task is saved as paused, not as running or failed.
  EXPECT_NE(ReadFile(home_.path() / "config" / "calvane" / "ui.json").find("\"State\":\"paused\""), std::string::npos);
}

TEST_F(ChromiumTest, QuitWithNothingPendingStopsAtOnce) {
  // The same scenario as above but without CALVANE_IMAGE, so it is given no image to add.
  RunScenario("quit", {{"CALVANE_UI_URL", StartClient()}});
  EXPECT_EQ(client_.Wait(60s), 0);
  // After a normal exit the lock file no longer holds the port and path segment that StartClient
  // reads from it.
  EXPECT_TRUE(ReadFile(home_.path() / "config" / "calvane" / "ui.lock").empty());
}

}  // namespace
}  // namespace calvane::clientui
