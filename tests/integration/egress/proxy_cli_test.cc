// A bad proxy list given to the pull command fails with the list's own
// message before any lane is used: the loopback "registry" of the image
// reference never sees a request.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/proxy_env.h"
#include "support/proxy_fixture.h"

namespace {

namespace t = calvane::testing;

struct Case {
  std::string name;
  std::vector<std::string> args;           // after "pull IMAGE -insecure"
  std::map<std::string, std::string> env;  // added to the environment
  std::string err_prefix;                  // standard error starts with this
  bool whole = true;                       // ... and is exactly it
};

TEST(ProxyCLI, BadProxyListsFailBeforeAnyRequest) {
  t::TempDir dir;
  std::string error;
  auto registry = t::RecordingTarget::Start(nullptr, &error);
  ASSERT_TRUE(registry) << error;
  const std::string image = "127.0.0.1:" + std::to_string(registry->port()) + "/owner/app:v1";
  t::WriteFile(dir.path() / "bad.txt", "direct\n# office\nsocks4://gate.example:1080\n");
  const std::string missing = (dir.path() / "missing.txt").string();

  const std::vector<Case> cases = {
      {"unsupported scheme", {"-proxies", "ftp://files.example:21"}, {},
       "error: lane \"files.example\" has unsupported proxy scheme \"ftp\"\n"},
      {"unparsable entry after a good one", {"-proxies", "direct,http://[::1"}, {},
       "error: parse proxy \"http://[::1\": parse \"http://[::1\": ", false},
      {"bad entry in the file", {"-proxy-file", (dir.path() / "bad.txt").string()}, {},
       "error: lane \"gate.example\" has unsupported proxy scheme \"socks4\"\n"},
      {"missing file", {"-proxy-file", missing}, {},
       "error: read proxy file \"" + missing + "\": open " + missing + ": no such file or directory\n"},
      {"from the environment", {}, {{"CALVANE_PROXIES", "gopher://g:70"}},
       "error: lane \"g\" has unsupported proxy scheme \"gopher\"\n"},
  };
  // No proxy variable may send the (refused) pull anywhere else either.
  t::ScopedProxyEnv no_proxies({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Its own working folder and HOME, so no .env or deployment file is read.
    std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\" 2>&1 >/dev/null", dir.str(),
                                     CALVANE_CLIENT_PATH, "pull", image, "-insecure"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::string> env = {{"HOME", dir.str()}, {"XDG_CONFIG_HOME", dir.str() + "/config"},
                                              {"CALVANE_PROXIES", ""}, {"CALVANE_PROXY_FILE", ""},
                                              {"CALVANE_URL", ""}, {"CALVANE_URLS", ""}};
    for (const auto& [k, v] : c.env) env[k] = v;
    auto r = t::Run(argv, env, std::chrono::seconds(30));
    EXPECT_EQ(r.code, 1) << r.output;
    if (c.whole) {
      EXPECT_EQ(r.output, c.err_prefix);
    } else {
      EXPECT_EQ(r.output.substr(0, c.err_prefix.size()), c.err_prefix) << r.output;
      EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << "one error line: " << r.output;
    }
    EXPECT_TRUE(registry->seen().empty()) << "a request reached the registry";
  }
}

}  // namespace
