// Runs the built calvane-client in its own working folder with a controlled
// environment and checks exit codes and both output streams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.h"

// POSIX leaves it to the program to declare this variable; no header has to do it.
extern char** environ;

namespace {

using calvane::testing::ClosedLoopbackAddress;
using calvane::testing::ReadFile;
using calvane::testing::TempDir;
using calvane::testing::WriteFile;
using namespace std::chrono_literals;

struct Outcome {
  // Stays -1 when the client could not be started or had to be killed at the deadline. Both output
  // strings are empty then.
  int code = -1;
  std::string out, err;
};

// The inherited environment without any CALVANE_ variable, with HOME and the
// config folder inside dir so no real deployment file is read.
std::vector<std::string> CleanEnv(const std::string& dir, const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // HOME and XDG_CONFIG_HOME are dropped here because new values are added below; keeping both
    // would leave two entries of one name. DOCKER_CONFIG gets no replacement.
    if (kv.starts_with("CALVANE_") || kv.starts_with("HOME=") || kv.starts_with("XDG_CONFIG_HOME=") ||
        kv.starts_with("DOCKER_CONFIG=")) {
      continue;
    }
    env.push_back(kv);
  }
  env.push_back("HOME=" + dir);
  env.push_back("XDG_CONFIG_HOME=" + dir + "/config");
  // Entries are appended, not replaced, so extra should name only variables that are not in the
  // list yet. CALVANE_ names always qualify, as the loop above removed them.
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// wrapper, when given, runs the client (for example in a namespace of its
// own); its first word is a full path.
Outcome RunClient(const TempDir& dir, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& extra = {},
                  const std::vector<std::string>& wrapper = {}) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(CALVANE_CLIENT_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // The pointers refer to the strings inside argv, so argv must not change from here until the
  // spawn. The same holds for env below.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  auto env = CleanEnv(dir.str(), extra);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // Output goes to files and not to pipes, so the client cannot block on a full pipe while this
  // function only waits. Both files lie in the test's folder and are truncated on each run, so one
  // folder can serve many runs.
  std::string out_path = dir.str() + "/.stdout", err_path = dir.str() + "/.stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the child in the order they are added. The change of folder is what makes
  // the client find the .env that a test wrote there.
  posix_spawn_file_actions_addchdir_np(&fa, dir.str().c_str());
  // An empty standard input means that a read ends at once and never waits for a terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so the first word has to be a path already.
  int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  Outcome o;
  if (rc != 0) return o;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // With WNOHANG the call returns 0 while the child runs and its pid once it has ended, which also
  // fills in status.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The killed child still has to be collected, or it would remain as a zombie.
      waitpid(pid, &status, 0);
      return o;
    }
    std::this_thread::sleep_for(5ms);
  }
  // A death by signal is reported the way a shell does it: SIGTERM, number 15, gives 143. Exit
  // codes and signals can therefore be compared through one number.
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The files are read only after the child has ended, so its output is complete.
  o.out = ReadFile(out_path);
  o.err = ReadFile(err_path);
  return o;
}

// The running program holds passwords: it never leaves a core file. Seen
// while a pull waits on a registry that accepts and never answers.
TEST(ClientE2ETest, RunningPullHasCoreDumpsOff) {
  // Close-on-exec keeps the listening socket out of the client started below.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zeroed address, so the kernel picks a free one; getsockname reads
  // it back for the image name.
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into this queue by itself, so the client can connect before
  // accept is called.
  ASSERT_EQ(::listen(lfd, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  TempDir dir;
  const std::string image = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x/y:1";
  // The child starts with core files allowed, so only the program can turn them off.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
  rlimit allowed{RLIM_INFINITY, RLIM_INFINITY};
  // Raising the hard limit needs privilege. Without it the soft limit goes up to the existing hard
  // limit, which any user may do.
  if (::setrlimit(RLIMIT_CORE, &allowed) != 0) {
    allowed = {saved.rlim_max, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &allowed), 0);
  }
  // With a hard limit of 0 the client would show zeros without doing anything, and the test would
  // prove nothing.
  if (allowed.rlim_cur == 0) GTEST_SKIP() << "core files are off for this user already (hard limit 0)";
  // A child takes over the limits in force when it is started. The raised limit must therefore be
  // set before this call, and the test's own limit is restored right after it.
  auto proc = calvane::testing::Process::Start(
      {CALVANE_CLIENT_PATH, "pull", image, "-insecure", "-proxies", "direct", "-o", dir.str() + "/x.tar"},
      {{"HOME", dir.str()}, {"XDG_CONFIG_HOME", dir.str() + "/config"}});
  (void)::setrlimit(RLIMIT_CORE, &saved);
  ASSERT_GT(proc.pid(), 0);
  // Its first request arriving means the program is past its start-up.
  pollfd p{lfd, POLLIN, 0};
  // The wait is bounded at 60 seconds, so a client that never connects fails the test instead of
  // hanging it.
  ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the pull never connected";
  int conn = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  // Read while the connection is open and unanswered, so the pull is still waiting. The entry
  // under /proc disappears with the process, so this has to come before Stop.
  std::string limits = ReadFile("/proc/" + std::to_string(proc.pid()) + "/limits");
  ::close(conn);
  ::close(lfd);
  proc.Stop();
  auto at = limits.find("Max core file size");
  ASSERT_NE(at, std::string::npos) << limits;
  // Cuts out the one line. If it were the last and had no newline, the count would run past the
  // end and substr would take the rest.
  std::string line = limits.substr(at, limits.find('\n', at) - at);
  // The two columns are the soft and the hard limit, and both must be 0. The \s after the second
  // one keeps a longer number that starts with 0 from matching.
  EXPECT_TRUE(std::regex_search(line, std::regex(R"(Max core file size\s+0\s+0\s)"))) << line;
}

// The version is printed without touching .env, while a pull in the same folder stops at the
// broken first line. The second half shows that the file really is one the client refuses.
TEST(ClientE2ETest, VersionIgnoresMalformedEnvFile) {
  TempDir dir;
  WriteFile(dir.path() / ".env", "this line is broken\n");
  for (const char* v : {"-V", "--version"}) {
    auto o = RunClient(dir, {v});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "calvane-client v2.1.0\n");
    EXPECT_EQ(o.err, "");
  }
  auto o = RunClient(dir, {"pull", "alpine"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: load .env: .env:1: expected KEY=VALUE\n");
}

// A loopback registry address where nothing listens: a pull that gets past
// its options fails at once, without leaving the machine.
std::string DeadRegistryImage(const std::string& repo = "x/y:1") {
  return ClosedLoopbackAddress() + "/" + repo;
}
// Only the fixed start of the message; the causes that follow depend on the sources tried.
constexpr const char* kNoUpstream = "error: no available upstream: ";

TEST(ClientE2ETest, ExitCodesAndErrorLines) {
  TempDir dir;
  std::string dead = DeadRegistryImage();
  // Parse errors and unknown commands end with one of these two hints. Errors about a value that
  // parsed but is not allowed, such as "-c 0", come without one.
  const std::string pull_hint = "Run \"calvane-client pull -h\" for the options.\n";
  const std::string commands_hint = "Run \"calvane-client -h\" for the commands.\n";
  // The last entry of the pull's option list, so finding it shows that the list was printed to its
  // end.
  const std::string pull_options_end = "  -user string\n    \tGateway Basic Auth username\n";
  // The stream limit applies to the product: 400 streams are allowed on one lane, but 3 lanes x
  // 400 make 1200, above 1024. The largest 32-bit int still parses as a -c value and is refused by
  // the same limit. For the chunk size, 512K is 524288 bytes, below the minimum of 1048576.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;     // standard error, whole
    std::string out_has;  // a part of standard output ("" = it stays empty)
  } cases[] = {
      {{"-V", "ubuntu"}, 1, "error: flag provided but not defined: -V\n" + pull_hint, ""},
      {{"pull", "-insecure", dead, "-V"}, 1, "error: flag provided but not defined: -V\n" + pull_hint, ""},
      {{"pull", dead, "-c", "x"}, 1, "error: invalid value \"x\" for flag -c: parse error\n" + pull_hint, ""},
      {{"ui", "extra"}, 1, "error: usage: calvane-client ui\n", ""},
      {{"pull", "-image", "a", "b"}, 1, "error: specify the images either positional or with -image, not both\n", ""},
      {{"pull", "-c", "0", dead}, 1, "error: -c must be positive, or 0 with -listen for receive-only mode\n", ""},
      {{dead, "-chunk-size", "512K"}, 1,
       "error: -chunk-size must be between 1048576 and 33554432 bytes (1MiB..32MiB)\n", ""},
      {{"pull", dead, "-u", "only-user"}, 1,
       "error: registry credentials must include both -registry-user and -registry-password\n", ""},
      {{"pull", dead, "-url", "gw.example"}, 1,
       "error: Basic Auth is required for gateway gw.example; pass -user/-password or set "
       "CALVANE_AUTH_USER/CALVANE_AUTH_PASSWORD\n",
       ""},
      {{"pull", dead, "-c", "2147483647"}, 1,
       "error: too many streams: 1 lane(s) x 2147483647 stream(s) per lane is more than 1024\n", ""},
      {{"pull", dead, "-proxies", "direct,direct,direct", "-c", "400"}, 1,
       "error: too many streams: 3 lane(s) x 400 stream(s) per lane is more than 1024\n", ""},
      {{"assist", "-c", "2147483647", "http://127.0.0.1:1/session/x"}, 1,
       "error: too many streams: 1 lane(s) x 2147483647 stream(s) per lane is more than 1024\n", ""},
      {{"pull", dead, "-o", "/dev/null"}, 1,
       "error: cannot write the archive: /dev/null is a device, not a regular file\n", ""},
      {{"pull", dead, "-p", "linux/386"}, 1,
       "error: unsupported platform \"linux/386\" (supported: linux/amd64, linux/arm64)\n", ""},
      // Near misses of a command word never reach a registry as an image.
      {{"pul", "-o", "x.tar"}, 1,
       "error: unknown command \"pul\"; did you mean \"pull\"? To pull an image of that name, write: "
       "calvane-client pull pul\n" + commands_hint,
       ""},
      {{"hlep"}, 1,
       "error: unknown command \"hlep\"; did you mean \"help\"? To pull an image of that name, write: "
       "calvane-client pull hlep\n" + commands_hint,
       ""},
      {{"help", "pul"}, 1, "error: unknown command \"pul\"\n" + commands_hint, ""},
      {{"search"}, 1, "error: search requires one argument and a positive -n\n", ""},
      {{"tags", "-n", "0", "nginx"}, 1, "error: tags requires one argument and a positive -n\n", ""},
      {{"assist"}, 1, "error: usage: calvane-client assist <http://target:port/session/id> [flags]\n", ""},
      {{"assist", "-c", "0", "http://127.0.0.1:1/session/x"}, 1, "error: -c must be positive for assist\n", ""},
      {{"assist", "http:///session/x"}, 1, "error: invalid assist session URL \"http:///session/x\"\n", ""},
      {{"assist", "-bogus", "http://127.0.0.1:1/session/x"}, 1,
       "error: flag provided but not defined: -bogus\nRun \"calvane-client assist -h\" for the options.\n", ""},
      // Help goes to standard output.
      {{"pull", "-h"}, 0, "", pull_options_end},
      {{"pull", dead, "--help"}, 0, "", pull_options_end},
      {{"help", "pull"}, 0, "", pull_options_end},
      {{"assist", "-h"}, 0, "", "Usage of calvane-client assist:\n"},
      {{"help", "assist"}, 0, "", "  -proxy-file string\n    \tplain-text file listing one proxy URL per line\n"},
      {{"-help"}, 0, "", "\nCommands:\n  ui      Open the local browser interface\n  pull    "},
      {{"--help"}, 0, "", "\nCommands:\n  ui      Open the local browser interface\n  pull    "},
      {{"help"}, 0, "", "\nCommands:\n  ui      Open the local browser interface\n  pull    "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto o = RunClient(dir, c.args);
    EXPECT_EQ(o.code, c.code);
    // Standard error is compared whole, so an extra line, such as the start of a pull, fails the
    // case too.
    EXPECT_EQ(o.err, c.err);
    if (c.out_has.empty()) {
      EXPECT_EQ(o.out, "") << "only the version, help and catalog tables go to stdout";
    } else {
      EXPECT_NE(o.out.find(c.out_has), std::string::npos) << o.out;
    }
  }
  auto help = RunClient(dir, {"pull", "-h"});
  // Fixes the order at the top of the help: purpose, blank line, usage, then the options beginning
  // with -c.
  EXPECT_TRUE(help.out.starts_with(
      "Pull one image for one platform and write it as a Docker image archive (\"pull\" may be left out).\n\n"
      "Usage: calvane-client pull IMAGE [options] | -image IMAGE [options]\n"
      "  -c int\n"))
      << help.out;
  for (const char* part : {"\nExamples:\n  calvane-client pull ubuntu:22.04\n", "\nEnvironment:\n  CALVANE_URL, ",
                           "\nExit codes:\n  0    ", "\n  130  interrupted", "  -q\tquiet: print nothing but errors\n"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  auto assist = RunClient(dir, {"assist", "http://127.0.0.1:1/session/x"});
  // These arguments are accepted, so the command goes on to connect to port 1 on loopback. Only
  // the end of the message is compared.
  EXPECT_EQ(assist.code, 1);
  EXPECT_TRUE(assist.err.ends_with("Couldn't connect to server\n")) << assist.err;
  // Past the options the pull starts: its first line, then the failure.
  for (const auto& args : std::vector<std::vector<std::string>>{{"pull", dead, "-insecure"}, {dead, "-insecure"}}) {
    auto o = RunClient(dir, args);
    EXPECT_EQ(o.code, 1) << o.err;
    // The image comes first in one argument list and follows "pull" in the other; both must take
    // the same path and print the same first line.
    EXPECT_TRUE(o.err.starts_with("initializing " + dead + " (linux/amd64)...\n" + kNoUpstream)) << o.err;
    EXPECT_EQ(o.out, "");
  }
  // -q: nothing but the error.
  auto quiet = RunClient(dir, {"pull", dead, "-insecure", "-q"});
  EXPECT_EQ(quiet.code, 1);
  // The "initializing" line is missing here, so the error is the very first thing printed.
  EXPECT_TRUE(quiet.err.starts_with(kNoUpstream)) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  // "pull WORD" sends a near miss as the image it names.
  auto explicit_pull =
      RunClient(dir, {"pull", "pul", "-mirror", "off", "-proxies", "http://" + ClosedLoopbackAddress()});
  // Without the word "pull" the same name is refused as a near miss. Here it is accepted, and the
  // proxy on a closed loopback port stops the requests on this machine.
  EXPECT_TRUE(explicit_pull.err.starts_with("initializing pul (linux/amd64)...\n")) << explicit_pull.err;
}

// A first word that is neither a command nor close to one is pulled as an
// image; when every source fails, the causes share the one error line. In a
// network namespace of its own, so the Docker Hub names fail at once.
TEST(ClientE2ETest, WordPulledAsImageFailsOnOneErrorLine) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  if (!calvane::testing::HaveTool("unshare")) GTEST_SKIP() << "unshare is needed";
  // Being root is not enough in some containers, so the call is tried once with a harmless
  // command.
  if (calvane::testing::Run({"unshare", "--net", "true"}).code != 0) GTEST_SKIP() << "unshare --net is not permitted here";
  TempDir dir;
  // "version" looks like a command but is neither in the table nor close to a word in it, so it is
  // treated as an image name.
  auto o = RunClient(dir, {"version"}, {}, {"/usr/bin/unshare", "--net"});
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_EQ(o.out, "");
  auto at = o.err.find("error: ");
  ASSERT_NE(at, std::string::npos) << o.err;
  EXPECT_TRUE(o.err.substr(at).starts_with("error: no available upstream: ")) << o.err;
  // The first newline after "error: " must be the last character of the output, which proves that
  // the message is one line and ends the stream.
  EXPECT_EQ(o.err.find('\n', at), o.err.size() - 1) << o.err;
  // The causes are joined with "; ", so finding it means that more than one source is named.
  EXPECT_NE(o.err.find("; "), std::string::npos) << "several sources were tried: " << o.err;
}

TEST(ClientE2ETest, EnvFileAndEnvironmentReachThePull) {
  TempDir dir;
  // The .env sets what the environment lacks; a set variable (even empty) wins.
  WriteFile(dir.path() / ".env",
            "export CALVANE_PROXIES=\"http://[::1\"\nCALVANE_REGISTRY_USER=u\nCALVANE_REGISTRY_PASSWORD='p'\n");
  std::string dead = DeadRegistryImage();
  // The proxy address lacks its closing bracket, so the pull can only fail on it if the value was
  // taken from .env. The file also exercises the "export " prefix and both kinds of quotes.
  auto bad = RunClient(dir, {dead, "-insecure"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(bad.err.starts_with("error: ")) << "proxy list from .env is used: " << bad.err;
  auto env_wins = RunClient(dir, {dead, "-insecure"}, {{"CALVANE_PROXIES", ""}});
  // The variable is set but empty, which hides the bad list in .env; the pull then gets past its
  // options.
  EXPECT_TRUE(env_wins.err.starts_with("initializing ")) << env_wins.err;
  auto ui = RunClient(dir, {"ui"});
  // The interface reads the same .env and refuses the same list, but with a fixed message that
  // does not repeat the value.
  EXPECT_EQ(ui.err, "error: invalid proxy configuration in environment\n");
  auto secrets = RunClient(dir, {"-h"}, {{"CALVANE_REGISTRY_PASSWORD", "regsecret"}, {"CALVANE_PROXIES", ""}});
  EXPECT_EQ(secrets.code, 0);
  EXPECT_EQ(secrets.err.find("regsecret"), std::string::npos);
}

TEST(ClientE2ETest, DeploymentFileIsReadButNeverPrinted) {
  TempDir dir;
  // CleanEnv points XDG_CONFIG_HOME at the config folder inside dir, so this is where the client
  // looks for the file.
  std::filesystem::create_directories(dir.path() / "config/calvane");
  WriteFile(dir.path() / "config/calvane/deployment.env", "CALVANE_DEFAULT_GATEWAY_PASSWORD=\"hunter2\n");
  std::string dead = DeadRegistryImage();
  auto o = RunClient(dir, {dead, "-insecure"});
  EXPECT_EQ(o.code, 1);
  // The quote in the file is never closed, on the line that holds the password. The message gives
  // the line number and the kind of mistake, and the next check makes sure that the line itself is
  // not quoted.
  EXPECT_TRUE(o.err.ends_with(":1: unterminated quoted value\n")) << o.err;
  EXPECT_EQ(o.err.find("hunter2"), std::string::npos);
  // With a URL given the file is not read; -url= then turns the gateways off
  // again, so the pull goes to the (dead) registry alone.
  auto with_url = RunClient(dir, {dead, "-insecure", "-url="}, {{"CALVANE_URL", "https://gw.invalid"}});
  EXPECT_TRUE(with_url.err.starts_with("initializing ")) << with_url.err;
  // Reaching the upstream error shows that the broken deployment file did not stop this pull.
  EXPECT_NE(with_url.err.find(kNoUpstream), std::string::npos) << with_url.err;
  auto ui = RunClient(dir, {"ui"}, {{"CALVANE_URL", "gw.example"}});
  // The broken file is still in place; the exact match shows that the setting from the environment
  // is reported, not the file's unclosed quote.
  EXPECT_EQ(ui.err, "error: invalid Gateway configuration in environment\n");
}

}  // namespace
