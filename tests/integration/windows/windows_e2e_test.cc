// The Windows program under Wine against the Linux servers the suite starts
// on loopback: its archives are byte for byte the Linux program's, a killed
// pull resumes, a second pull of one output is refused, the browser
// interface takes its lock in the roaming folder, and search answers.
// CALVANE_WINDOWS_EXE names the program; without it every case is skipped
// (scripts/test-windows.sh sets it after the cross build).
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/json.h"
#include "multipull/pull/filename.h"
#include "support/catalog_server.h"
#include "support/process.h"
#include "support/proxy_fixture.h"
#include "support/pull_e2e.h"
#include "support/registry_fixture.h"
#include "support/small_fs.h"
#include "support/tools.h"

namespace {

using namespace calvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kLinuxClient = CALVANE_CLIENT_PATH;
constexpr const char* kWineRun = CALVANE_SOURCE_DIR "/scripts/wine-run.sh";

// What the Windows program calls a Linux path: the same file through Wine's Z: drive.
std::string WinPath(const fs::path& p) { return "Z:" + p.string(); }

// The roaming application-data folder of the Wine prefix wine-run.sh uses.
fs::path RoamingFolder() {
  const char* prefix = std::getenv("CALVANE_WINEPREFIX");
  fs::path base = prefix ? fs::path(prefix) : fs::path(CALVANE_SOURCE_DIR) / "build-windows/wine";
  const passwd* pw = getpwuid(getuid());
  return base / "drive_c/users" / (pw ? pw->pw_name : "root") / "AppData/Roaming";
}

class WindowsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("CALVANE_WINDOWS_EXE");
    if (!exe || !*exe) GTEST_SKIP() << "CALVANE_WINDOWS_EXE names no Windows program (see scripts/test-windows.sh)";
    exe_ = exe;
    REQUIRE_TOOLS("wine", "docker-registry", "curl", "openssl");
  }
  std::map<std::string, std::string> Env(const std::map<std::string, std::string>& extra = {}) {
    auto env = ClientEnv(home_.str(), extra);
    if (const char* p = std::getenv("CALVANE_WINEPREFIX")) env["CALVANE_WINEPREFIX"] = p;
    return env;
  }
  std::vector<std::string> Argv(const std::vector<std::string>& args) {
    std::vector<std::string> a{kWineRun, exe_};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
  // A Windows program starts slowly under Wine on a loaded machine.
  ClientResult RunWindows(const std::vector<std::string>& args, std::chrono::milliseconds limit = 240s) {
    auto a = Argv(args);
    return RunClientBinary(a[0], std::vector<std::string>(a.begin() + 1, a.end()), Env(), limit);
  }
  fs::path Out(const std::string& name) { return work_.path() / name; }

  std::string exe_;
  TempDir home_, work_;
};

// 12 chunks of 1 MiB behind a relay that can be slowed down.
class WindowsPullE2E : public WindowsE2E {
 protected:
  void SetUp() override {
    WindowsE2E::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(reg_.Start());
    image_ = SampleImage("amd64", {6000000, 300000, 6000000});
    ASSERT_TRUE(reg_.PushImage("demo/app", "v1", image_));
    relay_ = std::make_unique<TcpRelay>(reg_.port());
    ASSERT_TRUE(relay_->ok());
    ref_ = relay_->host() + "/demo/app:v1";
  }
  std::vector<std::string> PullArgs(const fs::path& out) {
    return {"pull", ref_, "-insecure", "-o", WinPath(out), "-chunk-size", "1MiB"};
  }
  // The Linux program's archive of the same image.
  std::string LinuxArchive() {
    auto out = Out("linux.tar");
    auto r = RunClientBinary(kLinuxClient, {"pull", ref_, "-insecure", "-o", out.string(), "-chunk-size", "1MiB"},
                             ClientEnv(home_.str()), 120s);
    EXPECT_EQ(r.code, 0) << r.output;
    return ReadFile(out);
  }

  RegistryFixture reg_;
  TestImage image_;
  std::unique_ptr<TcpRelay> relay_;
  std::string ref_;
};

TEST_F(WindowsPullE2E, ArchiveInAChineseFolderEqualsTheLinuxOne) {
  const fs::path dir = work_.path() / "\xe4\xb8\x8b\xe8\xbd\xbd";  // 下载
  fs::create_directories(dir);
  const fs::path out = dir / "app.tar";
  auto r = RunWindows(PullArgs(out));
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("\nsaved " + WinPath(out)), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("error:"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(out.string() + ".part"));
  EXPECT_FALSE(fs::exists(out.string() + ".part.state.json"));
  std::string windows = ReadFile(out);
  EXPECT_TRUE(windows == LinuxArchive()) << "the same archive bytes";
  ExpectArchiveOf(out, image_);
}

TEST_F(WindowsPullE2E, KilledPullResumesToTheSameArchiveAndASecondPullIsRefused) {
  relay_->bytes_per_second = 400 * 1024;
  const fs::path out = Out("app.tar"), log = Out("first.log");
  auto a = Argv(PullArgs(out));
  Process first = Process::Start(a, Env(), log.string());
  const std::string state = out.string() + ".part.state.json";
  // Once a save lists completed chunks the part file is held; a second
  // pull to the same output is refused while the first runs.
  size_t preserved = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        auto j = calvane::ParseJSON(ReadFile(state));
        if (j && j->contains("completed_chunks")) preserved = (*j)["completed_chunks"].size();
        return preserved > 0 || !first.running();
      },
      240s))
      << ReadFile(log);
  ASSERT_GT(preserved, 0u) << ReadFile(log);
  auto second = RunWindows(PullArgs(out));
  EXPECT_EQ(second.code, 1) << second.output;
  EXPECT_NE(second.output.find("error: another pull is already writing " + WinPath(out)), std::string::npos)
      << second.output;
  EXPECT_TRUE(first.running()) << "the refused pull left the first alone: " << ReadFile(log);

  // Killed without warning, as a closed laptop would.
  ASSERT_EQ(kill(first.pid(), SIGKILL), 0);
  first.Wait(60s);
  auto j = calvane::ParseJSON(ReadFile(state));
  ASSERT_TRUE(j) << ReadFile(state);
  preserved = (*j)["completed_chunks"].size();
  ASSERT_GT(preserved, 0u);

  relay_->bytes_per_second = 0;
  auto resumed = RunWindows(PullArgs(out));
  ASSERT_EQ(resumed.code, 0) << resumed.output;
  EXPECT_NE(resumed.output.find(": " + std::to_string(preserved) + " completed chunk(s) preserved\n"),
            std::string::npos)
      << resumed.output;
  EXPECT_FALSE(fs::exists(state));
  EXPECT_TRUE(ReadFile(out) == LinuxArchive()) << "the resumed archive is the Linux one";
}

// Ctrl+C typed in the console (a pseudo-terminal, which Wine's console turns
// into CTRL_C_EVENT) saves the resume state and exits 130, as SIGINT does
// on Linux; the next run resumes.
TEST_F(WindowsPullE2E, CtrlCInTheConsoleSavesTheStateAndExits130) {
  REQUIRE_TOOLS("script", "bash");
  // About half a minute for the whole pull: the keystroke lands mid-way.
  relay_->bytes_per_second = 100 * 1024;
  const fs::path out = Out("app.tar");
  const std::string state = out.string() + ".part.state.json";
  std::string command;
  for (const auto& a : Argv(PullArgs(out))) command += "'" + a + "' ";
  // The keystroke once a save lists a completed chunk (checked ten times a
  // second for at most four minutes).
  const std::string feeder = "for i in $(seq 2400); do tr -d ' \\n' < '" + state +
                             "' 2>/dev/null | grep -q '\"completed_chunks\":\\[[0-9]' && break; [ -e '" + out.string() +
                             "' ] && break; sleep 0.1; done; printf '\\003'";
  auto r = calvane::testing::Run({"bash", "-c", "(" + feeder + ") | script -qec \"stty cols 500; " + command + "\" /dev/null"}, Env(),
                                 300s);
  // The console draws with escape sequences around every character.
  const std::string text = std::regex_replace(r.output, std::regex("\x1b\\[[0-9;?]*[A-Za-z]|\r"), "");
  ASSERT_EQ(r.code, 130) << text;
  EXPECT_NE(text.find("interrupted; progress saved to " + WinPath(out) + ".part.state.json"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("error:"), std::string::npos) << text;
  auto j = calvane::ParseJSON(ReadFile(state));
  ASSERT_TRUE(j) << ReadFile(state);
  const size_t preserved = (*j)["completed_chunks"].size();
  ASSERT_GT(preserved, 0u);
  EXPECT_FALSE(fs::exists(out));

  relay_->bytes_per_second = 0;
  auto resumed = RunWindows(PullArgs(out));
  ASSERT_EQ(resumed.code, 0) << resumed.output;
  EXPECT_NE(resumed.output.find(": " + std::to_string(preserved) + " completed chunk(s) preserved\n"),
            std::string::npos)
      << resumed.output;
  EXPECT_TRUE(ReadFile(out) == LinuxArchive());
}

// Outputs the program cannot write: one clear error line each, and nothing
// that exists is lost.
TEST_F(WindowsPullE2E, OutputsItCannotWriteGetOneErrorLineAndLoseNothing) {
  struct Case {
    std::string name;
    fs::path out;        // as Linux names it
    std::string want;    // in the error line
    std::string before;  // the output's contents beforehand, when it exists
  };
  const fs::path dir = work_.path() / "out";
  fs::create_directories(dir);
  const fs::path readonly = dir / "readonly.tar";
  {
    std::ofstream(readonly) << "kept";
  }
  fs::permissions(readonly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  std::vector<Case> cases = {
      {"a device name", dir / "CON", "a device, not a regular file", ""},
      {"a device name with an extension", dir / "aux.tar", "a device, not a regular file", ""},
      {"a folder that does not exist", dir / "missing" / "app.tar", "does not exist", ""},
      {"a read-only file", readonly, "readonly.tar is read-only", "kept"},
  };
  SmallFs small(2 << 20);
  if (small.why_not().empty()) cases.push_back({"a full disk", small.path() / "app.tar", "not enough disk space", ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunWindows(PullArgs(c.out));
    EXPECT_EQ(r.code, 1) << r.output;
    std::vector<std::string> errors;
    for (size_t at = r.output.find("error: "); at != std::string::npos; at = r.output.find("error: ", at + 1)) {
      errors.push_back(r.output.substr(at, r.output.find('\n', at) - at));
    }
    ASSERT_EQ(errors.size(), 1u) << r.output;
    EXPECT_NE(errors[0].find(c.want), std::string::npos) << r.output;
    if (!c.before.empty()) {
      EXPECT_EQ(ReadFile(c.out), c.before) << r.output;
    }
  }
  // A path of more than 300 characters is no fault on Windows.
  fs::path deep = dir;
  while (deep.string().size() < 300) deep /= std::string(40, 'd');
  fs::create_directories(deep);
  auto r = RunWindows(PullArgs(deep / "app.tar"));
  ASSERT_EQ(r.code, 0) << r.output;
  ExpectArchiveOf(deep / "app.tar", image_);
}

// The browser interface: its lock in the roaming folder, who it is, a second
// start that hands over to it, and Chromium on Linux adding a pull to it,
// watching it, pausing and resuming it and seeing it finish.
TEST_F(WindowsE2E, BrowserInterfaceLocksInTheRoamingFolderAndChromiumDrivesAPull) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start({.tls = true}));
  TestImage image = SampleImage("amd64", {2500000, 2500000, 1500000});
  ASSERT_TRUE(reg.PushImage("demo/app", "v1", image));
  // A slow front so the bar is seen moving and the pause lands mid-download.
  TcpRelay relay(reg.port());
  ASSERT_TRUE(relay.ok());
  relay.bytes_per_second = 150 * 1024;

  // The interface's folder in this test's Wine prefix starts empty: no task
  // history of an earlier run.
  fs::remove_all(RoamingFolder() / "calvane");
  const fs::path lock = RoamingFolder() / "calvane/ui.lock";
  const fs::path log = Out("ui.log");
  auto env = Env({{"SSL_CERT_FILE", WinPath(reg.ca_file())}});
  Process ui = Process::Start(Argv({"ui"}), env, log.string());
  // The start line names the port and the entry token; the lock file holds
  // the same two (a line an earlier run left behind names others).
  static const std::regex kStart(R"(Calvane Client  (http://127\.0\.0\.1:(\d+)/open/([A-Za-z0-9]+))\n)");
  static const std::regex kLine(R"(^(\d+) ([A-Za-z0-9]+)\s*$)");
  std::smatch start, line;
  std::string text, held;
  ASSERT_TRUE(Eventually(
      [&] {
        text = ReadFile(log);
        held = ReadFile(lock);
        return std::regex_search(text, start, kStart) && std::regex_match(held, line, kLine) &&
               line[1] == start[2] && line[2] == start[3];
      },
      240s))
      << text << held;
  const std::string url = start[1];
  httplib::Client c("127.0.0.1", std::stoi(start[2]));
  c.set_connection_timeout(30);
  c.set_read_timeout(30);
  auto head = c.Head("/");
  ASSERT_TRUE(head) << httplib::to_string(head.error());
  EXPECT_FALSE(head->get_header_value("X-Calvane-Instance").empty());
  // A second start finds the first through the lock and hands over to it.
  auto again = RunWindows({"ui"});
  EXPECT_EQ(again.code, 0) << again.output;
  EXPECT_NE(again.output.find("Reopening the running client."), std::string::npos) << again.output;
  ASSERT_TRUE(ui.running()) << ReadFile(log);

  const fs::path modules = fs::path(CALVANE_BROWSER_WORK) / "node_modules";
  if (!HaveTool("chromium") || !HaveTool("node") || !fs::is_directory(modules / "playwright-core")) {
    GTEST_SKIP() << "Chromium, node or " << modules << "/playwright-core is missing (scripts/test.sh installs it)";
  }
  // The archive lands in the Downloads known folder, shown as Windows names it.
  const std::string image_ref = relay.host() + "/demo/app:v1";
  const std::string name = calvane::multipull::DefaultFilename(image_ref, "linux/amd64");
  const fs::path downloads = RoamingFolder().parent_path().parent_path() / "Downloads";
  const passwd* pw = getpwuid(getuid());
  const std::string shown = std::string("C:\\users\\") + (pw ? pw->pw_name : "root") + "\\Downloads\\" + name;
  auto r = calvane::testing::Run({"node", std::string(CALVANE_BROWSER_SOURCE) + "/ui_test.mjs", "download"},
                                 {{"CALVANE_NODE_MODULES", modules.string()},
                                  {"CALVANE_UI_URL", url},
                                  {"CALVANE_IMAGE", image_ref},
                                  {"CALVANE_OUTPUT", shown}},
                                 480s);
  EXPECT_EQ(r.code, 0) << r.output << "\nclient log:\n" << ReadFile(log);
  ExpectArchiveOf(downloads / name, image);
  fs::remove(downloads / name);
  ui.Stop();
}

TEST_F(WindowsE2E, SearchAndTagsAgainstTheCatalogStandIn) {
  CatalogServer api;
  ASSERT_TRUE(api.Start());
  api.Set(kCatalogSearch,
          {200, CodeDataList(calvane::Json::array({calvane::Json::object({{"name", "nginx"}, {"star_count", 42}})}))});
  auto env = Env({{"CALVANE_CATALOG_API", api.url()}, {"CALVANE_HUB_API", api.url()}});
  auto a = Argv({"search", "nginx", "-n", "5"});
  auto r = RunClientBinary(a[0], std::vector<std::string>(a.begin() + 1, a.end()), env, 240s);
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("nginx"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("42"), std::string::npos) << r.output;
  ASSERT_EQ(api.Requests(kCatalogSearch).size(), 1u);
  EXPECT_EQ(api.Requests(kCatalogSearch)[0].query, "page=1&page_size=5&query=nginx");

  api.Set(kCatalogTags, {200, "{\"code\":0,\"data\":{\"list\":[{\"tag_name\":\"1.27\",\"last_updated\":"
                              "\"2024-05-01T10:00:00Z\"}]}}"});
  env["CALVANE_MIRRORS"] = "off";
  auto t = Argv({"tags", "nginx"});
  auto tags = RunClientBinary(t[0], std::vector<std::string>(t.begin() + 1, t.end()), env, 240s);
  ASSERT_EQ(tags.code, 0) << tags.output;
  EXPECT_TRUE(std::regex_search(tags.output, std::regex(R"(\n1\.27 +2024-05-01)"))) << tags.output;
}

}  // namespace
