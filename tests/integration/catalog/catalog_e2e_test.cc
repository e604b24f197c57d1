// The built calvane-client's search and tags commands against stand-ins of
// the web APIs and real registries on loopback. Docker Hub names run in a
// network namespace of the test's own, so no public host is ever reached.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/catalog_server.h"
#include "support/process.h"
#include "support/pull_e2e.h"
#include "support/registry_fixture.h"

namespace {

using namespace calvane::testing;
using calvane::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the built client as a child process and compares its exit code, standard output and
// standard error with the expected text. One CatalogServer plays both web APIs: a test stores an
// answer under a path with Set, calls Run, and then reads Requests to see what the client asked
// for. Tests that need a registry push generated images to a RegistryFixture and take the expected
// sizes and digests from the same TestImage values. Two tests depend on namespaces: one mounts a
// certificate folder that the client alone sees, the other starts this same test binary again in a
// network without outside hosts.
constexpr const char* kClient = CALVANE_CLIENT_PATH;
// Set in the child that runs inside its own network namespace.
constexpr const char* kInNetnsVar = "CALVANE_CATALOG_E2E_NETNS";

// What one client run left behind. The code starts at -1, which is neither of the two exit codes
// the tests expect (0 and 1), so an outcome that was not filled in cannot pass for a real one.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Adds up the layer bytes alone, leaving out the config and the manifest, because that is the size
// the client prints for a platform.
int64_t LayerSum(const TestImage& img) {
  int64_t n = 0;
  for (const auto& l : img.layers) n += static_cast<int64_t>(l.bytes.size());
  return n;
}

// Mirrors the client's size format: bytes divided by 1048576 with one decimal. For example 2097152
// gives "2.0MiB", and 3250585 gives 3.0999..., which is rounded to "3.1MiB".
std::string MiB(int64_t bytes) { return fmt::format("{:.1f}MiB", static_cast<double>(bytes) / 1048576.0); }

// GoogleTest builds a new fixture object for each test, so stored answers, recorded requests and
// the client's home folder do not carry over from one test to the next. Within one test they do,
// across all its Run calls.
class CatalogE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so an absent tool shows up as
    // this one message and not as a chain of later failures.
    for (const char* t : {"docker-registry", "curl", "openssl"}) {
      ASSERT_TRUE(HaveTool(t)) << t << " is installed by scripts/install-deps.sh";
    }
    ASSERT_TRUE(api_.Start());
  }
  // Both web APIs point at the stand-in; extra adds to (or replaces) that.
  Outcome Run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    extra.emplace("CALVANE_CATALOG_API", api_.url());
    extra.emplace("CALVANE_HUB_API", api_.url());
    // Separate streams: the tables alone must be on standard output.
    auto out = work_.path() / "stdout", err = work_.path() / "stderr";
    // The shell is there for the redirections. The client path arrives as $0 and its arguments as
    // "$@", so an argument such as "  " reaches the client unsplit. exec replaces the shell with
    // the client, which makes the exit code the client's own.
    std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" >'" + out.string() + "' 2>'" + err.string() + "'",
                                     kClient};
    argv.insert(argv.end(), args.begin(), args.end());
    // The program is passed on its own as /bin/sh, so the leading "sh" of argv is skipped to keep
    // it from becoming the first argument.
    auto r = RunClientBinary("/bin/sh", std::vector<std::string>(argv.begin() + 1, argv.end()),
                             ClientEnv(home_.str(), extra), 60s);
    Outcome o;
    o.code = r.code;
    o.out = ReadFile(out);
    // Text that got past the redirections, such as the shell's own complaint when it cannot open
    // one of the two files, is appended here. A test that expects an exact error text then fails
    // on it and does not lose it.
    o.err = ReadFile(err) + r.output;
    return o;
  }

  CatalogServer api_;
  // The stdout and stderr files live in work_ and are truncated by each Run, so Run reads them
  // back before it returns.
  TempDir home_, work_;
};

TEST_F(CatalogE2E, SearchTablesFallThroughAndJoinNamespaces) {
  // The provider answers with records it cannot name; Docker Hub's shape wins.
  api_.Set(kCatalogSearch, {200, CodeDataList(Json::array({Json::object({{"star_count", 1}})}))});
  // The three records cover the name rule: "redis" with namespace "bitnami" is joined to
  // "bitnami/redis", "nginx" has no namespace and stays as it is, and "x/y" already holds a slash,
  // so its namespace "other" is ignored.
  api_.Set(kHubSearch,
           {200, HubResults(Json::array({
                     Json::object({{"repo_name", "redis"}, {"namespace", "bitnami"}, {"star_count", 12},
                                   {"pull_count", "1.2M"}, {"last_updated", "2024-05-01T10:00:00.123Z"},
                                   {"short_description", "Redis\tin\n one  line "}}),
                     Json::object({{"repo_name", "nginx"}, {"star_count", 20000}, {"pull_count", 1000000000}}),
                     Json::object({{"repo_name", "x/y"}, {"namespace", "other"}, {"description", "kept"}}),
                 }))});
  auto o = Run({"search", "nginx", "-n", "5"});
  ASSERT_EQ(o.code, 0) << o.err;
  // Each column is as wide as its longest cell plus two spaces: "bitnami/redis" has 13 characters,
  // so STARS starts after 15. The timestamp is cut to its first ten characters, runs of white
  // space in the description become one space, and absent values print as "-".
  EXPECT_EQ(o.out,
            "NAME           STARS  PULLS       UPDATED     DESCRIPTION\n"
            "bitnami/redis  12     1.2M        2024-05-01  Redis in one line\n"
            "nginx          20000  1000000000  -           -\n"
            "x/y            -      -           -           kept\n");
  // Passing over the first API is not an error for the user, so nothing about it may appear on
  // standard error.
  EXPECT_EQ(o.err, "");
  ASSERT_EQ(api_.Requests(kCatalogSearch).size(), 1u);
  ASSERT_EQ(api_.Requests(kHubSearch).size(), 1u);
  EXPECT_EQ(api_.Requests(kCatalogSearch)[0].query, "page=1&page_size=5&query=nginx");
  EXPECT_EQ(api_.Requests(kHubSearch)[0].query, "page=1&page_size=5&query=nginx");

  // An empty list: only the header, and Docker Hub is not asked.
  api_.Clear();
  // Clear drops the recorded requests but keeps the stored answers. Docker Hub's rows from above
  // are therefore still on offer, and a wrong fall-through would show both in the table and in the
  // request count.
  api_.Set(kCatalogSearch, {200, CodeDataList(Json::array())});
  auto empty = Run({"search", "no-such-image"});
  ASSERT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "NAME  STARS  PULLS  UPDATED  DESCRIPTION\n");
  EXPECT_EQ(api_.Requests(kHubSearch).size(), 0u);
  // Without -n the client asks for 20 records.
  EXPECT_EQ(api_.Requests(kCatalogSearch)[0].params.find("page_size")->second, "20");

  // Both unusable: one error line, nothing on standard output.
  api_.Set(kCatalogSearch, {200, "{\"code\":0,\"data\":"});
  api_.Set(kHubSearch, {200, std::string(8388609, ' ')});
  auto none = Run({"search", "nginx"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "error: search unavailable on 1ms and Docker Hub; try 'tags IMAGE' or 'pull IMAGE' directly\n");
}

// Text from the web APIs is shown as text: controls are escaped, Unicode
// white space splits words, and a record that is not UTF-8 is left out
// while the others are shown.
TEST_F(CatalogE2E, NetworkTextNeverDrivesTheTerminal) {
  api_.Set(kCatalogSearch,
           {200, "{\"code\":0,\"data\":{\"list\":["
                 "{\"name\":\"evil\\u001b[2Jname\",\"star_count\":1,"
                 "\"description\":\"bell\\u0007 c1\\u009b31m line\\u2028para\\u2029end\"},"
                 "{\"name\":\"bad\",\"description\":\"\xff\xfe broken\"},"
                 "{\"name\":\"wide\",\"description\":\"full\\u3000width\\u00a0nbsp\\u0085nel\"},"
                 "{\"name\":\"osc\\u009d0;title\\u0007\"}]}}"});
  auto o = Run({"search", "x"});
  ASSERT_EQ(o.code, 0) << o.err;
  auto line = [](std::string_view name, std::string_view stars, std::string_view description) {
    return fmt::format("{:<22}{:<7}{:<7}{:<9}{}\n", name, stars, "-", "-", description);
  };
  EXPECT_EQ(o.out, fmt::format("{:<22}{:<7}{:<7}{:<9}{}\n", "NAME", "STARS", "PULLS", "UPDATED", "DESCRIPTION") +
                       line("evil\\x1b[2Jname", "1", "bell\\x07 c1\\u009b31m line para end") +
                       line("wide", "-", "full width nbsp nel") + line("osc\\u009d0;title\\x07", "-", "-"));
  EXPECT_TRUE(api_.Requests(kHubSearch).empty()) << "the answer was used, not passed over";

  // In the record "broken" the invalid byte sits deep inside images while the tag name itself is
  // fine. The whole record is still left out, not just the bad field.
  api_.Set(kCatalogTags, {200, "{\"code\":0,\"data\":{\"list\":["
                               "{\"tag_name\":\"v1\\u001b]0;x\\u0007\",\"last_updated\":\"2024\\u009b05-01\"},"
                               "{\"tag_name\":\"broken\",\"images\":[{\"os\":\"linux\\u0000\xc0\"}]},"
                               "{\"tag_name\":\"ok\\u2028\"}]}}"});
  auto t = Run({"tags", "nginx"}, {{"CALVANE_MIRRORS", "off"}});
  ASSERT_EQ(t.code, 0) << t.err;
  // The date's first ten bytes hold the C1 control.
  auto row = [](std::string_view tag, std::string_view updated, std::string_view amd64, std::string_view arm64) {
    return fmt::format("{:<16}{:<16}{:<13}{}\n", tag, updated, amd64, arm64);
  };
  EXPECT_EQ(t.out, row("TAG", "UPDATED", "linux/amd64", "linux/arm64") +
                       row("v1\\x1b]0;x\\x07", "2024\\u009b05-0", "-", "-") + row("ok", "-", "-", "-"));
}

TEST_F(CatalogE2E, LanesAreTriedInTurnUntilOneAnswers) {
  api_.Set(kCatalogSearch, {200, CodeDataList(Json::array({Json::object({{"name", "redis"}})}))});
  // The dead lane is a loopback port that was free when asked for, so a connection to it fails at
  // once and does not have to wait for a timeout.
  const std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());
  // An explicit proxy lane takes every host, so no exclusion list.
  const std::map<std::string, std::string> no_exclusions = {{"NO_PROXY", ""}, {"no_proxy", ""}};
  const std::string table = "NAME   STARS  PULLS  UPDATED  DESCRIPTION\nredis  -      -      -        -\n";
  // Both orders must give the same table: with the dead lane first the client has to move on to
  // the next one, and with the direct lane first it already has its answer.
  for (const auto& lanes : {dead + ",direct", "direct," + dead}) {
    SCOPED_TRACE(lanes);
    api_.Clear();
    auto o = Run({"search", "redis", "-proxies", lanes}, no_exclusions);
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, table);
    EXPECT_EQ(api_.Requests(kCatalogSearch).size(), 1u) << "only the direct lane reaches the catalog";
  }
  // Every lane fails: the last one's error.
  api_.Clear();
  auto failed = Run({"search", "redis", "-proxies", dead + "," + dead}, no_exclusions);
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err,
            "error: search unavailable on 1ms and Docker Hub; try 'tags IMAGE' or 'pull IMAGE' directly\n");
  EXPECT_TRUE(api_.Requests().empty());
}

// Each case must end with exit code 1, an empty standard output and exactly the given text. A
// blank word counts as no argument, and in "-n -3" the -3 is read as the option's value, so the
// complaint is about the number and not about an unknown flag.
TEST_F(CatalogE2E, ArgumentErrorsNameTheCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"search"}, "error: search requires one argument and a positive -n\n"},
      {{"search", "a", "b"}, "error: search requires one argument and a positive -n\n"},
      {{"search", "-n", "0", "nginx"}, "error: search requires one argument and a positive -n\n"},
      {{"tags", "-n", "-3", "nginx"}, "error: tags requires one argument and a positive -n\n"},
      {{"tags", "  "}, "error: tags requires one argument and a positive -n\n"},
      {{"tags", "-filter"}, "error: flag needs an argument: -filter\nRun \"calvane-client tags -h\" for the options.\n"},
      // The option takes the next word, so no image is left.
      {{"tags", "nginx", "-filter"}, "error: tags requires one argument and a positive -n\n"},
      {{"search", "-filter", "x", "nginx"},
       "error: flag provided but not defined: -filter\nRun \"calvane-client search -h\" for the options.\n"},
      {{"tags", "-proxies", "ftp://10.0.0.1", "nginx"}, "error: lane \"10.0.0.1\" has unsupported proxy scheme \"ftp\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto o = Run(c.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_TRUE(api_.Requests().empty()) << "nothing is asked before the arguments are checked";
}

TEST_F(CatalogE2E, OneTagOrDigestPrintsItsPlatforms) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start());
  auto amd = MakeImage(ManifestKind::kOCI, "amd64", {RandomLayer(300000, false), RandomLayer(5000)});
  auto arm = MakeImage(ManifestKind::kOCI, "arm64", {RandomLayer(2000000, false)});
  auto s390 = MakeImage(ManifestKind::kOCI, "s390x", {RandomLayer(1000)});
  // The s390x image stands between the two supported ones and an attestation entry is added.
  // Neither may appear in the output, and amd64 and arm64 must keep their order.
  auto index = MakeIndex(ManifestKind::kOCI, {amd, s390, arm}, /*attestation=*/true);
  ASSERT_TRUE(reg.PushIndex("team/app", "v1", index));
  auto arm_only = MakeImage(ManifestKind::kDocker, "arm64", {RandomLayer(1500000, false)});
  ASSERT_TRUE(reg.PushImage("team/armonly", "v1", arm_only));

  // The header literal leaves eight characters for SIZE, which fits a size of six characters such
  // as "0.3MiB" plus the gap. Layers that add up to 10 MiB or more would widen the column and
  // break this text.
  const std::string both = "PLATFORM     SIZE    DIGEST\n"
                           "linux/amd64  " + MiB(LayerSum(amd)) + "  " + amd.digest + "\n" +
                           "linux/arm64  " + MiB(LayerSum(arm)) + "  " + arm.digest + "\n";
  // The digest names the same index that the tag points to, so both references must print the same
  // table.
  for (const auto& ref : {reg.host() + "/team/app:v1", reg.host() + "/team/app@" + index.digest}) {
    SCOPED_TRACE(ref);
    auto o = Run({"tags", ref});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, both);
  }
  // Here the tag points straight at an image manifest. There is no index entry to read the
  // platform from, yet the row has to look the same as for an indexed image.
  auto arm_o = Run({"tags", reg.host() + "/team/armonly:v1"});
  ASSERT_EQ(arm_o.code, 0) << arm_o.err;
  EXPECT_EQ(arm_o.out, "PLATFORM     SIZE    DIGEST\nlinux/arm64  " + MiB(LayerSum(arm_only)) + "  " +
                           arm_only.digest + "\n");
  EXPECT_TRUE(api_.Requests().empty()) << "a tag is never looked up in the web API";
}

TEST_F(CatalogE2E, CredentialsListTagsOverHTTPSOnlyWithoutSizes) {
  // The two registries hold the same tags and both ask for a login. They differ in TLS, so the
  // refusal further down can be put down to plain HTTP.
  RegistryFixture tls, plain;
  ASSERT_TRUE(tls.Start({.tls = true, .htpasswd = true}));
  ASSERT_TRUE(plain.Start({.htpasswd = true}));
  auto img = MakeImage(ManifestKind::kOCI, "amd64", {RandomLayer(100)});
  for (const auto* tag : {"v1", "v2-alpine"}) {
    ASSERT_TRUE(tls.PushImage("team/private", tag, img));
    ASSERT_TRUE(plain.PushImage("team/private", tag, img));
  }
  auto login = [](const RegistryFixture& r) {
    return std::map<std::string, std::string>{{"CALVANE_REGISTRY_USER", r.user()},
                                              {"CALVANE_REGISTRY_PASSWORD", r.password()},
                                              {"SSL_CERT_FILE", r.ca_file()}};
  };
  // The option comes after the image name here, and it must still be read as an option. "v1" is
  // pushed as well, so the filter has something to remove.
  auto o = Run({"tags", tls.host() + "/team/private", "-filter", "alpine"}, login(tls));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "TAG        UPDATED  linux/amd64  linux/arm64\nv2-alpine  -        -            -\n");

  // The user and password are the right ones for this registry, so a client that did send them
  // would get the list and fail the exit code check.
  auto refused = Run({"tags", plain.host() + "/team/private"}, login(plain));
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("error: cannot list tags for " + plain.host() + "/team/private: "))
      << refused.err;
  EXPECT_NE(refused.err.find("authenticated registry requests require HTTPS"), std::string::npos) << refused.err;
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << "one error line: " << refused.err;
  // The error text quotes the image reference, so this makes sure that the password is not quoted
  // along with it.
  EXPECT_EQ(refused.err.find(plain.password()), std::string::npos);
}

// SSL_CERT_FILE and CURL_CA_BUNDLE replace the system store for the run, so
// a registry signed only by a CA of the system store is refused. The system
// store is the test's own folder, mounted over /etc/ssl/certs in a mount
// namespace that only the client sees.
TEST_F(CatalogE2E, TrustFileReplacesTheSystemStore) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
  // Even root can be denied a mount namespace, for example in a container, so it is tried out
  // first. The name is qualified because the fixture's own Run member hides the free function.
  if (calvane::testing::Run({"unshare", "--mount", "true"}).code != 0) GTEST_SKIP() << "unshare --mount is not permitted";
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start({.tls = true}));
  auto img = MakeImage(ManifestKind::kOCI, "amd64", {RandomLayer(100)});
  ASSERT_TRUE(reg.PushImage("team/app", "v1", img));
  TempDir store, other;
  const std::string system_ca = ReadFile(reg.ca_file());
  // The CA is stored in both forms that TLS libraries look for: as one bundle file, and as a
  // single certificate for which openssl rehash adds the hash-named link used in folder lookups.
  WriteFile(store.path() / "ca-certificates.crt", system_ca);
  WriteFile(store.path() / "calvane-test.pem", system_ca);
  auto hashed = calvane::testing::Run({"openssl", "rehash", store.str()});
  ASSERT_EQ(hashed.code, 0) << hashed.output;
  // Another name than the registry's CA, or the lookup by name would stop at it.
  const std::string other_ca = other.str() + "/other-ca.pem";
  auto made = calvane::testing::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", other.str() + "/other-ca.key",
                                     "-out", other_ca, "-days", "2", "-subj", "/CN=calvane other test CA"});
  ASSERT_EQ(made.code, 0) << made.output;

  const std::string ref = reg.host() + "/team/app:v1";
  // The first and last cases keep the middle two honest. The first shows that the mounted store is
  // really in use, the last that a trust file with the right CA works, so the refusals come from
  // the CA and not from a broken setup.
  struct Case {
    std::map<std::string, std::string> env;
    bool trusted;
  } cases[] = {
      {{}, true},  // the stand-in store is the one in use
      {{{"SSL_CERT_FILE", other_ca}}, false},
      {{{"CURL_CA_BUNDLE", other_ca}}, false},
      {{{"SSL_CERT_FILE", reg.ca_file()}}, true},
  };
  for (auto& c : cases) {
    // The trace is taken before the mirror setting is added. The map is sorted, and
    // CALVANE_MIRRORS comes before both trust variables, so afterwards begin() would name the
    // wrong one.
    SCOPED_TRACE(c.env.empty() ? "system store" : c.env.begin()->first + "=" + c.env.begin()->second);
    c.env.emplace("CALVANE_MIRRORS", "off");
    // The store path becomes $0 and the client with its arguments "$@". The && matters: if the
    // mount fails the client does not start, where it would otherwise be tested against the
    // machine's real store.
    auto r = RunClientBinary("/usr/bin/unshare",
                             {"--mount", "sh", "-c", "mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"", store.str(),
                              kClient, "tags", ref},
                             ClientEnv(home_.str(), c.env));
    if (c.trusted) {
      EXPECT_EQ(r.code, 0) << r.output;
      EXPECT_NE(r.output.find("PLATFORM     SIZE    DIGEST\nlinux/amd64  "), std::string::npos) << r.output;
    } else {
      EXPECT_EQ(r.code, 1) << r.output;
      EXPECT_TRUE(r.output.starts_with("error: cannot list tags for " + ref + ": ")) << r.output;
      EXPECT_NE(r.output.find("certificate"), std::string::npos) << r.output;
    }
  }
}

// Resolved in the parent, because inside the shell the same link would name the shell. On an error
// the result is empty, the exec of an empty name fails, and the caller sees a non-zero exit code.
std::string SelfExe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// Docker Hub names reach the built-in mirror table, whose public hosts and
// Docker Hub itself must never be asked: the test runs again inside a
// fresh network namespace where only loopback exists.
TEST_F(CatalogE2E, DockerHubNamesInOwnNetwork) {
  if (std::getenv(kInNetnsVar) == nullptr) {
    ASSERT_EQ(geteuid(), 0u) << "a network namespace of its own needs root (CI runs as root)";
    ASSERT_TRUE(HaveTool("unshare") && HaveTool("ip")) << "unshare and ip come with util-linux and iproute2";
    // Loopback is down in a new network namespace, so it is brought up before the test binary
    // starts. The filter limits the inner run to this one test.
    auto r = calvane::testing::Run({"unshare", "--net", "sh", "-c",
                                    "ip link set lo up && exec \"$0\" --gtest_filter=\"$1\"", SelfExe(),
                                    "CatalogE2E.DockerHubNamesInOwnNetwork"},
                                   {{kInNetnsVar, "1"}}, 180s);
    EXPECT_EQ(r.code, 0) << r.output;
    // The exit code alone is not enough: GoogleTest also returns 0 when the filter matches no
    // test, as it would after a rename. The summary line proves that one test ran.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
    return;
  }

  RegistryFixture mirror;
  ASSERT_TRUE(mirror.Start());
  auto amd = MakeImage(ManifestKind::kOCI, "amd64", {RandomLayer(400000, false)});
  auto arm = MakeImage(ManifestKind::kOCI, "arm64", {RandomLayer(300000, false)});
  ASSERT_TRUE(mirror.PushIndex("library/nginx", "latest", MakeIndex(ManifestKind::kOCI, {amd, arm}, true)));
  ASSERT_TRUE(mirror.PushImage("library/nginx", "1.27-alpine", amd));
  // A registry that only counts: asked, it fails.
  CatalogServer counting;
  ASSERT_TRUE(counting.Start());
  const std::map<std::string, std::string> via_mirror = {{"CALVANE_MIRRORS", mirror.host()}};
  const std::map<std::string, std::string> via_counting = {{"CALVANE_MIRRORS", counting.host()}};

  // The web tag API answers: its sizes, newest push per tag.
  api_.Set(kCatalogTags,
           {200, CodeDataList(Json::array({
                     Json::object({{"tag_name", "1.27-alpine"},
                                   {"last_updated", "2024-05-01T00:00:00Z"},
                                   {"images", Json::array({Json::object({{"os", "linux"},
                                                                         {"architecture", "amd64"},
                                                                         {"size", 3250585},
                                                                         {"last_pushed", "2024-06-02T08:00:00Z"}}),
                                                           Json::object({{"os", "linux"},
                                                                         {"architecture", "arm64"},
                                                                         {"size", "2097152"}})})}}),
                     Json::object({{"name", "mainline\ttest"}, {"images", Json::array()}}),
                 }))});
  // All three spellings mean the same repository, so each must be sent to the web API as
  // "library/nginx".
  for (const char* name : {"nginx", "library/nginx", "docker.io/library/nginx"}) {
    SCOPED_TRACE(name);
    api_.Clear();
    auto o = Run({"tags", name}, via_counting);
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out,
              "TAG            UPDATED     linux/amd64  linux/arm64\n"
              "1.27-alpine    2024-06-02  3.1MiB       2.0MiB\n"
              "mainline test  -           -            -\n");
    auto reqs = api_.Requests(kCatalogTags);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].params.find("repositories")->second, "library/nginx");
  }
  EXPECT_TRUE(counting.Requests().empty()) << "the registries are not asked when the web API answers";

  // A filter that matches nothing on the web API: the header alone, and
  // still no registry is asked.
  api_.Set(kCatalogTags, {200, CodeDataList(Json::array())});
  auto filtered = Run({"tags", "nginx", "-filter", "alpine"}, via_counting);
  ASSERT_EQ(filtered.code, 0) << filtered.err;
  EXPECT_EQ(filtered.out, "TAG  UPDATED  linux/amd64  linux/arm64\n");
  // Requests have piled up since the last Clear inside the loop, so the newest one is at the back.
  EXPECT_EQ(api_.Requests(kCatalogTags).back().params.find("search")->second, "alpine");
  EXPECT_TRUE(counting.Requests().empty());

  // The web API fails: the mirror's own tag list, without sizes.
  api_.Set(kCatalogTags, {500, "{}"});
  auto listed = Run({"tags", "nginx"}, via_mirror);
  ASSERT_EQ(listed.code, 0) << listed.err;
  // The order of the registry's tag list is not fixed here, so the two rows are looked up one by
  // one and the output is not compared as a whole.
  EXPECT_NE(listed.out.find("\nlatest "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\n1.27-alpine  -        -            -\n"), std::string::npos) << listed.out;

  // One tag: the mirror's index, without the attestation entry.
  auto one = Run({"tags", "nginx:latest"}, via_mirror);
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(one.out, "PLATFORM     SIZE    DIGEST\n"
                     "linux/amd64  " + MiB(LayerSum(amd)) + "  " + amd.digest + "\n" +
                     "linux/arm64  " + MiB(LayerSum(arm)) + "  " + arm.digest + "\n");

  // Every registry fails (the counting stand-in, then Docker Hub, which is
  // unreachable here): the last error is reported.
  auto failed = Run({"tags", "library/nginx:latest"}, via_counting);
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(failed.err.starts_with("error: cannot list tags for library/nginx:latest: ")) << failed.err;
  // The error names the host that was tried last. It has to be Docker Hub's and not the mirror's,
  // which shows that the client went on after the mirror had failed.
  EXPECT_NE(failed.err.find("registry-1.docker.io"), std::string::npos) << failed.err;
  EXPECT_FALSE(counting.Requests().empty());
}

}  // namespace
