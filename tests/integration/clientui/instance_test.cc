// The interface as a real process: single instance through the lock file,
// reopening, stale lock lines, the port choice, the stop order seen from an
// open page, and a pull that survives SIGKILL.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "clientui/instance.h"
#include "clientui/server.h"
#include "multipull/pull/filename.h"
#include "platform/files.h"
#include "support/httplib.h"
#include "support/listener_fault.h"
#include "support/process.h"
#include "support/pull_e2e.h"
#include "support/registry_fixture.h"
#include "ui_client.h"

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

// One user's setup: home, config folder, and an xdg-open on PATH that only
// records the URLs it is given.
class UiUser {
 public:
  UiUser() {
    fs::create_directories(home_.path() / "bin");
    // The script writes next to itself through dirname "$0", so each user's record stays in that
    // user's own temporary home.
    WriteFile(home_.path() / "bin" / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/opened\"\n");
    // Without the execute bit the lookup on PATH would pass over the script.
    fs::permissions(home_.path() / "bin" / "xdg-open", fs::perms::owner_all);
  }
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
    extra["PATH"] = (home_.path() / "bin").string() + ":" + std::getenv("PATH");
    extra["XDG_DOWNLOAD_DIR"] = Downloads();
    return calvane::testing::ClientEnv(home_.str(), extra);
  }
  fs::path LockPath() const { return home_.path() / "config" / "calvane" / "ui.lock"; }
  fs::path HistoryPath() const { return home_.path() / "config" / "calvane" / "ui.json"; }
  std::string Downloads() const { return (home_.path() / "dl").string(); }
  std::string Opened() const {
    auto p = home_.path() / "bin" / "opened";
    // The file appears only with the first opened URL; before that the answer is an empty string.
    return fs::exists(p) ? ReadFile(p) : "";
  }
  fs::path Log(const std::string& name) const { return home_.path() / name; }

  // Starts an interface and waits for its published line (a new one: a
  // crashed instance leaves its old line behind).
  Process Start(const std::string& log, std::map<std::string, std::string> extra = {}) {
    std::string before = fs::exists(LockPath()) ? ReadFile(LockPath()) : "";
    auto p = Process::Start({kClient}, Env(std::move(extra)), Log(log).string());
    EXPECT_TRUE(Eventually([&] {
      if (!fs::exists(LockPath())) return false;
      std::string now = ReadFile(LockPath());
      return now.ends_with("\n") && now != before;
    }, 60s)) << ReadFile(Log(log));
    return p;
  }
  std::pair<int, std::string> Line() const {
    auto f = Fields(ReadFile(LockPath()));
    if (f.size() != 2) return {0, ""};
    return {static_cast<int>(*ParseInt64(f[0])), f[1]};
  }

 private:
  TempDir home_;
};

TEST(InstanceTest, SecondStartReopensTheFirstAndANormalStopEmptiesTheLock) {
  UiUser user;
  Process first = user.Start("first.log");
  auto [port, token] = user.Line();
  ASSERT_GE(port, kFirstPort);
  ASSERT_TRUE(WellFormedToken(token)) << token;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/open/" + token;
  ASSERT_TRUE(Eventually([&] { return ReadFile(user.Log("first.log")).find("Press Ctrl+C") != std::string::npos; }, 60s));
  EXPECT_EQ(ReadFile(user.Log("first.log")),
            "Calvane Client  " + url + "\nKeep this window open while downloading. Press Ctrl+C to exit.\n");

  for (const char* arg : {"", "ui"}) {
    std::vector<std::string> args;
    if (*arg) args.emplace_back(arg);
    auto second = calvane::testing::RunClientBinary(kClient, args, user.Env(), 30s);
    EXPECT_EQ(second.code, 0) << second.output;
    EXPECT_EQ(second.output, "Calvane Client  " + url + "\nReopening the running client.\n");
  }
  EXPECT_TRUE(Eventually([&] { return user.Opened() == url + "\n" + url + "\n" + url + "\n"; }, 60s)) << user.Opened();
  EXPECT_TRUE(first.running());

  ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.Wait(30s), 0);
  EXPECT_TRUE(ReadFile(user.Log("first.log")).ends_with("Stopping Calvane Client (terminal signal).\n"))
      << ReadFile(user.Log("first.log"));
  ASSERT_TRUE(fs::exists(user.LockPath()));
  EXPECT_EQ(fs::file_size(user.LockPath()), 0u);
  EXPECT_EQ(fs::status(user.LockPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(user.LockPath().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(InstanceTest, LockHeldWithAnUnusableLineIsNeverReopened) {
  // A program on a loopback port that answers HEAD without the instance header.
  httplib::Server impostor;
  impostor.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  int impostor_port = impostor.bind_to_any_port("127.0.0.1");
  ASSERT_GT(impostor_port, 0);
  // The thread is declared after the server, so it is joined before the server is destroyed. The
  // join can only finish because stop() at the end makes listen_after_bind return.
  std::jthread serving([&] { impostor.listen_after_bind(); });
  ASSERT_TRUE(calvane::testing::WaitForPort(impostor_port));
  std::string good_token(26, 'A');
  // Its answer carries a header, but for another token.
  impostor.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header(kInstanceHeader, InstanceId(std::string(26, 'B')));
  });

  // The lines differ in what is wrong: a port of 80, a token in lower case, a token one character
  // short, and finally a well-formed line whose port answers for a different token.
  const std::string lines[] = {
      "80 " + good_token + "\n",
      std::to_string(impostor_port) + " " + ToLower(good_token) + "\n",
      std::to_string(impostor_port) + " " + good_token.substr(0, 25) + "\n",
      std::to_string(impostor_port) + " " + good_token + "\n",
  };
  for (const auto& line : lines) {
    UiUser user;
    fs::create_directories(user.LockPath().parent_path());
    auto f = platform::File::OpenReadWrite(user.LockPath().string(), 0600);
    ASSERT_TRUE(f);
    // The test plays the running client by holding the one locked byte at kLockOffset, while the
    // line itself is written at offset 0. The file object lives to the end of the iteration, so
    // the lock is held for as long as the binary runs.
    ASSERT_TRUE(f->TryLockRange(kLockOffset, 1));
    ASSERT_TRUE(f->WriteAt(std::span<const char>(line.data(), line.size()), 0));
    auto r = calvane::testing::RunClientBinary(kClient, {}, user.Env(), 60s);
    EXPECT_EQ(r.code, 1) << line << r.output;
    EXPECT_EQ(r.output, "error: Calvane Client is already running but did not respond\n") << line;
    // With no proof that the port belongs to a running client, the URL and its token must not be
    // handed to a browser.
    EXPECT_EQ(user.Opened(), "") << line;
    EXPECT_EQ(ReadFile(user.LockPath()), line) << "the holder's line is left alone";
  }
  impostor.stop();
}

TEST(InstanceTest, ALockReleasedWhileWaitingIsTakenAndAStaleLineOverwritten) {
  UiUser user;
  fs::create_directories(user.LockPath().parent_path());
  auto f = platform::File::OpenReadWrite(user.LockPath().string(), 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->TryLockRange(kLockOffset, 1));
  std::string stale = "9235 " + std::string(26, 'Q') + "\n";
  ASSERT_TRUE(f->WriteAt(std::span<const char>(stale.data(), stale.size()), 0));
  auto p = Process::Start({kClient}, user.Env(), user.Log("ui.log").string());
  // The start waits on the held lock; releasing it lets it through.
  ASSERT_TRUE(f->Close());
  ASSERT_TRUE(Eventually([&] {
    auto [port, token] = user.Line();
    return port != 0 && token != std::string(26, 'Q');
  }, 60s)) << ReadFile(user.Log("ui.log"));
  kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0) << ReadFile(user.Log("ui.log"));
}

// A listening socket on the loopback port, or -1 when another program has it.
int HoldPort(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Earlier connections may linger in TIME_WAIT on that port.
  int one = 1;
  // On Linux this option does not allow binding to a port where another socket is listening, so -1
  // still means that the port is taken.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0) return fd;
  close(fd);
  return -1;
}

TEST(InstanceTest, TakenFirstPortMovesToTheNext) {
  // 9235 is held by this test, or else by another program (the interface of
  // a parallel test) that may let it go at any moment: an attempt where it
  // was freed before the start looked is tried again.
  UiUser user;
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    const int fd = HoldPort(kFirstPort);
    const std::string log = "ui-" + std::to_string(attempt) + ".log";
    Process p = user.Start(log);
    auto [port, token] = user.Line();
    // The port was taken when HoldPort tried it but free when the client looked, so this attempt
    // proves nothing. With fd valid the port was held throughout, and getting it would be a real
    // failure.
    if (fd < 0 && port == kFirstPort) {
      kill(p.pid(), SIGTERM);
      ASSERT_EQ(p.Wait(60s), 0) << ReadFile(user.Log(log));
      continue;
    }
    EXPECT_GT(port, kFirstPort);
    UiClient c(port);
    // Opening with the token answers with a redirect and sets the session cookie, with which the
    // page itself can then be loaded.
    EXPECT_EQ(c.Open(token).status, 303);
    EXPECT_EQ(c.Get("/").status, 200);
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.Wait(60s), 0) << ReadFile(user.Log(log));
    if (fd >= 0) close(fd);
    return;
  }
  FAIL() << "port 9235 was freed before every start";
}

// Reads an open page's event stream to its end: whether its last state
// said that the interface is stopping.
bool LastStateSaysStopping(UiClient::Events& stream) {
  bool stopping = false;
  for (std::string ev = stream.Next(); !ev.empty(); ev = stream.Next()) {
    auto j = ParseJSON(ev);
    if (!j) {
      ADD_FAILURE() << "not JSON: " << ev;
      return false;
    }
    stopping = (*j)["Stopping"] == true;
  }
  return stopping;
}

TEST(InstanceTest, BrowserShutdownSendsAFinalStoppingStateToOpenStreams) {
  UiUser user;
  Process p = user.Start("ui.log");
  auto [port, token] = user.Line();
  UiClient page(port);
  ASSERT_EQ(page.Open(token).status, 303);
  UiClient::Events stream(page);
  ASSERT_EQ(stream.status(), 200);
  auto first = ParseJSON(stream.Next());
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["Stopping"], false);

  UiClient other(port);
  other.set_cookie(page.cookie());
  auto down = other.Post("/shutdown", {});
  EXPECT_EQ(down.status, 204) << down.body;
  EXPECT_TRUE(LastStateSaysStopping(stream)) << "the last state before the stream ends says Stopping";
  EXPECT_EQ(p.Wait(30s), 0);
  EXPECT_TRUE(ReadFile(user.Log("ui.log")).ends_with("Stopping Calvane Client (browser request).\n"));
  EXPECT_EQ(fs::file_size(user.LockPath()), 0u);
}

TEST(InstanceTest, AWebServerThatStopsServingEndsTheRunWithItsError) {
  UiUser user;
  Process p = user.Start("ui.log");
  auto [port, token] = user.Line();
  UiClient page(port);
  ASSERT_EQ(page.Open(token).status, 303);
  UiClient::Events stream(page);
  ASSERT_EQ(stream.status(), 200);
  ASSERT_TRUE(ParseJSON(stream.Next()));

  // The listening socket fails under the running interface; the run wakes
  // instead of waiting for a signal that may never come.
  ASSERT_EQ(calvane::testing::ShutDownListener(p.pid(), port), "");
  ASSERT_EQ(p.Wait(60s), 1) << ReadFile(user.Log("ui.log"));
  EXPECT_TRUE(ReadFile(user.Log("ui.log"))
                  .ends_with("Press Ctrl+C to exit.\nerror: accept tcp 127.0.0.1:" + std::to_string(port) +
                             ": accept: invalid argument\n"))
      << ReadFile(user.Log("ui.log"));
  // It stopped as on quit: the open page heard that it was stopping.
  EXPECT_TRUE(LastStateSaysStopping(stream)) << "the last state before the stream ends says Stopping";
  EXPECT_EQ(fs::file_size(user.LockPath()), 0u);
}

TEST(InstanceTest, KilledDuringAPullTheNextStartShowsItPausedAndResumes) {
  for (const char* t : {"docker-registry", "skopeo", "curl", "openssl"}) {
    ASSERT_TRUE(calvane::testing::HaveTool(t)) << t << " is not installed (scripts/install-deps.sh provides it)";
  }
  calvane::testing::RegistryFixture reg;
  ASSERT_TRUE(reg.Start({.tls = true}));
  // Three 8 MiB chunks and a bit: the default chunk size of the interface.
  auto image = calvane::testing::SampleImage("amd64", {9000000, 9000000, 9000000});
  ASSERT_TRUE(reg.PushImage("demo/big", "v1", image));
  calvane::testing::TcpRelay relay(reg.port());
  ASSERT_TRUE(relay.ok());
  relay.bytes_per_second = 1 << 20;
  std::string ref = relay.host() + "/demo/big:v1";
  UiUser user;
  std::map<std::string, std::string> tls{{"SSL_CERT_FILE", reg.ca_file()}};
  std::string out = user.Downloads() + "/" + multipull::DefaultFilename(ref, "linux/amd64");

  {
    Process p = user.Start("first.log", tls);
    auto [port, token] = user.Line();
    UiClient c(port);
    ASSERT_EQ(c.Open(token).status, 303);
    // One stream, so chunks finish one after another and the resume state
    // records some while others are still missing.
    auto one = c.Post("/settings", {{"proxies", ""}, {"streams", "1"}});
    ASSERT_EQ(one.status, 204) << one.body;
    auto added = c.Post("/tasks", {{"image", ref}, {"platform", "linux/amd64"}, {"directory", user.Downloads()}});
    ASSERT_EQ(added.status, 204) << added.body;
    // Killed once the resume state records a finished chunk.
    ASSERT_TRUE(Eventually(
        [&] {
          if (!fs::exists(out + ".part.state.json")) return false;
          auto st = ParseJSON(ReadFile(out + ".part.state.json"));
          return st && (*st)["completed_chunks"].is_array() && !(*st)["completed_chunks"].empty();
        },
        120s))
        << ReadFile(user.Log("first.log")) << c.Get("/tasks").body;
    ASSERT_EQ(kill(p.pid(), SIGKILL), 0);
    EXPECT_EQ(p.Wait(30s), 128 + SIGKILL);
  }
  EXPECT_FALSE(fs::exists(out));
  EXPECT_NE(ReadFile(user.LockPath()), "") << "a crash leaves its line behind";

  relay.bytes_per_second = 0;
  Process p = user.Start("second.log", tls);
  auto [port, token] = user.Line();
  UiClient c(port);
  ASSERT_EQ(c.Open(token).status, 303);
  auto list = c.Get("/tasks");
  ASSERT_EQ(list.status, 200);
  auto at = list.body.find("data-state=\"");
  ASSERT_NE(at, std::string::npos) << list.body;
  std::string state = list.body.substr(at + 12, list.body.find('"', at + 12) - at - 12);
  EXPECT_TRUE(state == "paused" || state == "queued") << state;
  auto id_at = list.body.find("id=\"t-");
  std::string id = list.body.substr(id_at + 6, 26);
  int64_t before = relay.downstream_bytes.load();
  auto resumed = c.Post("/tasks/" + id + "/resume", {});
  ASSERT_EQ(resumed.status, 204) << resumed.body;
  ASSERT_TRUE(Eventually([&] { return fs::exists(out); }, 120s)) << ReadFile(user.Log("second.log"));
  EXPECT_LT(relay.downstream_bytes.load() - before, 27000000) << "only the missing chunks are fetched again";
  calvane::testing::ExpectArchiveOf(out, image);
  ASSERT_TRUE(Eventually([&] { return ReadFile(user.HistoryPath()).find("\"State\":\"done\"") != std::string::npos; }, 60s));
  kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0);
}

}  // namespace
}  // namespace calvane::clientui
