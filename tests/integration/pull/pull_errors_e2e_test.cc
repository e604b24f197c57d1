// The built calvane-client's error lines for what a user can mend: a
// registry or proxy that does not answer, a plain-HTTP registry, a login
// that is missing or refused. Each against a real server on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/hostile_registry.h"
#include "support/process.h"
#include "support/silent_port.h"
#include "support/proxy_fixture.h"
#include "support/pull_e2e.h"
#include "support/registry_fixture.h"
#include "support/tools.h"

namespace {

using namespace calvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kClient = CALVANE_CLIENT_PATH;
constexpr const char* kHint = "HTTP registry requires -insecure";

class PullErrorsE2E : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_TOOLS("docker-registry", "skopeo", "curl", "openssl", "htpasswd", "tinyproxy"); }

  struct Case {
    std::string name;
    std::vector<std::string> args;          // after "pull"; "-o" is added
    std::map<std::string, std::string> env;
    std::vector<std::string> has;           // parts of the output
    std::vector<std::string> lacks;         // texts that must not appear
    std::string ends_with;                  // the output's end ("" = not checked)
  };

  void Check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fs::path out = work_.path() / "out.tar";
      std::vector<std::string> args{"pull"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.insert(args.end(), {"-o", out.string()});
      // The silent cases wait out the connection time limits (30 s).
      auto r = RunClientBinary(kClient, args, ClientEnv(home_.str(), c.env), 180s);
      EXPECT_EQ(r.code, 1) << r.output;
      for (const auto& h : c.has) EXPECT_NE(r.output.find(h), std::string::npos) << h << "\n" << r.output;
      for (const auto& l : c.lacks) EXPECT_EQ(r.output.find(l), std::string::npos) << l << "\n" << r.output;
      if (!c.ends_with.empty()) {
        EXPECT_TRUE(r.output.ends_with(c.ends_with)) << r.output;
      }
      // One error line, however many attempts were made.
      size_t first = r.output.find("error: ");
      EXPECT_NE(first, std::string::npos) << r.output;
      EXPECT_EQ(r.output.find('\n', first), r.output.size() - 1) << "one line: " << r.output;
      EXPECT_FALSE(fs::exists(out)) << r.output;
    }
  }

  TempDir home_, work_;
};

// Nothing listening, or a port that never answers, is the registry's
// silence: named as such, without the -insecure hint, with or without
// -insecure (a plain-HTTP attempt on the same port cannot help).
TEST_F(PullErrorsE2E, RegistryThatDoesNotAnswerIsNamed) {
  const std::string dead = ClosedLoopbackAddress();
  calvane::testing::SilentPort silent;
  ASSERT_FALSE(silent.host().empty());
  std::vector<Case> cases = {
      {.name = "refused",
       .args = {dead + "/x/y:1", "-proxies", "direct"},
       .has = {"error: no available upstream: " + dead + ": ", "registry " + dead + " does not answer: "},
       .lacks = {"-insecure", "Get \"http://"}},
      {.name = "refused, -insecure",
       .args = {dead + "/x/y:1", "-proxies", "direct", "-insecure"},
       .has = {"registry " + dead + " does not answer: "},
       .lacks = {kHint, "Get \"http://"}},
      {.name = "silent",
       .args = {silent.host() + "/x/y:1", "-proxies", "direct"},
       .has = {"registry " + silent.host() + " does not answer: "},
       .lacks = {"-insecure"}},
  };
  Check(cases);
}

// The hint appears exactly when plain HTTP reaches a registry.
TEST_F(PullErrorsE2E, InsecureHintOnlyForAPlainHTTPRegistry) {
  RegistryFixture plain, tls;
  ASSERT_TRUE(plain.Start());
  ASSERT_TRUE(tls.Start({.tls = true}));
  auto image = SampleImage("amd64", {4000});
  ASSERT_TRUE(plain.PushImage("demo/app", "v1", image));
  ASSERT_TRUE(tls.PushImage("demo/app", "v1", image));
  std::vector<Case> cases = {
      {.name = "plain HTTP registry",
       .args = {plain.host() + "/demo/app:v1", "-proxies", "direct"},
       .has = {"error: no available upstream: " + plain.host() + ": "},
       .ends_with = std::string(kHint) + "\n"},
      // Its certificate is signed by a CA that is not trusted here.
      {.name = "untrusted certificate",
       .args = {tls.host() + "/demo/app:v1", "-proxies", "direct"},
       .has = {"error: no available upstream: " + tls.host() + ": "},
       .lacks = {"-insecure", "does not answer"}},
  };
  Check(cases);
}

// A 401 says what to do: log in when no login was given, or that the
// given one was refused. The password never shows.
TEST_F(PullErrorsE2E, LoginNeededOrRefused) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start({.tls = true, .htpasswd = true}));
  ASSERT_TRUE(reg.PushImage("private/app", "v1", SampleImage("amd64", {4000})));
  const std::string ref = reg.host() + "/private/app:v1";
  const std::map<std::string, std::string> trust = {{"SSL_CERT_FILE", reg.ca_file()}};
  std::vector<Case> cases = {
      {.name = "no login",
       .args = {ref, "-proxies", "direct"},
       .env = trust,
       .has = {"registry " + reg.host() + " needs a login: -u/-P"},
       .lacks = {"refused the login", "-insecure"}},
      {.name = "wrong password",
       .args = {ref, "-proxies", "direct", "-u", reg.user(), "-P", "not-" + reg.password()},
       .env = trust,
       .has = {"registry " + reg.host() + " refused the login of \"" + reg.user() + "\": "},
       .lacks = {"needs a login", "not-" + reg.password(), "-insecure"}},
  };
  Check(cases);
}

// A proxy that does not answer is named as the proxy, its password hidden;
// the registry behind it is not blamed.
TEST_F(PullErrorsE2E, ProxyThatDoesNotAnswerIsNamed) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start());
  ASSERT_TRUE(reg.PushImage("demo/app", "v1", SampleImage("amd64", {4000})));
  const std::string dead = ClosedLoopbackAddress();
  const std::string ref = reg.host() + "/demo/app:v1";
  std::vector<Case> cases = {
      {.name = "http proxy with a login",
       .args = {ref, "-insecure", "-proxies", "http://user:s3cret@" + dead},
       .has = {"proxy http://user:xxxxx@" + dead + " does not answer: "},
       .lacks = {"s3cret", "registry " + reg.host() + " does not answer"}},
      {.name = "socks5 proxy",
       .args = {ref, "-insecure", "-proxies", "socks5://" + dead},
       .has = {"proxy socks5://" + dead + " does not answer: "},
       .lacks = {"registry " + reg.host() + " does not answer"}},
      {.name = "system route's proxy",
       .args = {ref, "-insecure"},
       .env = {{"HTTP_PROXY", "http://" + dead}, {"HTTPS_PROXY", "http://" + dead}, {"NO_PROXY", ""}, {"no_proxy", ""}},
       .has = {"proxy http://" + dead + " does not answer: "},
       .lacks = {"registry " + reg.host() + " does not answer"}},
  };
  Check(cases);
}

// A lane whose proxy takes no connection is dropped with one warning line
// (password hidden) and the pull goes on over the other lanes; a proxy that
// answers keeps its lane and no warning is printed.
TEST_F(PullErrorsE2E, LaneOfASilentProxyIsDroppedWithAWarning) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start());
  auto image = SampleImage("amd64", {300000, 500000});
  ASSERT_TRUE(reg.PushImage("demo/app", "v1", image));
  std::string error;
  auto proxy = Tinyproxy::Start({}, &error);
  ASSERT_TRUE(proxy) << error;
  const std::string dead = ClosedLoopbackAddress();
  struct Case {
    std::string name;
    std::string proxies;
    std::string warning;  // "" = none
  } cases[] = {
      {"silent proxy", "http://user:s3cret@" + dead + ",direct",
       "(^|\n)warning: proxy http://user:xxxxx@" + dead + " does not answer \\(dial tcp " + dead +
           ": [^\n]+\\); lane 127\\.0\\.0\\.1 dropped, the pull goes on over the other lanes\n"},
      {"answering proxy", proxy->url() + ",direct", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path out = work_.path() / "lanes.tar";
    fs::remove(out);
    auto r = RunClientBinary(kClient, {"pull", reg.host() + "/demo/app:v1", "-insecure", "-proxies", c.proxies, "-o",
                                       out.string()},
                             ClientEnv(home_.str()), 120s);
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.output.find("s3cret"), std::string::npos) << r.output;
    if (c.warning.empty()) {
      EXPECT_EQ(r.output.find("warning:"), std::string::npos) << r.output;
    } else {
      EXPECT_TRUE(std::regex_search(r.output, std::regex(c.warning))) << c.warning << "\n" << r.output;
    }
    ExpectArchiveOf(out, image);
  }
}

// A source that answers every range at one byte a second is never silent
// long enough to stall. Its probe is abandoned all the same, so the
// no-progress limit ends the pull long before the 300 s of a range deadline.
TEST_F(PullErrorsE2E, DrippingProbeIsAbandonedAndTheNoProgressLimitEndsThePull) {
  HostileRegistry reg;
  ASSERT_TRUE(reg.ok());
  reg.Add("demo/app", "v1", SampleImage("amd64", {2 << 20}));
  reg.SetFault({.kind = BlobFault::kDrip});
  fs::path out = work_.path() / "drip.tar";
  auto r = RunClientBinary(kClient,
                           {"pull", reg.host() + "/demo/app:v1", "-insecure", "-proxies", "direct", "-c", "1",
                            "-stuck-timeout", "20", "-o", out.string()},
                           ClientEnv(home_.str()), 200s);
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_NE(r.output.find("error: no chunk completed for 20s while every source kept failing"), std::string::npos)
      << r.output;
  EXPECT_GE(reg.Faulted(), 1);
  EXPECT_FALSE(fs::exists(out)) << r.output;
}

}  // namespace

namespace {

// A folder named with -o that is not there is the whole answer: one line,
// before the first request (nothing else is printed, not even the first
// "initializing" line), and no file is made.
TEST(PullOutputFolderE2E, MissingFolderIsRefusedFirstWithOneLine) {
  TempDir home, work;
  const std::string missing = (work.path() / "missing").string();
  const std::string file = (work.path() / "file").string();
  WriteFile(file, "x");
  struct Case {
    std::string output, want;
  } cases[] = {
      {missing + "/", "error: cannot write the archive: folder \"" + missing + "\" does not exist\n"},
      {missing + "/app.tar", "error: cannot write the archive: folder \"" + missing + "\" does not exist\n"},
      {file + "/app.tar", "error: cannot write the archive: \"" + file + "\" is not a folder\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto r = RunClientBinary(kClient, {"pull", ClosedLoopbackAddress() + "/x/y:1", "-o", c.output},
                             ClientEnv(home.str()), 60s);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.output, c.want);
  }
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
