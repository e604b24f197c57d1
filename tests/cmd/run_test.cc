/*
 * Checks how errors become exit codes and stderr text, how SIGINT reaches a running command, and
 * which proxy lanes survive a reachability check. Main gives the run function a context, the
 * arguments and two writers, and the error that comes back decides the exit code. The interrupt
 * test signals its own process, so Main's handler must be in place before the first SIGINT and
 * stay until the command returns.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "cmd/calvane-client/cli.h"
#include "flags/flags.h"
#include "support/process.h"
#include "support/silent_port.h"

namespace calvane::cli {
namespace {

using namespace std::chrono_literals;

TEST(ExitCodeTest, Mapping) {
  // Both sentinels are wrapped, so the silent results 0 and 130 depend on finding the cause inside
  // the wrapping.
  Error help = Error::Wrap("parse", flags::kErrHelp);
  Error canceled = Error::Wrap("pull interrupted", kErrCanceled);
  struct Case {
    Error err;
    int code;
    std::string printed;
  } cases[] = {
      {Error(), 0, ""},
      {help, 0, ""},
      {canceled, 130, ""},
      {Error::New("usage: calvane-client ui"), 1, "error: usage: calvane-client ui\n"},
      {Error::Wrap("load .env", Error::New(".env:2: empty key")), 1, "error: load .env: .env:2: empty key\n"},
      {kErrDeadlineExceeded, 1, "error: context deadline exceeded\n"},
      // Joined errors share the one line; any control a server slipped in is text.
      {Error::Join({Error::New("round: \x1b[2J\rgone"), Error::New("save: \x07")}), 1,
       "error: round: \\x1b[2J\\rgone; save: \\x07\n"},
  };
  for (const auto& c : cases) {
    StringWriter err;
    EXPECT_EQ(ExitCode(c.err, err), c.code) << c.err.message();
    EXPECT_EQ(err.str(), c.printed);
  }
}

// The signal -> interrupt context -> 130 path, with a command that waits for
// the context and is interrupted twice while it "saves".
TEST(MainTest, InterruptGives130AndSecondSignalIsAbsorbed) {
  // Atomic because the command sets it while the sender thread polls it.
  std::atomic<bool> started{false};
  RunFunc blocking = [&](const Ctx& ctx, const std::vector<std::string>& args, Writer&, Writer& err) -> Result<void> {
    EXPECT_EQ(args, std::vector<std::string>{"pull"});
    started = true;
    // The 20 s limit turns a lost signal into an ordinary failure with exit code 1 instead of a
    // hang.
    if (!ctx->WaitFor(20s)) return Fail("not interrupted");
    // The handler must still be installed here, since the default action of SIGINT would end the
    // test process.
    kill(getpid(), SIGINT);  // a second Ctrl-C while saving
    std::this_thread::sleep_for(50ms);
    (void)WriteString(err, "interrupted, state saved\n");
    return Fail(Error::Wrap("pull", ctx->Err()));
  };
  // Polls up to 2000 times for 1 ms, so the signal normally follows the start of the command and
  // thus the handler's installation.
  std::jthread sender([&] {
    for (int i = 0; i < 2000 && !started; ++i) std::this_thread::sleep_for(1ms);
    kill(getpid(), SIGINT);
  });
  StringWriter out, err;
  EXPECT_EQ(Main({"pull"}, out, err, blocking), 130);
  EXPECT_EQ(err.str(), "interrupted, state saved\n");
  EXPECT_EQ(out.str(), "");
  // A null new action makes sigaction report the current handler without changing it.
  struct sigaction cur = {};
  sigaction(SIGINT, nullptr, &cur);
  EXPECT_EQ(cur.sa_handler, SIG_DFL) << "released on return";
}

TEST(MainTest, VersionAndErrorsThroughRun) {
  StringWriter out, err;
  EXPECT_EQ(Main({"--version"}, out, err), 0);
  EXPECT_EQ(out.str(), "calvane-client v2.1.0\n");
  EXPECT_EQ(err.str(), "");
  StringWriter out2, err2;
  EXPECT_EQ(Main({"ui", "extra"}, out2, err2), 1);
  EXPECT_EQ(err2.str(), "error: usage: calvane-client ui\n");
  EXPECT_EQ(out2.str(), "");
}

}  // namespace
}  // namespace calvane::cli

namespace calvane::cli {
namespace {

// Only a silent proxy is dropped, and only while another lane is left.
TEST(DropSilentProxiesTest, KeepsWhatAnswersAndNeverLeavesNoLane) {
  // Despite its name, this port counts as answering: the cases below keep its lane.
  testing::SilentPort up;
  ASSERT_FALSE(up.host().empty());
  const std::string dead = testing::ClosedLoopbackAddress();
  struct Case {
    std::string name;
    std::string proxies;
    std::vector<std::string> kept;  // lane IDs
    int warnings;
  } cases[] = {
      {"silent proxy and direct", "http://" + dead + ",direct", {"direct"}, 1},
      {"answering proxy and direct", "socks5://" + up.host() + ",direct", {"127.0.0.1", "direct"}, 0},
      {"silent and answering proxies", "http://" + dead + ",http://" + up.host(), {"127.0.0.1-2"}, 1},
      {"every proxy silent", "http://" + dead + ",socks5h://" + dead, {"127.0.0.1", "127.0.0.1-2"}, 0},
      {"system route", "", {"direct"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lanes = LoadLanes(c.proxies, "");
    ASSERT_TRUE(lanes) << lanes.error().message();
    StringWriter err;
    auto kept = DropSilentProxies(Background(), std::move(*lanes), err, 30s);
    std::vector<std::string> ids;
    for (const auto& l : kept) ids.push_back(l.id);
    EXPECT_EQ(ids, c.kept);
    int lines = 0;
    for (size_t at = err.str().find("warning: "); at != std::string::npos; at = err.str().find("warning: ", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, c.warnings) << err.str();
  }
  // An interrupted check drops nothing.
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the check starts, so the silent proxy that the first case drops is kept here,
  // without a warning.
  cancel();
  StringWriter err;
  auto lanes = LoadLanes("http://" + dead + ",direct", "");
  ASSERT_TRUE(lanes);
  EXPECT_EQ(DropSilentProxies(ctx, std::move(*lanes), err, 30s).size(), 2u);
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace calvane::cli
