/*
 * Checks how command-line words, environment variables, standard input and deployment settings
 * turn into the options of a pull, and which message a mistake ends in. Small helpers come first,
 * each with a table. Then the same input is followed two stages deep: ParsePullFlags yields
 * PullFlags, and RunPullCommand goes on to PullOptions, which a RecordingRunner stores instead of
 * pulling. FakeEnv replaces the process environment; its Get() copies the fields, so a test sets
 * them before calling it, while the count of deployment reads is shared and can be read
 * afterwards. Gateways for the UI, deployment files and proxy lanes have tests of their own.
 */
#include <gtest/gtest.h>

#include "cmd/calvane-client/cli.h"
#include "cmd/calvane-client/commands.h"
#include "fake_env.h"
#include "base/text.h"
#include "multipull/pull/filename.h"
#include "support/process.h"

namespace calvane::cli {
namespace {

using calvane::testing::TempDir;

// Units are powers of 1024 however they are spelled: "8m", "8MB" and "8 mib" all give 8 * 1048576
// = 8388608. Blank text gives that same 8 MiB as the default. Signs, fractions, a unit without a
// number and TiB are refused. Overflow is caught both in the digits (9223372036854775808 is one
// above INT64_MAX) and in the multiplication by the unit.
TEST(ParseByteSizeTest, Table) {
  struct Case {
    std::string text;
    int64_t want;  // 0: error
  } cases[] = {
      {"8MiB", 8388608},  {"8 mib", 8388608}, {"8m", 8388608},      {"8MB", 8388608},
      {"8388608", 8388608}, {"", 8388608},    {"  ", 8388608},      {"512K", 524288},
      {"512kib", 524288}, {"512kb", 524288},  {"100b", 100},        {"1m", 1048576},
      {"32MiB", 33554432}, {" 2 MB ", 2097152}, {"3MBMB", 3145728}, {"0", 0},
      {"-1MiB", 0},       {"1.5MiB", 0},      {"MiB", 0},           {"x", 0},
      {"8GiB", 8589934592}, {"2g", 2147483648}, {"20 GB", 21474836480}, {"1TiB", 0},
      {"9223372036854775807GiB", 0}, {"9223372036854775807MiB", 0},            {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
  };
  for (const auto& c : cases) {
    auto r = ParseByteSize(c.text);
    // 0 can mark an error because zero itself is refused as a size, as the "0" row shows.
    if (c.want == 0) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), "invalid byte size " + Quote(c.text));
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

// Options move to the front together with their values and positional words follow, both groups in
// their old order. The flag set decides what belongs to an option: -insecure is boolean, so
// "--insecure a -c 8" becomes "--insecure -c 8 a", while an undefined option takes the next word
// along. A lone "-" and an empty word are positional. A leading "--" stays where a dash word
// follows it, since "-x" would otherwise be read as an option.
TEST(ReorderArgsTest, Table) {
  // One boolean and two options with a value; the defaults and the empty help texts play no part
  // in the reordering.
  flags::FlagSet fs("t");
  fs.Bool("insecure", false, "");
  fs.String("o", "", "");
  fs.Int("c", 0, "");
  using V = std::vector<std::string>;
  struct Case {
    V in, want;
  } cases[] = {
      {{"ubuntu:22.04", "-o", "out.tar"}, {"-o", "out.tar", "ubuntu:22.04"}},
      {{"-o", "out.tar", "ubuntu:22.04"}, {"-o", "out.tar", "ubuntu:22.04"}},
      {{"-insecure", "ubuntu:22.04"}, {"-insecure", "ubuntu:22.04"}},
      {{"--insecure", "a", "-c", "8"}, {"--insecure", "-c", "8", "a"}},
      {{"-c", "8", "ubuntu:22.04"}, {"-c", "8", "ubuntu:22.04"}},
      {{"-c", "-1", "img"}, {"-c", "-1", "img"}},
      {{"-o=x", "img", "-undefined", "v"}, {"-o=x", "-undefined", "v", "img"}},
      {{"img", "-", "", "-o"}, {"-o", "img", "-", ""}},
      {{"a", "--", "-o", "b"}, {"a", "-o", "b"}},
      {{"--", "-x"}, {"--", "-x"}},
      {{"---", "v", "img"}, {"---", "v", "img"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReorderArgs(fs, c.in), c.want) << ::testing::PrintToString(c.in);
}

// The name is image, underscore, platform and ".tar", with an underscore for each character
// outside ASCII letters, digits, dot, dash and underscore. A multi-byte character gives one
// underscore, not one per byte: in the fourth row the accented letter, the slash, the Chinese
// character and the separator make the four in a row. A byte that is not valid UTF-8 also gives
// one. As slashes are replaced, the result is a single path component.
TEST(DefaultFilenameTest, Table) {
  struct Case {
    std::string image, platform, want;
  } cases[] = {
      {"ubuntu:22.04", "linux/amd64", "ubuntu_22.04_linux_amd64.tar"},
      {"ghcr.io/a/b@sha256:ab", "linux/arm64", "ghcr.io_a_b_sha256_ab_linux_arm64.tar"},
      {"my-img_x", "linux/amd64", "my-img_x_linux_amd64.tar"},
      {"caf\xc3\xa9/\xe4\xb8\xad", "linux/amd64", "caf____linux_amd64.tar"},
      {"a\xff" "b", "p", "a_b_p.tar"},
      {"../../etc/x", "p", ".._.._etc_x_p.tar"},
  };
  for (const auto& c : cases) EXPECT_EQ(multipull::DefaultFilename(c.image, c.platform), c.want) << c.image;
}

// An empty -o gives the default name, a folder gets the default name inside it, and anything else
// is the file itself.
TEST(ChooseOutputPathTest, Rules) {
  TempDir dir;
  const std::string name = "ubuntu_22.04_linux_amd64.tar";
  EXPECT_EQ(ChooseOutputPath("", name), name);
  EXPECT_EQ(ChooseOutputPath("out/", name), "out/" + name);
  // A trailing slash or backslash is enough to mean a folder; the test does not create one. The
  // path is also tidied, so "a//b/./" becomes "a/b/".
  EXPECT_EQ(ChooseOutputPath("out\\", name), "out/" + name);
  EXPECT_EQ(ChooseOutputPath("a//b/./", name), "a/b/" + name);
  EXPECT_EQ(ChooseOutputPath("/", name), "/" + name);
  // This path has no trailing slash and counts as a folder because it exists on disk. The file.tar
  // below does not exist, so it is taken as the file to write.
  EXPECT_EQ(ChooseOutputPath(dir.str(), name), dir.str() + "/" + name);
  EXPECT_EQ(ChooseOutputPath(dir.str() + "/file.tar", name), dir.str() + "/file.tar");
}

// One row for RunPullCases. A row with an error compares the whole message and does not run check;
// a row without one may leave check null.
struct PullCase {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> vars;
  std::string error;  // empty: success
  std::function<void(const PullFlags&)> check;
  // Comes last with a default, so rows that do not read standard input can leave it out. Unset and
  // empty differ: unset makes the read fail with end of file, while "" is a line with nothing on
  // it.
  std::optional<std::string> stdin_line = std::nullopt;
};

// Parses each row in a fresh FakeEnv and compares either the error or the parsed flags. A failed
// ASSERT returns from this helper, so the rows after it are not run.
void RunPullCases(const std::vector<PullCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    env.vars = c.vars;
    env.stdin_line = c.stdin_line;
    // Each row has a deployment gateway to fall back on. That is why a row without a URL sees
    // "dpass" as its gateway password, even if it is about something else.
    env.deployment = {"https://default.example", "duser", "dpass"};
    StringWriter err;
    auto r = ParsePullFlags(c.args, err, env.Get());
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message() << "\n" << err.str();
    EXPECT_EQ(err.str(), "");
    // A null check makes an empty std::function, and calling that would throw.
    if (c.check) c.check(*r);
  }
}

// Images come either as positional words or with -image. A platform after "@" belongs to that
// image and wins over -p, which covers the others. One image fills image and platform and leaves
// images empty; from two on, images lists them all and image repeats the first.
TEST(ParsePullFlagsTest, ImagesStreamsAndCredentials) {
  RunPullCases({
      {"positional then option", {"ubuntu:22.04", "-o", "out.tar"}, {}, "",
       [](const PullFlags& f) {
         EXPECT_EQ(f.image, "ubuntu:22.04");
         EXPECT_EQ(f.output, "out.tar");
         EXPECT_EQ(f.platform, "linux/amd64");
         EXPECT_EQ(f.chunk_size, "8MiB");
       }},
      {"option then positional", {"-o", "out.tar", "ubuntu:22.04"}, {}, "",
       [](const PullFlags& f) { EXPECT_EQ(f.image + f.output, "ubuntu:22.04out.tar"); }},
      {"boolean takes no value", {"-insecure", "ubuntu:22.04"}, {}, "",
       [](const PullFlags& f) {
         EXPECT_TRUE(f.insecure);
         EXPECT_EQ(f.image, "ubuntu:22.04");
       }},
      {"-c takes the next", {"-c", "8", "ubuntu:22.04"}, {}, "",
       [](const PullFlags& f) {
         EXPECT_EQ(f.concurrency, 8);
         // Kept apart from the number, because a given 0 and a missing -c mean different things to
         // the pull.
         EXPECT_TRUE(f.concurrency_given);
       }},
      {"-image option", {"--image= alpine ", "-p", "linux/arm64"}, {}, "",
       [](const PullFlags& f) {
         // The value was " alpine ": blanks around an image name are dropped.
         EXPECT_EQ(f.image, "alpine");
         EXPECT_EQ(f.platform, "linux/arm64");
       }},
      {"alias last wins", {"x", "-p", "linux/arm64", "-platform", "linux/amd64"}, {}, "",
       [](const PullFlags& f) { EXPECT_EQ(f.platform, "linux/amd64"); }},
      {"empty platform is the default", {"x", "-platform="}, {}, "",
       [](const PullFlags& f) { EXPECT_EQ(f.platform, "linux/amd64"); }},
      {"two images share -p", {"a", "b", "-p", "arm64"}, {}, "",
       [](const PullFlags& f) {
         ASSERT_EQ(f.images.size(), 2u);
         // "arm64" is an alias and is stored in its full form. The two empty strings are the
         // image's registry credentials, as none were given.
         EXPECT_EQ(f.images[0], (multipull::PullImage{"a", "linux/arm64", "", ""}));
         EXPECT_EQ(f.images[1], (multipull::PullImage{"b", "linux/arm64", "", ""}));
         EXPECT_EQ(f.image, "a");
       }},
      {"an image's own platform wins over -p", {"a@aarch64", "b", "-p", "linux/amd64"}, {}, "",
       [](const PullFlags& f) {
         ASSERT_EQ(f.images.size(), 2u);
         EXPECT_EQ(f.images[0].platform, "linux/arm64");
         EXPECT_EQ(f.images[1].platform, "linux/amd64");
       }},
      {"one image with its own platform", {"r.example/a:1@linux/arm64"}, {}, "",
       [](const PullFlags& f) {
         // The platform has been cut from the reference, and with a single image the list stays
         // empty.
         EXPECT_TRUE(f.images.empty());
         EXPECT_EQ(f.image, "r.example/a:1");
         EXPECT_EQ(f.platform, "linux/arm64");
       }},
      {"a digest is no platform", {"a@sha256:" + std::string(64, 'a'), "b"}, {}, "",
       [](const PullFlags& f) {
         ASSERT_EQ(f.images.size(), 2u);
         // What follows this "@" is a digest, so it remains part of the image name and the default
         // platform applies.
         EXPECT_EQ(f.images[0].image, "a@sha256:" + std::string(64, 'a'));
         EXPECT_EQ(f.images[0].platform, "linux/amd64");
       }},
      {"a digest with a platform after it", {"a@sha256:" + std::string(64, 'a') + "@arm64"}, {}, "",
       [](const PullFlags& f) {
         // With two "@" signs, just the part after the last one is taken as the platform; the
         // digest stays with the image.
         EXPECT_EQ(f.image, "a@sha256:" + std::string(64, 'a'));
         EXPECT_EQ(f.platform, "linux/arm64");
       }},
      {"an image's bad platform names it", {"a", "b@windows/amd64"}, {},
       "image \"b\": unsupported platform \"windows/amd64\" (supported: linux/amd64, linux/arm64)", nullptr},
      {"a bad image among several", {"a", "B!"}, {},
       "could not parse reference \"B!\": repository can only contain the characters "
       "`abcdefghijklmnopqrstuvwxyz0123456789_-./`: B!",
       nullptr},
      {"images positional and with -image", {"-image", "a", "b"}, {},
       "specify the images either positional or with -image, not both", nullptr},
      {"no image", {}, {}, "image reference is required", nullptr},
      {"bad platform", {"a", "-p", "windows/amd64"}, {}, "unsupported platform \"windows/amd64\" (supported: linux/amd64, linux/arm64)", nullptr},
      {"platform alias is normalised", {"a", "-p", "aarch64"}, {}, "",
       [](const PullFlags& f) { EXPECT_EQ(f.platform, "linux/arm64"); }},
      {"password after -p is not repeated", {"a", "-p", "s3cret"}, {},
       "the -platform value is no platform (supported: linux/amd64, linux/arm64)", nullptr},
      {"one registry credential", {"a", "-u", "me"}, {},
       "registry credentials must include both -registry-user and -registry-password", nullptr},
      {"one registry credential from env", {"a"}, {{"CALVANE_REGISTRY_PASSWORD", "pw"}},
       "registry credentials must include both -registry-user and -registry-password", nullptr},
      {"blank user still counts as given", {"a", "-u", " ", "-P", " pw "}, {}, "",
       [](const PullFlags& f) {
         // The blank user is trimmed to nothing but was still given, so the rule that user and
         // password come together is met.
         EXPECT_EQ(f.registry_user, "");
         EXPECT_EQ(f.registry_password, " pw ") << "used exactly as given";
       }},
      {"env credentials, option wins", {"a", "-registry-user", "cli"},
       {{"CALVANE_REGISTRY_USER", "env"}, {"CALVANE_REGISTRY_PASSWORD", "pw"}}, "",
       [](const PullFlags& f) { EXPECT_EQ(f.registry_user + "/" + f.registry_password, "cli/pw"); }},
      {"negative -c", {"a", "-c", "-1"}, {}, "-c must be positive, or 0 with -listen for receive-only mode", nullptr},
      {"-c 0 without -listen", {"a", "-c", "0", "-listen", "  "}, {},
       "-c must be positive, or 0 with -listen for receive-only mode", nullptr},
      {"-c 0 with -listen", {"a", "-c", "0", "-listen", " :9234 "}, {}, "",
       [](const PullFlags& f) {
         // 0 is accepted because -listen has an address. In the row before, -listen is blank and
         // counts as missing, so the same -c 0 is refused.
         EXPECT_TRUE(f.concurrency_given);
         EXPECT_EQ(f.concurrency, 0);
         EXPECT_EQ(f.listen, ":9234");
       }},
      {"no -c", {"a"}, {}, "", [](const PullFlags& f) { EXPECT_FALSE(f.concurrency_given); }},
      {"bad -c", {"a", "-c", "many"}, {}, "invalid value \"many\" for flag -c: parse error", nullptr},
      {"undefined option", {"-V", "ubuntu"}, {}, "flag provided but not defined: -V", nullptr},
  });
}

// Standard input supplies one line for one password, so the two options that read it exclude each
// other, and each also excludes the option that gives the same password directly. A password read
// this way still needs its user, and an empty line is an error of its own, apart from having
// nothing to read.
TEST(ParsePullFlagsTest, PasswordsFromStandardInput) {
  RunPullCases({
      {"registry password", {"a", "-u", "me", "--password-stdin"}, {}, "",
       [](const PullFlags& f) {
         EXPECT_EQ(f.registry_user, "me");
         // The blanks around the line are part of the password and stay.
         EXPECT_EQ(f.registry_password, " line pw ");
         // The line went to the registry password alone; the gateway's still comes from the
         // deployment.
         EXPECT_EQ(f.gateway_password, "dpass");
       },
       " line pw "},
      {"it wins over the environment", {"a", "--password-stdin"},
       {{"CALVANE_REGISTRY_USER", "eu"}, {"CALVANE_REGISTRY_PASSWORD", "envpw"}}, "",
       [](const PullFlags& f) { EXPECT_EQ(f.registry_password, "typed"); }, "typed"},
      {"gateway password", {"a", "-url", "https://gw.example", "-user", "g", "--gateway-password-stdin"}, {}, "",
       [](const PullFlags& f) {
         // The row passes -url as well, because without a URL the deployment's user and password
         // would replace the ones given here.
         EXPECT_EQ(f.gateway_user, "g");
         EXPECT_EQ(f.gateway_password, "gwpw");
         EXPECT_EQ(f.registry_password, "");
       },
       "gwpw"},
      {"password still needs its user", {"a", "--password-stdin"}, {},
       "registry credentials must include both -registry-user and -registry-password", nullptr, "pw"},
      {"nothing to read", {"a", "-u", "me", "--password-stdin"}, {}, "read standard input: end of file", nullptr},
      {"empty line", {"a", "-u", "me", "--password-stdin"}, {}, "standard input gave an empty password", nullptr, ""},
      {"both read standard input", {"a", "-u", "me", "--password-stdin", "--gateway-password-stdin"}, {},
       "-password-stdin and -gateway-password-stdin cannot both read standard input", nullptr, "pw"},
      {"and -P", {"a", "-u", "me", "-P", "x", "--password-stdin"}, {},
       "-password-stdin and -registry-password cannot be used together", nullptr, "pw"},
      {"and -password", {"a", "-password", "x", "--gateway-password-stdin"}, {},
       "-gateway-password-stdin and -password cannot be used together", nullptr, "pw"},
  });
}

// The URL comes from -url, then CALVANE_URL, then CALVANE_URLS, then the deployment. An -url that
// is given but empty ends the search and leaves no gateway, while a blank variable counts as unset
// and the next one is tried.
TEST(ParsePullFlagsTest, GatewaysAndProxies) {
  RunPullCases({
      {"-url= disables even with CALVANE_URL",
       {"a", "-url="},
       {{"CALVANE_URL", "https://gw"}},
       "",
       [](const PullFlags& f) { EXPECT_EQ(f.url, ""); }},
      {"env URL and credentials",
       {"a"},
       {{"CALVANE_URL", " "},
        {"CALVANE_URLS", " https://a https://b "},
        {"CALVANE_AUTH_USER", " u "},
        {"CALVANE_AUTH_PASSWORD", " p "}},
       "",
       [](const PullFlags& f) {
         // CALVANE_URL was a single blank, so the list came from CALVANE_URLS. Its ends are
         // trimmed and the blank between the two URLs stays. User and password keep their blanks.
         EXPECT_EQ(f.url, "https://a https://b");
         EXPECT_EQ(f.gateway_user, " u ");
         EXPECT_EQ(f.gateway_password, " p ");
       }},
      {"no URL at all: deployment defaults replace -user/-password",
       {"a", "-user", "me", "-password", "pw"},
       {},
       "",
       [](const PullFlags& f) {
         EXPECT_EQ(f.url, "https://default.example");
         // URL, user and password of the deployment are taken as a set. The "me" and "pw" typed
         // without a URL are dropped, so they are not paired with the deployment's gateway.
         EXPECT_EQ(f.gateway_user, "duser");
         EXPECT_EQ(f.gateway_password, "dpass");
       }},
      {"-url given",
       {"a", "-url", " https://mine ", "-user", "me"},
       {},
       "",
       [](const PullFlags& f) {
         EXPECT_EQ(f.url, "https://mine");
         EXPECT_EQ(f.gateway_user, "me");
       }},
      {"env proxies when no proxy option",
       {"a"},
       {{"CALVANE_PROXIES", " direct "}, {"CALVANE_PROXY_FILE", " f "}},
       "",
       [](const PullFlags& f) {
         EXPECT_EQ(f.proxies, "direct");
         EXPECT_EQ(f.proxy_file, "f");
       }},
      {"-proxies hides both env values",
       {"a", "-proxies", "direct"},
       {{"CALVANE_PROXY_FILE", "/nonexistent"}, {"CALVANE_PROXIES", "http://p:1"}},
       "",
       [](const PullFlags& f) {
         EXPECT_EQ(f.proxies, "direct");
         // CALVANE_PROXY_FILE names a file that does not exist. Had it come through next to
         // -proxies, the field would not be empty here.
         EXPECT_EQ(f.proxy_file, "");
         // Takes the parsed values one step further: "direct" makes a single lane without a proxy,
         // which is not the same as a lane that uses the system's proxy settings.
         auto lanes = LoadLanes(f.proxies, f.proxy_file);
         ASSERT_TRUE(lanes) << lanes.error().message();
         ASSERT_EQ(lanes->size(), 1u);
         EXPECT_TRUE((*lanes)[0].direct);
         EXPECT_FALSE((*lanes)[0].system_proxy);
       }},
      {"mirror from env, trimmed",
       {"a"},
       {{"CALVANE_MIRRORS", " off "}},
       "",
       [](const PullFlags& f) { EXPECT_EQ(f.mirrors, "off"); }},
  });
}

TEST(ParsePullFlagsTest, DeploymentReadOnlyWhenNeededAndErrorsSurface) {
  FakeEnv env;
  env.vars = {{"CALVANE_URL", "https://gw"}};
  StringWriter err;
  ASSERT_TRUE(ParsePullFlags({"a"}, err, env.Get()));
  // CALVANE_URL settles the gateway, so the deployment is left alone. The count shows up in env
  // because Get() shares the counter instead of copying it.
  EXPECT_EQ(*env.deployment_reads, 0);
  FakeEnv broken;
  // No URL variable is set here, so the deployment is read and its error comes back word for word.
  broken.deployment_error = Error::New("load deployment settings: /etc/x:3: empty key");
  auto r = ParsePullFlags({"a"}, err, broken.Get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "load deployment settings: /etc/x:3: empty key");
}

// Fills the environment with secrets, then looks for them in the help text, which does show some
// values from the environment as defaults.
TEST(ParsePullFlagsTest, UsageNeverShowsEnvironmentSecrets) {
  FakeEnv env;
  env.vars = {{"CALVANE_URL", "https://user:urlsecret@gw"}, {"CALVANE_AUTH_USER", "gwuser"},
              {"CALVANE_AUTH_PASSWORD", "gwsecret"}, {"CALVANE_REGISTRY_USER", "reguser"},
              {"CALVANE_REGISTRY_PASSWORD", "regsecret"}, {"CALVANE_MIRRORS", "mirror.example"}};
  // The parser prints nothing itself: help and the usage hint are the
  // dispatcher's, told apart by the error.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"pull", "-nope"}}) {
    StringWriter err;
    auto r = ParsePullFlags(args, err, env.Get());
    ASSERT_FALSE(r);
    // Each error is checked against both marks, so a help request cannot also pass for bad usage,
    // nor the other way round.
    EXPECT_EQ(r.error().Is(flags::kErrHelp), args[0] == "-h");
    EXPECT_EQ(r.error().Is(flags::kErrBadUsage), args[0] != "-h");
    EXPECT_EQ(err.str(), "");
  }
  const std::string text = CommandHelp(*FindCommand("pull"), env.Get());
  EXPECT_NE(text.find(PullUsageHeader() + "  -c int\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  -P, -registry-password string\n    \tprivate registry password or token\n"), std::string::npos)
      << text;
  // User names count as secrets too, and so does the password inside the gateway URL.
  for (const char* secret : {"urlsecret", "gwuser", "gwsecret", "reguser", "regsecret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // A mirror is no secret and appears as the default. This also shows that the environment did
  // reach the help text, without which the search for secrets above would prove nothing.
  EXPECT_NE(text.find("(default \"mirror.example\")"), std::string::npos);
  EXPECT_NE(text.find("  -proxy-file string\n"), std::string::npos);
}

// Standard output of the commands under test (only "-o -" writes to it).
StringWriter std_out;

// Records the options instead of pulling.
struct RecordingRunner {
  // Held by pointer, so the callable and the test look at the same list and the test can read it
  // after the command has returned.
  std::shared_ptr<std::vector<multipull::PullOptions>> seen = std::make_shared<std::vector<multipull::PullOptions>>();
  PullRunner runner() const {
    auto s = seen;
    // Takes the place of a pull: stores the options and reports success, so a command with several
    // images goes on to the next one.
    return [s](const Ctx&, multipull::PullOptions o) -> Result<void> {
      s->push_back(std::move(o));
      return Ok();
    };
  }
};

// Both limits are inclusive: 1048576 and 33554432 pass, and one byte below or above them fails.
// The value is trimmed before it is parsed, which is why " abc " is quoted without its blanks in
// both halves of the message.
TEST(RunPullCommandTest, ChunkSizeChecks) {
  struct Case {
    std::string size, error;
    int64_t bytes;
  } cases[] = {
      {"32MiB", "", 33554432},
      {"1m", "", 1048576},
      {"8 mib", "", 8388608},
      {"33554433", "-chunk-size must be between 1048576 and 33554432 bytes (1MiB..32MiB)", 0},
      {"1048575b", "-chunk-size must be between 1048576 and 33554432 bytes (1MiB..32MiB)", 0},
      {"512K", "-chunk-size must be between 1048576 and 33554432 bytes (1MiB..32MiB)", 0},
      {" abc ", "invalid -chunk-size \"abc\": invalid byte size \"abc\"", 0},
  };
  FakeEnv env;
  for (const auto& c : cases) {
    RecordingRunner rec;
    StringWriter err;
    auto r = RunPullCommand(Background(), {"alpine", "-chunk-size", c.size}, std_out, err, env.Get(), rec.runner());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.size << ": " << r.error().message();
      // One image means one run; the check also guards the at(0) below it.
      ASSERT_EQ(rec.seen->size(), 1u);
      EXPECT_EQ(rec.seen->at(0).chunk_size, c.bytes) << c.size;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error) << c.size;
      EXPECT_TRUE(rec.seen->empty()) << "no pull starts after a bad option";
    }
  }
  // The address lacks its closing bracket. The test asks for a failure before a pull starts and
  // leaves the wording open.
  RecordingRunner rec;
  StringWriter err;
  auto bad = RunPullCommand(Background(), {"alpine", "-proxies", "http://[::1"}, std_out, err, env.Get(), rec.runner());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(rec.seen->empty());
}

// What the command hands to the pull run, option by option.
TEST(RunPullCommandTest, OptionsReachThePullRun) {
  TempDir dir;
  FakeEnv env;
  // Two gateways on the same host. The second carries its own user and password in the URL, and
  // those win over the CALVANE_AUTH variables, which serve the first.
  env.vars["CALVANE_URL"] = "https://gw.example:8443/base/, http://bob:pw@gw.example";
  env.vars["CALVANE_AUTH_USER"] = "alice";
  env.vars["CALVANE_AUTH_PASSWORD"] = "secret";
  RecordingRunner rec;
  StringWriter err;
  auto r = RunPullCommand(Background(),
                          {"-o", dir.str(), "-p", "linux/arm64", "-mirror", " m1.example,m2.example ", "-insecure",
                           "pull-me:v1", "-u", "ru", "-P", " rp ", "-proxies", "http://127.0.0.1:3128,direct", "-c",
                           "3", "-listen", " :9234 "},
                          std_out, err, env.Get(), rec.runner());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(rec.seen->size(), 1u);
  const auto& o = rec.seen->at(0);
  EXPECT_EQ(o.image, "pull-me:v1");
  EXPECT_EQ(o.platform, "linux/arm64");
  // -o named an existing folder, so the default name is put inside it, with the colon of the image
  // turned into an underscore.
  EXPECT_EQ(o.output_path, dir.str() + "/pull-me_v1_linux_arm64.tar");
  EXPECT_EQ(o.mirrors, "m1.example,m2.example");
  EXPECT_TRUE(o.insecure);
  EXPECT_EQ(o.registry_user, "ru");
  EXPECT_EQ(o.registry_password, " rp ") << "passwords are used as given";
  ASSERT_EQ(o.gateways.size(), 2u);
  // The id is the host without port or path. A second gateway on the same host gets "-2" added, so
  // the ids stay distinct.
  EXPECT_EQ(o.gateways[0].id, "gw.example");
  // Port and path are kept and the trailing slash is dropped.
  EXPECT_EQ(o.gateways[0].base_url, "https://gw.example:8443/base");
  EXPECT_EQ(o.gateways[0].user, "alice");
  EXPECT_EQ(o.gateways[1].id, "gw.example-2");
  EXPECT_EQ(o.gateways[1].user, "bob");
  EXPECT_EQ(o.gateways[1].password, "pw");
  ASSERT_EQ(o.lanes.size(), 2u);
  // The lanes keep the order in which -proxies lists them.
  EXPECT_EQ(o.lanes[0].proxy_url, "http://127.0.0.1:3128");
  EXPECT_TRUE(o.lanes[1].direct);
  EXPECT_EQ(o.per_proxy_concurrency, 3);
  EXPECT_EQ(o.local_concurrency, -1) << "a positive -c is no cap on local streams";
  EXPECT_EQ(o.listen_addr, ":9234");
  // Compares addresses: the run gets the very writer the command was given, so its messages end up
  // in the same place.
  EXPECT_EQ(o.stderr_writer, &err);
  EXPECT_FALSE(o.no_overwrite);
  EXPECT_FALSE(o.on_progress);
  EXPECT_EQ(o.chunk_size, 8388608);

  // Shows how -c becomes two numbers. Without -c the result is 0 and -1, with "-c 0 -listen" it is
  // 0 and 0, with "-c 8" it is 8 and -1. per_proxy_concurrency alone cannot tell the first two
  // apart; a local_concurrency of 0 marks the receive-only mode. "-url=" drops both gateways of
  // the environment.
  struct Case {
    std::vector<std::string> args;
    int per_proxy, local;
    size_t gateways;
  } cases[] = {
      {{"alpine"}, 0, -1, 2},
      {{"alpine", "-url="}, 0, -1, 0},
      {{"alpine", "-c", "0", "-listen", ":9234"}, 0, 0, 2},
      {{"-c", "8", "alpine"}, 8, -1, 2},
  };
  for (const auto& c : cases) {
    RecordingRunner one;
    StringWriter e;
    auto res = RunPullCommand(Background(), c.args, std_out, e, env.Get(), one.runner());
    ASSERT_TRUE(res) << ::testing::PrintToString(c.args) << ": " << res.error().message();
    ASSERT_EQ(one.seen->size(), 1u);
    EXPECT_EQ(one.seen->at(0).per_proxy_concurrency, c.per_proxy) << ::testing::PrintToString(c.args);
    EXPECT_EQ(one.seen->at(0).local_concurrency, c.local) << ::testing::PrintToString(c.args);
    EXPECT_EQ(one.seen->at(0).gateways.size(), c.gateways) << ::testing::PrintToString(c.args);
  }

  // Gateway errors come back unchanged and start no pull.
  FakeEnv bad_env;
  // This environment has neither credentials nor a deployment, so the gateway named by -url is
  // left without a user and password.
  RecordingRunner none;
  StringWriter e;
  auto missing_auth = RunPullCommand(Background(), {"alpine", "-url", "gw.example"}, std_out, e, bad_env.Get(), none.runner());
  ASSERT_FALSE(missing_auth);
  EXPECT_EQ(missing_auth.error().message(),
            "Basic Auth is required for gateway gw.example; pass -user/-password or set "
            "CALVANE_AUTH_USER/CALVANE_AUTH_PASSWORD");
  EXPECT_TRUE(none.seen->empty());
}

// The local blob store: the user's cache folder unless -cache names another
// or turns it off; -cache-size bounds it.
TEST(RunPullCommandTest, CacheOptions) {
  // Asked from the program itself, since the folder depends on who runs the test. Just its ending
  // is fixed, and the value then serves as the expected result of the first row.
  auto fallback = calvane::multipull::DefaultCacheDir();
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_TRUE(fallback->ends_with("/calvane/blobs")) << *fallback;
  // An option wins over its variable, and a variable over the default. "off" in either case gives
  // an empty folder name, even with CALVANE_CACHE set, and leaves the size at its default.
  struct Case {
    std::vector<std::string> args;
    std::string env_dir, env_size;
    std::string dir, error;
    // The default is 20 GiB, written as int64_t{20} << 30 because the same shift would overflow an
    // int. In rows with an error it is 0 and is not looked at.
    int64_t size;
  } cases[] = {
      {{"alpine"}, "", "", *fallback, "", int64_t{20} << 30},
      {{"alpine", "-cache", "off"}, "", "", "", "", int64_t{20} << 30},
      {{"alpine", "-cache", "OFF"}, "/env/cache", "", "", "", int64_t{20} << 30},
      {{"alpine", "-cache", " /srv/blobs ", "-cache-size", "500MiB"}, "", "", "/srv/blobs", "", 524288000},
      {{"alpine"}, "/env/cache", "2g", "/env/cache", "", int64_t{2} << 30},
      {{"alpine", "-cache", "/flag", "-cache-size", "1m"}, "/env/cache", "2g", "/flag", "", 1048576},
      {{"alpine", "-cache-size", "100K"}, "", "", "", "-cache-size must be at least 1MiB (use -cache off to go without it)", 0},
      {{"alpine", "-cache-size", "lots"}, "", "", "", "invalid -cache-size \"lots\": invalid byte size \"lots\"", 0},
  };
  for (const auto& c : cases) {
    FakeEnv env;
    // An empty string in the table means that the variable is not set at all, so that case is told
    // apart from a blank value.
    if (!c.env_dir.empty()) env.vars["CALVANE_CACHE"] = c.env_dir;
    if (!c.env_size.empty()) env.vars["CALVANE_CACHE_SIZE"] = c.env_size;
    RecordingRunner rec;
    StringWriter err;
    auto r = RunPullCommand(Background(), c.args, std_out, err, env.Get(), rec.runner());
    const std::string what = ::testing::PrintToString(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().message(), c.error) << what;
      // Size mistakes are found before a pull starts: "100K" is 102400 bytes, below the minimum of
      // 1048576.
      EXPECT_TRUE(rec.seen->empty()) << what;
      continue;
    }
    ASSERT_TRUE(r) << what << ": " << r.error().message();
    ASSERT_EQ(rec.seen->size(), 1u);
    EXPECT_EQ(rec.seen->at(0).cache_dir, c.dir) << what;
    EXPECT_EQ(rec.seen->at(0).cache_size, c.size) << what;
  }
}

// Goes from the deployment to the variables on one FakeEnv, then to environments with nothing or a
// broken deployment. Each step calls Get() anew, because an Environment made earlier would still
// hold the old variables.
TEST(UIGatewaysTest, VariablesElseDeploymentAndOnlyTheFactOfFailure) {
  FakeEnv env;
  env.deployment = {"https://default.example", "du", "dp"};
  auto d = UiGateways(env.Get());
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 1u);
  // The name shown is the host, without the scheme.
  EXPECT_EQ(d->at(0).name, "default.example");
  EXPECT_EQ(d->at(0).user, "du");

  env.vars["CALVANE_URLS"] = " https://a.example b.example ";
  env.vars["CALVANE_AUTH_USER"] = "u";
  env.vars["CALVANE_AUTH_PASSWORD"] = "p";
  // The first call has already read the deployment, so the test compares with the count so far
  // rather than with 0.
  int reads = *env.deployment_reads;
  auto v = UiGateways(env.Get());
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ(v->at(1).base_url, "http://b.example");
  EXPECT_EQ(*env.deployment_reads, reads) << "the deployment is not read when a URL variable is set";

  // An empty password counts as missing, and the listed gateways cannot do without one.
  env.vars["CALVANE_AUTH_PASSWORD"] = "";
  EXPECT_FALSE(UiGateways(env.Get()));
  FakeEnv none;
  auto empty = UiGateways(none.Get());
  ASSERT_TRUE(empty);
  // No variables and no deployment is a valid state: success with an empty list, unlike the broken
  // deployment below.
  EXPECT_TRUE(empty->empty());
  FakeEnv broken;
  broken.deployment_error = Error::New("deployment.env:1: unterminated quoted value");
  EXPECT_FALSE(UiGateways(broken.Get()));
}

// The files are tried in the order given and the first that exists is used alone; the files are
// not merged. The test adds the later one first, so the change of winner can be seen.
TEST(LoadDeploymentTest, FirstExistingFileWins) {
  TempDir dir;
  std::string user = dir.str() + "/user.env", sys = dir.str() + "/sys.env";
  // A missing file is no error, which is why the result can be used here without a check.
  EXPECT_EQ(LoadDeployment({user, sys})->gateways, "") << "no file: empty settings";
  calvane::testing::WriteFile(sys, "CALVANE_DEFAULT_GATEWAYS=https://sys\n");
  EXPECT_EQ(LoadDeployment({user, sys})->gateways, "https://sys");
  calvane::testing::WriteFile(user,
                              "# deployment\nCALVANE_DEFAULT_GATEWAYS=\"https://a, https://b\"\n"
                              "CALVANE_DEFAULT_GATEWAY_USER=u\nCALVANE_DEFAULT_GATEWAY_PASSWORD='p#1 x'\n"
                              "CALVANE_DEFAULT_GATEWAY_USER=second\n");
  auto d = LoadDeployment({user, sys});
  ASSERT_TRUE(d);
  // The double quotes are gone and the comma and blank inside them are kept.
  EXPECT_EQ(d->gateways, "https://a, https://b");
  // The file sets the user twice and the first value stays.
  EXPECT_EQ(d->gateway_user, "u");
  // Inside quotes "#" starts no comment and the blank belongs to the value.
  EXPECT_EQ(d->gateway_password, "p#1 x");
  calvane::testing::WriteFile(user, "CALVANE_DEFAULT_GATEWAY_PASSWORD=\"hunter2\n");
  // The other file is still there and readable, but a broken first file ends the load instead of
  // being passed over. The message gives the path and line number and leaves out the line's text,
  // which here holds a password.
  auto bad = LoadDeployment({user, sys});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "load deployment settings: " + user + ":1: unterminated quoted value");
}

}  // namespace
}  // namespace calvane::cli

namespace calvane::cli {
namespace {

// "direct" in any letter case wins over a proxy file; anything else reads the file.
TEST(LoadLanesTest, DirectInAnyCaseIgnoresTheProxyFile) {
  TempDir dir;
  const auto file = dir.path() / "proxies.txt";
  calvane::testing::WriteFile(file, "10.0.0.5:3128\n");
  struct Case {
    std::string proxies;
    std::string want_id;
    bool want_direct;
  } cases[] = {
      {"direct", "direct", true},
      {"DIRECT", "direct", true},
      {"Direct", "direct", true},
      {"", "10.0.0.5", false},
      {"http://p:1", "10.0.0.5", false},
  };
  for (const auto& c : cases) {
    auto lanes = LoadLanes(c.proxies, file.string());
    ASSERT_TRUE(lanes) << c.proxies << ": " << lanes.error().message();
    ASSERT_EQ(lanes->size(), 1u) << c.proxies;
    EXPECT_EQ((*lanes)[0].id, c.want_id) << c.proxies;
    EXPECT_EQ((*lanes)[0].direct, c.want_direct) << c.proxies;
    EXPECT_FALSE((*lanes)[0].system_proxy) << c.proxies;
  }
}

}  // namespace
// Several images: a file gets one archive of them all, a folder (or no -o)
// one archive each; typed registry credentials never reach a second registry.
TEST(RunPullCommandTest, SeveralImagesGoToOneArchiveOrOneEach) {
  TempDir dir;
  FakeEnv env;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> outputs;  // one per pull run, or one bundle
    size_t bundled = 0;                // images of the one bundle run
  };
  const std::vector<Case> cases = {
      {"a file", {"a:1", "b:2@arm64", "-o", dir.str() + "/all.tar"}, {dir.str() + "/all.tar"}, 2},
      {"a folder", {"a:1", "b:2@arm64", "-o", dir.str()}, {dir.str() + "/a_1_linux_amd64.tar", dir.str() + "/b_2_linux_arm64.tar"}, 0},
      {"no output", {"a:1", "b:2"}, {"a_1_linux_amd64.tar", "b_2_linux_amd64.tar"}, 0},
  };
  // A file name as -o gives one run whose images list holds both. A folder, or no -o, gives one
  // run per image, with the platform in each file name: "b:2@arm64" becomes b_2_linux_arm64.tar.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRunner rec;
    StringWriter err;
    auto r = RunPullCommand(Background(), c.args, std_out, err, env.Get(), rec.runner());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(rec.seen->size(), c.outputs.size());
    for (size_t i = 0; i < c.outputs.size(); ++i) {
      EXPECT_EQ(rec.seen->at(i).output_path, c.outputs[i]);
      // For separate archives bundled is 0: each run then names its image in the single-image
      // fields and its list stays empty.
      EXPECT_EQ(rec.seen->at(i).images.size(), c.bundled);
    }
    if (c.bundled > 0) {
      EXPECT_EQ(rec.seen->at(0).images[1], (multipull::PullImage{"b:2", "linux/arm64", "", ""}));
    }
  }

  // Shared by the two commands below, so that the count staying at 1 after the second shows that
  // it started nothing.
  RecordingRunner rec;
  StringWriter err;
  auto same = RunPullCommand(Background(), {"r.example/a:1", "r.example/b:1", "-u", "u", "-P", "p", "-o", "x.tar"},
                             std_out, err, env.Get(), rec.runner());
  ASSERT_TRUE(same) << same.error().message();
  ASSERT_EQ(rec.seen->size(), 1u);
  // Both images are on r.example, so each gets the typed user and password; "u" and "p" joined
  // make "up".
  for (const auto& img : rec.seen->at(0).images) EXPECT_EQ(img.registry_user + img.registry_password, "up");
  auto two = RunPullCommand(Background(), {"r.example/a:1", "q.example/b:1", "-u", "u", "-P", "p", "-o", "x.tar"},
                            std_out, err, env.Get(), rec.runner());
  ASSERT_FALSE(two);
  // The registries are listed by name, q before r, although r.example came first on the command
  // line.
  EXPECT_EQ(two.error().message(),
            "registry credentials are for one registry, but the images come from q.example, r.example");
  EXPECT_EQ(rec.seen->size(), 1u) << "no pull starts";
}

}  // namespace calvane::cli
