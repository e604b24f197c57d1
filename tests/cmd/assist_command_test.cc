/*
 * Hands argument lists and a fake environment to RunAssistCommand and catches the resulting
 * settings in a callback, so no session is ever contacted. Each table row either expects a refusal
 * before the callback runs, or the exact settings the callback receives. A second test covers help
 * and parse errors, which come back as error kinds and leave the error writer empty.
 */
#include <gtest/gtest.h>

#include "cmd/calvane-client/cli.h"
#include "cmd/calvane-client/commands.h"
#include "cmd/fake_env.h"
#include "flags/flags.h"

namespace calvane::cli {
namespace {

const char* const kURL = "http://10.0.0.2:9234/session/abc";

TEST(AssistCommandTest, OptionsBecomeTheRunsSettings) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> vars;
    std::string error;  // "" : the run starts
    // 0 means that -c was not given. An explicit "-c 0" is refused, so the command has to tell an
    // absent option from a zero value.
    int streams = 0;
    std::string url, node;
    std::vector<std::string> lanes;  // lane IDs
  } cases[] = {
      {"bare", {kURL}, {}, "", 0, kURL, "", {"direct"}},
      {"trimmed", {"  " + std::string(kURL) + "/ ", "-node-id", "  desk-7 "}, {}, "", 0,
       std::string(kURL) + "/", "desk-7", {"direct"}},
      {"options after the URL", {kURL, "-c", "3", "--node-id=n"}, {}, "", 3, kURL, "n", {"direct"}},
      {"two proxies", {"-proxies", "http://127.0.0.1:3128, socks5://127.0.0.1:1080", "-c", "2", kURL}, {}, "", 2,
       kURL, "", {"127.0.0.1", "127.0.0.1-2"}},
      {"proxies from the environment", {kURL}, {{"CALVANE_PROXIES", "http://127.0.0.1:3128"}}, "", 0, kURL, "",
       {"127.0.0.1"}},
      {"no URL", {}, {}, "usage: calvane-client assist <http://target:port/session/id> [flags]"},
      {"two URLs", {kURL, kURL}, {}, "usage: calvane-client assist <http://target:port/session/id> [flags]"},
      {"-c 0", {"-c", "0", kURL}, {}, "-c must be positive for assist"},
      {"-c -2", {kURL, "-c=-2"}, {}, "-c must be positive for assist"},
      {"bad proxy", {"-proxies", "ftp://127.0.0.1:21", kURL}, {}, "lane \"127.0.0.1\" has unsupported proxy scheme \"ftp\""},
      {"unknown option", {"-listen", ":1", kURL}, {}, "flag provided but not defined: -listen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env{c.vars};
    StringWriter err;
    bool ran = false;
    multipull::AssistOptions got;
    auto r = RunAssistCommand(Background(), c.args, err, env.Get(), [&](const Ctx&, multipull::AssistOptions o) {
      ran = true;
      got = std::move(o);
      return Result<void>();
    });
    // A refused command line must fail before the callback is reached, so ran has to be still
    // false here.
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
      EXPECT_FALSE(ran);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(ran);
    EXPECT_EQ(got.per_proxy_concurrency, c.streams);
    EXPECT_EQ(got.session_url, c.url);
    EXPECT_EQ(got.node_id, c.node);
    std::vector<std::string> ids;
    for (const auto& l : got.lanes) ids.push_back(l.id);
    EXPECT_EQ(ids, c.lanes);
    EXPECT_EQ(got.stall_timeout, Duration::zero());
    EXPECT_EQ(got.probe_size, 0);
    // The run gets the caller's own writer by address, so that writer must outlive the run.
    EXPECT_EQ(got.stderr_writer, &err);
  }
}

TEST(AssistCommandTest, HelpAndParseErrorsPrintThePlainUsage) {
  // The command prints nothing itself: the dispatcher shows the help on
  // standard output, or the error with a pointer to -h.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"-bogus", kURL}}) {
    StringWriter err;
    auto r = RunAssistCommand(Background(), args, err, FakeEnv{}.Get(),
                              [](const Ctx&, multipull::AssistOptions) { return Result<void>(); });
    ASSERT_FALSE(r);
    // The two error kinds exclude each other: -h yields only kErrHelp and the unknown option only
    // kErrBadUsage.
    EXPECT_EQ(r.error().Is(flags::kErrHelp), args[0] == "-h");
    EXPECT_EQ(r.error().Is(flags::kErrBadUsage), args[0] != "-h");
    EXPECT_EQ(err.str(), "");
  }
  std::string help = CommandHelp(*FindCommand("assist"), FakeEnv{}.Get());
  EXPECT_NE(help.find("\n\nUsage of calvane-client assist:\n  -c int\n    \tfixed streams (default 4 on the system or "
                      "direct route, 1 per explicit proxy)\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("  -proxy-file string\n"), std::string::npos) << help;
}

}  // namespace
}  // namespace calvane::cli
