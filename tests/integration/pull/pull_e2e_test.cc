// The built calvane-client against real registries on loopback: the archive
// it writes is read back by skopeo, and its console lines, exit codes and
// files are checked for plain and TLS registries, platforms, interruption and
// resume, foreign part files and damaged data.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sha256.h"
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

// Off a terminal the progress comes as whole lines.
std::string FinalProgressLinePattern() { return R"(\n\S+/\S+ \(100\.0%\) \| \S+/s \| ETA \S+ \| L:\d+/\d+)"; }

class PullE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOLS("docker-registry", "skopeo", "curl", "openssl");
  }
  std::map<std::string, std::string> Env(const std::map<std::string, std::string>& extra = {}) {
    return ClientEnv(home_.str(), extra);
  }
  ClientResult Pull(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {},
                    std::chrono::milliseconds limit = 60s) {
    std::vector<std::string> a{"pull"};
    a.insert(a.end(), args.begin(), args.end());
    return RunClientBinary(kClient, a, Env(extra), limit);
  }
  fs::path Out(const std::string& name) { return work_.path() / name; }

  TempDir home_, work_;
};

TEST_F(PullE2E, PlainRegistryArchiveAndConsoleLines) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start());
  // Three layers around the 1 MiB chunk size, so chunks span layer edges.
  auto image = SampleImage("amd64", {1500000, 300000, 2200000});
  ASSERT_TRUE(reg.PushImage("demo/app", "v1", image));
  std::string ref = reg.host() + "/demo/app:v1";
  auto out = Out("app.tar");

  auto r = Pull({ref, "-insecure", "-o", out.string(), "-chunk-size", "1MiB"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(r.output.starts_with("initializing " + ref + " (linux/amd64)...\n")) << r.output;
  EXPECT_NE(r.output.find("\nready: " + ref + " ("), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(", 3 layers) | " + reg.host() + " (P1)\n"), std::string::npos) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex(FinalProgressLinePattern()))) << r.output;
  EXPECT_EQ(r.output.find('\r'), std::string::npos) << "no carriage returns into a pipe: " << r.output;
  // A stream whose probe is still out when the last chunk lands is not ready yet.
  EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(\| L:[1-4]/4 \|)")))
      << "the system route alone runs 4 streams: " << r.output;
  EXPECT_NE(r.output.find("\nverifying 3 layer SHA-256 digest(s)...\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\nsaved " + out.string() + " ("), std::string::npos) << r.output;
  EXPECT_TRUE(r.output.ends_with(")\ndocker load -i " + out.string() + "\n")) << r.output;
  EXPECT_EQ(r.output.find("error:"), std::string::npos);
  EXPECT_FALSE(fs::exists(out.string() + ".part"));
  EXPECT_FALSE(fs::exists(out.string() + ".part.state.json"));
  ExpectArchiveOf(out, image);

  // Plain HTTP is refused without -insecure, and nothing is written.
  auto refused_out = Out("refused.tar");
  auto refused = Pull({ref, "-o", refused_out.string()});
  EXPECT_EQ(refused.code, 1) << refused.output;
  EXPECT_NE(refused.output.find("\nerror: no available upstream: "), std::string::npos) << refused.output;
  EXPECT_FALSE(fs::exists(refused_out.string() + ".part"));

  // A second pull of the same image replaces the file with identical bytes.
  std::string first = ReadFile(out);
  auto again = Pull({"-o", out.string(), "-insecure", ref});
  ASSERT_EQ(again.code, 0) << again.output;
  EXPECT_EQ(ReadFile(out), first);
}

// "-o -" hands the verified archive to standard output, byte for byte the
// file a pull to a path writes, and keeps its files in the cache folder.
TEST_F(PullE2E, StandardOutputArchiveEqualsTheFilePull) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start());
  auto image = SampleImage("amd64", {1200000, 90000});
  ASSERT_TRUE(reg.PushImage("demo/app", "v2", image));
  std::string ref = reg.host() + "/demo/app:v2";
  auto file = Out("file.tar");
  auto r = Pull({ref, "-insecure", "-o", file.string(), "-chunk-size", "1MiB"});
  ASSERT_EQ(r.code, 0) << r.output;

  auto piped = Out("piped.tar"), list = Out("list.txt"), err = Out("err.txt");
  std::string script = "set -o pipefail; '" + std::string(kClient) + "' pull '" + ref +
                       "' -insecure -chunk-size 1MiB -o - 2>'" + err.string() + "' | tee '" + piped.string() +
                       "' | tar -t > '" + list.string() + "'";
  auto run = calvane::testing::Run({"bash", "-c", script}, Env(), 60s);
  ASSERT_EQ(run.code, 0) << run.output << ReadFile(err);
  EXPECT_EQ(ReadFile(piped), ReadFile(file)) << "the same archive bytes";
  std::string names = ReadFile(list);
  EXPECT_TRUE(names.starts_with("sha256:")) << names;
  for (const auto& layer : image.layers) {
    EXPECT_NE(names.find(layer.digest.substr(7) + ".tar.gz\n"), std::string::npos) << names;
  }
  EXPECT_TRUE(names.ends_with("manifest.json\n")) << names;
  std::string text = ReadFile(err);
  EXPECT_NE(text.find("\npulled " + ref + "@" + image.digest + " (linux/amd64): "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" to standard output\n")) << text;
  EXPECT_EQ(text.find("docker load -i"), std::string::npos) << text;
  // Part and state files lived in the cache folder; nothing is left there.
  auto cache = home_.path() / "cache/calvane";
  ASSERT_TRUE(fs::is_directory(cache));
  EXPECT_TRUE(fs::is_empty(cache)) << fs::directory_iterator(cache)->path();
  EXPECT_FALSE(fs::exists(work_.path() / "-"));

  // On a terminal it refuses before any request.
  auto tty = calvane::testing::Run({"script", "-qec", "'" + std::string(kClient) + "' pull '" + ref + "' -insecure -o -", "/dev/null"},
                 Env(), 60s);
  EXPECT_EQ(tty.code, 1) << tty.output;
  EXPECT_NE(tty.output.find("error: refusing to write the archive to a terminal; redirect standard output or name a "
                            "file with -o"),
            std::string::npos)
      << tty.output;
  EXPECT_EQ(tty.output.find("initializing"), std::string::npos) << tty.output;
}

// The closing lines name the image with its digest, size, time and speed;
// after a pull by digest they also say how to name the loaded image.
TEST_F(PullE2E, ClosingLinesOfAPullByDigest) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start());
  auto image = SampleImage("amd64", {300000});
  ASSERT_TRUE(reg.PushImage("demo/pinned", "v1", image));
  std::string ref = reg.host() + "/demo/pinned@" + image.digest;
  auto out = Out("pinned.tar");
  auto r = Pull({ref, "-insecure", "-o", out.string()});
  ASSERT_EQ(r.code, 0) << r.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.output, m,
      std::regex("\npulled " + std::regex_replace(ref, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                 R"( \(linux/amd64\): (\S+) in [0-9.]+s, \S+/s\nsaved (\S+) \((\S+)\)\ndocker load -i (\S+)\n)"
                 R"(docker tag (sha256:[0-9a-f]{64}) (\S+)\n$)")))
      << r.output;
  EXPECT_EQ(m[1], m[3]);
  EXPECT_EQ(m[2], out.string());
  EXPECT_EQ(m[4], out.string());
  EXPECT_EQ(m[5], image.config_digest) << "the image ID docker load reports";
  EXPECT_EQ(m[6], reg.host() + "/demo/pinned:sha256-" + image.digest.substr(7, 12));
}

// On a pseudo-terminal of 60 and of 200 columns the progress line redraws
// itself and never reaches the last column, so it never wraps.
TEST_F(PullE2E, ProgressLineFitsTheTerminalWidth) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start());
  auto image = SampleImage("amd64", {900000});
  ASSERT_TRUE(reg.PushImage("demo/wide", "v1", image));
  std::string ref = reg.host() + "/demo/wide:v1";
  for (int cols : {60, 200}) {
    SCOPED_TRACE(cols);
    auto out = Out("wide-" + std::to_string(cols) + ".tar");
    std::string cmd = "stty cols " + std::to_string(cols) + " rows 40; '" + std::string(kClient) + "' pull '" + ref +
                      "' -insecure -o '" + out.string() + "'";
    auto r = calvane::testing::Run({"script", "-qec", cmd, "/dev/null"}, Env(), 60s);
    ASSERT_EQ(r.code, 0) << r.output;
    std::vector<std::string> lines;
    for (size_t at = r.output.find("\r\x1b[K"); at != std::string::npos; at = r.output.find("\r\x1b[K", at + 1)) {
      size_t start = at + 4;
      lines.push_back(r.output.substr(start, r.output.find_first_of("\r\n", start) - start));
    }
    ASSERT_FALSE(lines.empty()) << r.output;
    for (const auto& l : lines) EXPECT_LT(l.size(), static_cast<size_t>(cols)) << l;
    const std::string& last = lines.back();
    EXPECT_TRUE(std::regex_search(last, std::regex(R"(^(\S+)/\1 \(100\.0%\) \| )"))) << last;
    if (cols == 60) {
      // Cut after the last whole field, never inside the source's token.
      EXPECT_TRUE(std::regex_search(last, std::regex(R"(\| L:\d+/\d+$)"))) << "cut between fields: " << last;
    } else {
      EXPECT_TRUE(std::regex_search(last, std::regex(R"(\| L:\d+/\d+ \| \S+:\d+@\S+/s$)"))) << "whole: " << last;
    }
    // The next line starts on a line of its own.
    EXPECT_NE(r.output.find(last + "\r\nverifying 1 layer SHA-256 digest(s)...\r\n"), std::string::npos) << r.output;
  }
}

TEST_F(PullE2E, OutputPathWithBlankIsQuotedOnTheLoadLine) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start());
  auto image = SampleImage("amd64", {70000});
  ASSERT_TRUE(reg.PushImage("demo/small", "v1", image));
  fs::create_directories(work_.path() / "my images");
  auto r = Pull({reg.host() + "/demo/small:v1", "-insecure", "-o", (work_.path() / "my images").string() + "/"});
  ASSERT_EQ(r.code, 0) << r.output;
  // The default name turns ":" and "/" into "_".
  std::string file = "127.0.0.1_" + std::to_string(reg.port()) + "_demo_small_v1_linux_amd64.tar";
  auto path = work_.path() / "my images" / file;
  EXPECT_TRUE(fs::exists(path)) << r.output;
  EXPECT_TRUE(r.output.ends_with("docker load -i \"" + path.string() + "\"\n")) << r.output;
}

TEST_F(PullE2E, TLSRegistryWithCredentialsAndTestCA) {
  REQUIRE_TOOLS("htpasswd");
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start({.tls = true, .htpasswd = true}));
  auto image = SampleImage("amd64", {900000, 1300000});
  ASSERT_TRUE(reg.PushImage("private/app", "v2", image));
  std::string ref = reg.host() + "/private/app:v2";
  auto out = Out("private.tar");

  // Without the test CA the certificate is refused.
  auto untrusted = Pull({ref, "-u", reg.user(), "-P", reg.password(), "-o", out.string()});
  EXPECT_EQ(untrusted.code, 1) << untrusted.output;
  EXPECT_NE(untrusted.output.find("error: no available upstream"), std::string::npos) << untrusted.output;
  EXPECT_FALSE(fs::exists(out));

  // Without credentials the registry refuses.
  auto anonymous = Pull({ref, "-o", out.string()}, {{"SSL_CERT_FILE", reg.ca_file()}});
  EXPECT_EQ(anonymous.code, 1) << anonymous.output;

  auto r = Pull({ref, "-u", reg.user(), "-P", reg.password(), "-o", out.string(), "-chunk-size", "1m"},
                {{"SSL_CERT_FILE", reg.ca_file()}});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output.find(reg.password()), std::string::npos) << "the password is never shown";
  ExpectArchiveOf(out, image);

  // The credentials may come from the environment as well.
  auto out2 = Out("private-env.tar");
  auto env = Pull({ref, "-o", out2.string()}, {{"CURL_CA_BUNDLE", reg.ca_file()},
                                               {"CALVANE_REGISTRY_USER", reg.user()},
                                               {"CALVANE_REGISTRY_PASSWORD", reg.password()}});
  ASSERT_EQ(env.code, 0) << env.output;
  EXPECT_EQ(ReadFile(out2), ReadFile(out));
}

TEST_F(PullE2E, PlatformPicksTheArm64ImageOfAnIndex) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start());
  auto amd = SampleImage("amd64", {200000});
  auto arm = SampleImage("arm64", {300000, 100000});
  auto index = MakeIndex(ManifestKind::kOCI, {amd, arm}, true);
  ASSERT_TRUE(reg.PushIndex("multi/app", "v1", index));
  std::string ref = reg.host() + "/multi/app:v1";

  auto arm_out = Out("arm.tar");
  auto r = Pull({ref, "-p", "linux/arm64", "-insecure", "-o", arm_out.string()});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(r.output.starts_with("initializing " + ref + " (linux/arm64)...\n")) << r.output;
  EXPECT_NE(r.output.find(", 2 layers)"), std::string::npos) << r.output;
  ExpectArchiveOf(arm_out, arm);

  auto amd_out = Out("amd.tar");
  auto d = Pull({ref, "-insecure", "-o", amd_out.string()});
  ASSERT_EQ(d.code, 0) << d.output;
  ExpectArchiveOf(amd_out, amd);
}

// The part file of another image is set aside under an ".orphan-" name with
// its bytes untouched, and the pull starts from zero.
// A rerun onto the output it wrote before reads nothing but the plan: the
// file is checked in place, left as it is, and the run says so. A file with
// one layer byte changed, or the archive of another image of the same size,
// is replaced by a fresh pull.
TEST_F(PullE2E, RerunOntoAnExistingArchiveChecksItInPlace) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start());
  auto image = SampleImage("amd64", {600000, 300000});
  auto other = SampleImage("amd64", {600000, 300000});
  ASSERT_TRUE(reg.PushImage("demo/app", "v1", image));
  ASSERT_TRUE(reg.PushImage("demo/app", "v2", other));
  TcpRelay relay(reg.port());
  ASSERT_TRUE(relay.ok());
  auto out = Out("app.tar");
  auto first = Pull({relay.host() + "/demo/app:v1", "-insecure", "-o", out.string()});
  ASSERT_EQ(first.code, 0) << first.output;
  const std::string pulled = ReadFile(out);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first.output, m, std::regex("pulled (\\S+@sha256:[0-9a-f]{64}) "))) << first.output;
  const std::string up_to_date = out.string() + " is up to date (" + m[1].str() + ")\n";
  auto other_out = Out("other.tar");
  auto got_other = Pull({reg.host() + "/demo/app:v2", "-insecure", "-o", other_out.string()});
  ASSERT_EQ(got_other.code, 0) << got_other.output;
  const std::string other_bytes = ReadFile(other_out);
  ASSERT_EQ(other_bytes.size(), pulled.size()) << "the other image must have the same size";
  ASSERT_NE(other_bytes, pulled);

  int64_t layer_at = -1;
  for (const auto& e : TarEntries(pulled)) {
    if (e.size == static_cast<int64_t>(image.layers[0].bytes.size())) layer_at = e.header + 512;
  }
  ASSERT_GE(layer_at, 0);
  std::string flipped = pulled;
  flipped[static_cast<size_t>(layer_at + 1000)] ^= 0x01;

  struct Case {
    std::string name;
    std::string before;  // the output's content before the rerun
    bool current;
  } cases[] = {
      {"the same archive", pulled, true},
      {"one layer byte changed", flipped, false},
      {"another image of the same size", other_bytes, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(out, c.before);
    struct stat before_st {};
    ASSERT_EQ(::stat(out.c_str(), &before_st), 0);
    const int64_t read_before = relay.downstream_bytes.load();
    auto r = Pull({relay.host() + "/demo/app:v1", "-insecure", "-o", out.string()});
    ASSERT_EQ(r.code, 0) << r.output;
    const int64_t read = relay.downstream_bytes.load() - read_before;
    struct stat after_st {};
    ASSERT_EQ(::stat(out.c_str(), &after_st), 0);
    EXPECT_EQ(ReadFile(out), pulled);
    EXPECT_FALSE(fs::exists(out.string() + ".part"));
    const std::string checking = "checking " + out.string() + " in place: 2 layer SHA-256 digest(s)...\n";
    if (c.current) {
      EXPECT_TRUE(r.output.ends_with(checking + up_to_date)) << r.output;
      EXPECT_EQ(after_st.st_ino, before_st.st_ino) << "the file was left in place";
      EXPECT_LT(read, static_cast<int64_t>(image.layers[1].bytes.size())) << "no layer was fetched";
      EXPECT_EQ(r.output.find("verifying"), std::string::npos) << r.output;
    } else {
      EXPECT_EQ(r.output.find("up to date"), std::string::npos) << r.output;
      // Only a file whose bytes outside the layers match gets its layers hashed.
      EXPECT_EQ(r.output.find(checking) != std::string::npos, c.before == flipped) << r.output;
      EXPECT_NE(after_st.st_ino, before_st.st_ino) << "the file was replaced";
      EXPECT_GE(read, static_cast<int64_t>(image.layers[0].bytes.size() + image.layers[1].bytes.size()))
          << "the layers were fetched again";
    }
  }
}

TEST_F(PullE2E, ForeignPartFileIsSetAside) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start());
  auto image = SampleImage("amd64", {400000});
  ASSERT_TRUE(reg.PushImage("demo/app", "v1", image));
  auto out = Out("app.tar");
  std::string part = out.string() + ".part";
  WriteFile(part, std::string(5000, 'x'));
  WriteFile(part + ".state.json", "{\"version\":1,\"image\":\"other:v9\"}");

  auto r = Pull({reg.host() + "/demo/app:v1", "-insecure", "-o", out.string()});
  ASSERT_EQ(r.code, 0) << r.output;
  std::smatch m;
  std::string text = r.output;
  ASSERT_TRUE(std::regex_search(
      text, m,
      std::regex("existing partial file does not match current image plan; preserved as (\\S+\\.part\\.orphan-[0-9]+) "
                 "\\(4\\.9KiB on disk\\)\n")))
      << r.output;
  const std::string first = m[1].str();
  EXPECT_EQ(first.substr(0, part.size()), part);
  EXPECT_EQ(ReadFile(first), std::string(5000, 'x'));
  EXPECT_EQ(r.output.find("resuming"), std::string::npos);
  ExpectArchiveOf(out, image);

  // A second foreign part file replaces the first orphan: one per output.
  // (The finished output goes first: one that is current ends the run early.)
  fs::remove(out);
  WriteFile(part, std::string(3000, 'y'));
  auto second = Pull({reg.host() + "/demo/app:v1", "-insecure", "-o", out.string()});
  ASSERT_EQ(second.code, 0) << second.output;
  text = second.output;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("preserved as (\\S+) \\(2\\.9KiB on disk\\)\n"))) << second.output;
  EXPECT_EQ(ReadFile(m[1].str()), std::string(3000, 'y'));
  EXPECT_FALSE(fs::exists(first)) << "the older orphan is gone";
  int orphans = 0;
  for (const auto& e : fs::directory_iterator(out.parent_path())) {
    if (e.path().filename().string().starts_with("app.tar.part.orphan-")) ++orphans;
  }
  EXPECT_EQ(orphans, 1);

  // An empty part file is reused, not set aside.
  fs::remove(out);
  WriteFile(part, "");
  auto again = Pull({reg.host() + "/demo/app:v1", "-insecure", "-o", out.string()});
  ASSERT_EQ(again.code, 0) << again.output;
  EXPECT_EQ(again.output.find("preserved as"), std::string::npos) << again.output;
}

// The relay keeps a pull slow enough to be interrupted half way.
class ResumeE2E : public PullE2E {
 protected:
  void StartSlowRegistry(std::vector<size_t> sizes) {
    ASSERT_TRUE(reg_.Start());
    image_ = SampleImage("amd64", std::move(sizes));
    ASSERT_TRUE(reg_.PushImage("demo/big", "v1", image_));
    relay_ = std::make_unique<TcpRelay>(reg_.port());
    ASSERT_TRUE(relay_->ok());
    ref_ = relay_->host() + "/demo/big:v1";
  }
  Process StartPull(const fs::path& out, const fs::path& log) {
    std::vector<std::string> argv{kClient, "pull", ref_, "-insecure", "-o", out.string(), "-chunk-size", "1MiB"};
    return Process::Start(argv, Env(), log.string());
  }

  RegistryFixture reg_;
  TestImage image_;
  std::unique_ptr<TcpRelay> relay_;
  std::string ref_;
};

TEST_F(ResumeE2E, InterruptSavesStateAndRerunResumesToTheSameArchive) {
  // 12 chunks of 1 MiB at 512 KiB/s: the pull needs more than 20 s, so the
  // interrupt below comes while chunks are still missing.
  StartSlowRegistry({6000000, 6000000});
  relay_->bytes_per_second = 512 * 1024;
  auto out = Out("big.tar");
  auto log = Out("first.log");
  auto proc = StartPull(out, log);
  ASSERT_TRUE(WaitForFileText(log, "ready: ", 30s)) << ReadFile(log);
  std::string state = out.string() + ".part.state.json";
  // Interrupt once the round's periodic save lists a completed chunk.
  ASSERT_TRUE(calvane::testing::Eventually(
      [&] {
        auto j = calvane::ParseJSON(ReadFile(state));
        return j && j->contains("completed_chunks") && !(*j)["completed_chunks"].empty();
      },
      60s))
      << ReadFile(log);
  ASSERT_EQ(kill(proc.pid(), SIGINT), 0);
  int code = proc.Wait(60s);
  std::string first = ReadFile(log);
  ASSERT_EQ(code, 130) << first;
  EXPECT_NE(first.find("\ninterrupted; progress saved to " + state +
                       " \u2014 re-run the same command to resume\n"),
            std::string::npos)
      << first;
  EXPECT_EQ(first.find("error:"), std::string::npos) << first;
  ASSERT_TRUE(fs::exists(state));
  EXPECT_FALSE(fs::exists(out));
  auto saved = calvane::ParseJSON(ReadFile(state));
  ASSERT_TRUE(saved) << ReadFile(state);
  size_t preserved = (*saved)["completed_chunks"].size();
  EXPECT_GT(preserved, 0u);

  relay_->bytes_per_second = 0;
  auto second = RunClientBinary(kClient, {"pull", ref_, "-insecure", "-o", out.string(), "-chunk-size", "1MiB"}, Env());
  ASSERT_EQ(second.code, 0) << second.output;
  EXPECT_NE(second.output.find("resuming " + out.string() + ".part: " + std::to_string(preserved) +
                               " completed chunk(s) preserved\n"),
            std::string::npos)
      << second.output;
  EXPECT_FALSE(fs::exists(state));
  std::string resumed = ReadFile(out);

  // A fresh pull of the same image gives the same bytes.
  auto fresh_out = Out("fresh.tar");
  auto fresh = RunClientBinary(kClient, {"pull", ref_, "-insecure", "-o", fresh_out.string()}, Env());
  ASSERT_EQ(fresh.code, 0) << fresh.output;
  EXPECT_TRUE(ReadFile(fresh_out) == resumed);
  ExpectArchiveOf(out, image_);
}

TEST_F(ResumeE2E, KilledPullFetchesOnlyTheMissingChunks) {
  // 12 chunks of 1 MiB; the 5 s save of the round records what is done.
  StartSlowRegistry({6000000, 6000000});
  relay_->bytes_per_second = 400 * 1024;
  auto out = Out("big.tar");
  auto log = Out("first.log");
  auto proc = StartPull(out, log);
  ASSERT_TRUE(WaitForFileText(log, "ready: ", 30s)) << ReadFile(log);
  std::string state = out.string() + ".part.state.json";
  // Wait for a save that lists completed chunks, then kill without warning.
  size_t preserved = 0;
  ASSERT_TRUE(calvane::testing::Eventually(
      [&] {
        auto j = calvane::ParseJSON(ReadFile(state));
        if (j && j->contains("completed_chunks")) preserved = (*j)["completed_chunks"].size();
        return preserved > 0;
      },
      60s))
      << ReadFile(log);
  ASSERT_EQ(kill(proc.pid(), SIGKILL), 0);
  proc.Wait(10s);
  auto j = calvane::ParseJSON(ReadFile(state));
  ASSERT_TRUE(j);
  preserved = (*j)["completed_chunks"].size();
  int64_t total = (*j)["total"].get<int64_t>();

  relay_->bytes_per_second = 0;
  int64_t before = relay_->downstream_bytes.load();
  auto second = RunClientBinary(kClient, {"pull", ref_, "-insecure", "-o", out.string(), "-chunk-size", "1MiB"}, Env());
  ASSERT_EQ(second.code, 0) << second.output;
  EXPECT_NE(second.output.find(": " + std::to_string(preserved) + " completed chunk(s) preserved\n"),
            std::string::npos)
      << second.output;
  int64_t fetched = relay_->downstream_bytes.load() - before;
  // Preserved chunks are not fetched again: what came over the wire is at
  // most the missing chunks plus probes, manifests and headers.
  int64_t missing = total - static_cast<int64_t>(preserved) * 1048576;
  EXPECT_LT(fetched, missing + 1048576) << "fetched " << fetched << " of " << total;
  ExpectArchiveOf(out, image_);
}

// One damaged chunk on the wire: one warning, one repair round, a correct
// archive. Damage that stays (the registry's own blob) ends with the retry
// error, and the part and state files stay for a later run.
TEST_F(ResumeE2E, DamagedChunkIsRepairedOnceAndPersistentDamageFails) {
  StartSlowRegistry({2500000});
  // Well inside the first blob answer that passes 600 kB on a connection.
  relay_->corrupt_at = 600000;
  auto out = Out("big.tar");
  auto r = RunClientBinary(kClient, {"pull", ref_, "-insecure", "-o", out.string(), "-chunk-size", "1MiB"}, Env());
  ASSERT_EQ(r.code, 0) << r.output;
  ASSERT_EQ(relay_->corrupted.load(), 1);
  std::regex warning("warning: 1 layer\\(s\\) failed SHA-256 check; re-downloading [0-9]+ affected chunk\\(s\\)\n");
  auto begin = std::sregex_iterator(r.output.begin(), r.output.end(), warning);
  EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 1) << r.output;
  ExpectArchiveOf(out, image_);

  // Now the stored blob itself is wrong.
  std::string blob_path = reg_.BlobPath(image_.layers[0].digest).string();
  std::string blob = ReadFile(blob_path);
  blob[blob.size() / 2] ^= 0x01;
  WriteFile(blob_path, blob);
  auto bad_out = Out("bad.tar");
  auto bad = RunClientBinary(kClient, {"pull", ref_, "-insecure", "-o", bad_out.string()}, Env());
  EXPECT_EQ(bad.code, 1) << bad.output;
  EXPECT_NE(bad.output.find("error: layer SHA-256 verification failed after retry (1 corrupt layer(s)); partial "
                            "file retained at " +
                            bad_out.string() + ".part\n"),
            std::string::npos)
      << bad.output;
  EXPECT_TRUE(fs::exists(bad_out.string() + ".part"));
  EXPECT_TRUE(fs::exists(bad_out.string() + ".part.state.json"));
  EXPECT_FALSE(fs::exists(bad_out));
}

TEST_F(PullE2E, InterruptWhileChoosingUpstreamsLeavesNoFiles) {
  calvane::testing::SilentPort hang;
  ASSERT_GT(hang.port(), 0);
  auto out = Out("never.tar");
  auto log = Out("never.log");
  std::string ref = "127.0.0.1:" + std::to_string(hang.port()) + "/demo/app:v1";
  auto proc = Process::Start({kClient, "pull", ref, "-insecure", "-o", out.string()}, Env(), log.string());
  ASSERT_TRUE(WaitForFileText(log, "initializing ", 20s)) << ReadFile(log);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(kill(proc.pid(), SIGINT), 0);
  EXPECT_EQ(proc.Wait(20s), 130) << ReadFile(log);
  std::string text = ReadFile(log);
  EXPECT_EQ(text, "initializing " + ref + " (linux/amd64)...\n") << "no interruption line, no error line";
  EXPECT_FALSE(fs::exists(out.string() + ".part"));
  EXPECT_FALSE(fs::exists(out.string() + ".part.state.json"));
}

TEST_F(PullE2E, AssistServerSharesTheSessionAndReceiveOnlyWaitsForHelpers) {
  // Plain HTTP needs -insecure, which is never shared: a TLS registry trusted
  // through the test CA is.
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start({.tls = true}));
  auto trust = Env({{"SSL_CERT_FILE", reg.ca_file()}});
  auto image = SampleImage("amd64", {600000});
  ASSERT_TRUE(reg.PushImage("demo/app", "v1", image));
  std::string ref = reg.host() + "/demo/app:v1";
  std::regex share("assist enabled! Share with teammates:\n  calvane-client assist "
                   "(http://127\\.0\\.0\\.1:[0-9]+/session/[a-z2-7]{20})\n");

  auto out = Out("shared.tar");
  auto r = RunClientBinary(kClient, {"pull", ref, "-listen", "127.0.0.1:0", "-o", out.string()}, trust);
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, share)) << r.output;
  ExpectArchiveOf(out, image);

  // Receive-only: no local stream; the run waits for assist nodes until
  // interrupted, and the session answers meanwhile.
  auto wait_out = Out("waiting.tar");
  auto log = Out("waiting.log");
  auto proc = Process::Start({kClient, "pull", ref, "-c", "0", "-listen", "127.0.0.1:0", "-o", wait_out.string()},
                             trust, log.string());
  ASSERT_TRUE(WaitForFileText(log, "/session/", 30s)) << ReadFile(log);
  std::this_thread::sleep_for(300ms);
  std::smatch m;
  std::string text = ReadFile(log);
  ASSERT_TRUE(std::regex_search(text, m, share)) << text;
  auto probe = calvane::testing::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", m[1].str() + "/nope"});
  EXPECT_EQ(probe.output, "404") << "the session server answers on the share URL";
  ASSERT_EQ(kill(proc.pid(), SIGINT), 0);
  EXPECT_EQ(proc.Wait(20s), 130) << ReadFile(log);
  text = ReadFile(log);
  EXPECT_NE(text.find("\ninterrupted; progress saved to " + wait_out.string() + ".part.state.json"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("error:"), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(wait_out.string() + ".part.state.json"));
}

TEST_F(PullE2E, AssistPreconditions) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start({.tls = true}));
  auto image = SampleImage("amd64", {100000});
  ASSERT_TRUE(reg.PushImage("demo/app", "v1", image));
  std::string ref = reg.host() + "/demo/app:v1";
  calvane::testing::SilentPort taken;
  std::string busy = "127.0.0.1:" + std::to_string(taken.port());
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool initializes;  // the check comes after choosing the upstreams
  } cases[] = {
      {{"-listen", "127.0.0.1:0", "-u", "a", "-P", "b"},
       "error: cannot share private registry credentials with assist; configure a gateway or omit -listen\n", false},
      {{"-listen", "127.0.0.1:0", "-insecure"},
       "error: assist requires a gateway or an anonymous registry without -insecure\n", true},
      {{"-listen", busy}, "error: listen assist server on " + busy + ": ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args{ref, "-o", Out("x.tar").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Pull(args, {{"SSL_CERT_FILE", reg.ca_file()}});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find(c.error), std::string::npos) << r.output;
    EXPECT_EQ(r.output.starts_with("initializing "), c.initializes) << r.output;
    EXPECT_FALSE(fs::exists(Out("x.tar")));
  }
}

}  // namespace
