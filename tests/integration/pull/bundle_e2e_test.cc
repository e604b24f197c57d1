// Several images in one archive, pulled by the built calvane-client from
// registries on loopback. The archive is compared with one the test lays out
// itself from the pushed blobs (its own tar headers and manifest.json text),
// and podman loads it with every tag.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/gateway_fixture.h"
#include "support/process.h"
#include "support/pull_e2e.h"
#include "support/registry_fixture.h"
#include "support/tools.h"

namespace {

using namespace calvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kClient = CALVANE_CLIENT_PATH;

// A ustar header as docker save writes one, with owner, time and mode fixed.
std::string Header(const std::string& name, size_t size) {
  std::string h(512, '\0');
  auto put = [&](size_t at, const std::string& s) { h.replace(at, s.size(), s); };
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  put(124, fmt::format("{:011o}", size));
  put(136, "00000000000");
  put(148, "        ");
  h[156] = '0';
  put(257, std::string("ustar\0" "00", 8));
  put(329, "0000000");
  put(337, "0000000");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  put(148, fmt::format("{:06o}", sum));
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

void Entry(std::string& tar, const std::string& name, const std::string& data) {
  tar += Header(name, data.size());
  tar += data;
  tar.append((512 - data.size() % 512) % 512, '\0');
}

struct Listed {
  const TestImage* image;
  std::vector<std::string> tags;  // full names; none for a digest reference
};

// Each image's config (once) and its layers not yet written, in the images'
// order, then manifest.json listing every image, then two zero blocks.
std::string Reference(const std::vector<Listed>& images) {
  std::string tar;
  std::set<std::string> written;
  std::string manifest = "[";
  for (const auto& l : images) {
    const TestImage& img = *l.image;
    if (written.insert(img.config_digest).second) Entry(tar, img.config_digest, img.config);
    std::vector<std::string> names;
    for (const auto& layer : img.layers) {
      std::string hex = layer.digest.substr(7);
      names.push_back("\"" + hex + ".tar.gz\"");
      if (written.insert(layer.digest).second) Entry(tar, hex + ".tar.gz", layer.bytes);
    }
    std::vector<std::string> tags;
    for (const auto& t : l.tags) tags.push_back("\"" + t + "\"");
    if (manifest.size() > 1) manifest += ",";
    manifest += fmt::format(R"({{"Config":"{}","RepoTags":{},"Layers":[{}]}})", img.config_digest,
                            tags.empty() ? "null" : "[" + fmt::format("{}", fmt::join(tags, ",")) + "]",
                            fmt::join(names, ","));
  }
  Entry(tar, "manifest.json", manifest + "]");
  tar.append(1024, '\0');
  return tar;
}

class BundleE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOLS("docker-registry", "curl");
    ASSERT_TRUE(a_.Start());
    ASSERT_TRUE(b_.Start());
    base_ = RandomLayer(1500000);  // more than a chunk, so a store holding it fills one
    TestLayer shared = RandomLayer(300000);
    one_ = MakeImage(ManifestKind::kOCI, "amd64", {base_, shared});
    two_ = MakeImage(ManifestKind::kDocker, "amd64", {base_, RandomLayer(900000), base_});
    three_ = MakeImage(ManifestKind::kOCI, "arm64", {base_, shared, RandomLayer(400000)});
    ASSERT_TRUE(a_.PushImage("demo/one", "v1", one_));
    ASSERT_TRUE(a_.PushImage("demo/one", "latest", one_));
    ASSERT_TRUE(a_.PushImage("demo/two", "v1", two_));
    ASSERT_TRUE(b_.PushImage("other/three", "v2", three_));
  }

  ClientResult Pull(std::vector<std::string> args) {
    args.insert(args.begin(), "pull");
    for (const char* a : {"-insecure", "-mirror", "off", "-chunk-size", "1MiB"}) args.emplace_back(a);
    return RunClientBinary(kClient, args, ClientEnv(home_.str()), 120s);
  }
  std::string One(const std::string& tag = "v1") { return a_.host() + "/demo/one:" + tag; }
  std::string Two() { return a_.host() + "/demo/two:v1"; }
  std::string Three() { return b_.host() + "/other/three:v2"; }
  fs::path Out(const std::string& name) { return work_.path() / name; }
  bool NoPartFiles() {
    for (const auto& e : fs::directory_iterator(work_.path())) {
      if (e.path().string().find(".part") != std::string::npos) return false;
    }
    return true;
  }

  RegistryFixture a_, b_;
  TestLayer base_;
  TestImage one_, two_, three_;
  TempDir home_, work_;
};

// Three images from two registries, sharing a base layer and another layer,
// one of them for its own platform: one archive with every blob once.
TEST_F(BundleE2E, ThreeImagesSharingLayersMakeTheReferenceArchiveAndLoadWithTheirTags) {
  const fs::path out = Out("bundle.tar");
  auto r = Pull({One(), Two(), Three() + "@linux/arm64", "-o", out.string()});
  ASSERT_EQ(r.code, 0) << r.output;
  const std::string want = Reference({{&one_, {One()}}, {&two_, {Two()}}, {&three_, {Three()}}});
  ASSERT_EQ(ReadFile(out).size(), want.size()) << r.output;
  EXPECT_TRUE(ReadFile(out) == want) << "the archive differs from the reference layout";
  EXPECT_NE(r.output.find("3 images in one archive"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("docker load -i " + out.string()), std::string::npos) << r.output;
  EXPECT_TRUE(NoPartFiles());

  if (!ToolsInstalled({"podman"})) GTEST_SKIP() << "podman is not installed (scripts/install-deps.sh installs it)";
  TempDir store;
  const std::vector<std::string> podman{"podman",      "--root",    (store.path() / "root").string(),
                                        "--runroot",   (store.path() / "run").string(),
                                        "--tmpdir",    (store.path() / "tmp").string(),
                                        "--storage-driver", "vfs"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), podman.begin(), podman.end());
    return calvane::testing::Run(args, {}, 300s);
  };
  auto probe = with({"images"});
  if (probe.code != 0) GTEST_SKIP() << "podman cannot run here: " << probe.output;
  auto loaded = with({"load", "-i", out.string()});
  ASSERT_EQ(loaded.code, 0) << loaded.output;
  auto listed = with({"images", "--format", "{{.Repository}}:{{.Tag}} {{.ID}}"});
  ASSERT_EQ(listed.code, 0) << listed.output;
  for (const auto& [ref, img] : {std::pair{One(), &one_}, std::pair{Two(), &two_}, std::pair{Three(), &three_}}) {
    EXPECT_NE(listed.output.find(ref + " " + img->config_digest.substr(7, 12)), std::string::npos)
        << ref << " not loaded as its config:\n"
        << listed.output;
  }
}

// "-o -" with several images: the bundle goes to standard output once
// verified, the same bytes as the file form, and its part file lived in
// the cache folder.
TEST_F(BundleE2E, ABundleOnStandardOutputEqualsTheFileForm) {
  const fs::path file = Out("bundle.tar"), piped = Out("piped.tar"), err = Out("err.txt");
  auto r = Pull({One(), Three() + "@arm64", "-o", file.string()});
  ASSERT_EQ(r.code, 0) << r.output;
  const std::string want = Reference({{&one_, {One()}}, {&three_, {Three()}}});
  EXPECT_TRUE(ReadFile(file) == want) << "the file form differs from the reference layout\n" << r.output;

  const std::string script = fmt::format(
      "set -o pipefail; '{}' pull '{}' '{}@arm64' -insecure -mirror off -chunk-size 1MiB -o - 2>'{}' | cat > '{}'",
      kClient, One(), Three(), err.string(), piped.string());
  auto run = calvane::testing::Run({"bash", "-c", script}, ClientEnv(home_.str()), 120s);
  ASSERT_EQ(run.code, 0) << run.output << ReadFile(err);
  EXPECT_TRUE(ReadFile(piped) == ReadFile(file)) << "the same archive bytes\n" << ReadFile(err);
  const std::string text = ReadFile(err);
  EXPECT_NE(text.find("2 images in one archive"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" to standard output\n")) << text;
  EXPECT_EQ(text.find("docker load -i"), std::string::npos) << text;
  const fs::path cache = home_.path() / "cache/calvane";
  ASSERT_TRUE(fs::is_directory(cache));
  EXPECT_TRUE(fs::is_empty(cache)) << fs::directory_iterator(cache)->path();
  EXPECT_FALSE(fs::exists(work_.path() / "-"));
}

// The same image twice and under a second tag: listed once, with both tags.
TEST_F(BundleE2E, RepeatedImagesAreWrittenOnce) {
  const fs::path out = Out("bundle.tar");
  auto r = Pull({One(), Two(), One(), One("latest"), "-o", out.string()});
  ASSERT_EQ(r.code, 0) << r.output;
  const std::string want = Reference({{&one_, {One(), One("latest")}}, {&two_, {Two()}}});
  EXPECT_TRUE(ReadFile(out) == want) << "the archive differs from the reference layout\n" << r.output;
  // The same command again finds the archive in place.
  auto again = Pull({One(), Two(), One(), One("latest"), "-o", out.string()});
  ASSERT_EQ(again.code, 0) << again.output;
  EXPECT_NE(again.output.find(out.string() + " is up to date (3 images)"), std::string::npos) << again.output;
  EXPECT_TRUE(ReadFile(out) == want);
}

// An image without the platform asked for ends the pull before any part
// file exists, whether the images share one archive or get one each, and
// the error names that image.
TEST_F(BundleE2E, AMissingPlatformFailsEveryImageBeforeAnyDownload) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  fs::create_directories(Out("each"));
  const std::vector<Case> cases = {
      {"one archive", {One(), Three(), "-o", Out("bundle.tar").string()}},
      {"one archive, own platform", {One(), Two() + "@linux/arm64", "-o", Out("bundle.tar").string()}},
      {"one per image", {One(), Three(), "-o", Out("each").string() + "/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Pull(c.args);
    EXPECT_EQ(r.code, 1) << r.output;
    const std::string named = c.args[1].substr(0, c.args[1].find('@'));
    EXPECT_NE(r.output.find("error: image " + named), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("ready:"), std::string::npos) << r.output;
    EXPECT_TRUE(NoPartFiles());
    EXPECT_TRUE(fs::is_empty(Out("each")));
    EXPECT_FALSE(fs::exists(Out("bundle.tar")));
  }
}

// A folder as output: each image gets the archive a pull of it alone writes.
TEST_F(BundleE2E, AFolderGetsOneArchivePerImage) {
  fs::create_directories(Out("each"));
  auto r = Pull({One(), Three() + "@arm64", "-o", Out("each").string()});
  ASSERT_EQ(r.code, 0) << r.output;
  auto single = Pull({One(), "-o", Out("alone.tar").string()});
  ASSERT_EQ(single.code, 0) << single.output;
  auto name = [](std::string host, const std::string& rest) {
    std::replace(host.begin(), host.end(), ':', '_');
    return host + rest;
  };
  const std::string first_name = name(a_.host(), "_demo_one_v1_linux_amd64.tar");
  const std::string second_name = name(b_.host(), "_other_three_v2_linux_arm64.tar");
  EXPECT_TRUE(ReadFile(Out("each") / first_name) == ReadFile(Out("alone.tar"))) << r.output;
  EXPECT_TRUE(ReadFile(Out("each") / second_name) == Reference({{&three_, {Three()}}})) << r.output;
}

// Two images only a gateway serves (their registry does not answer here)
// and one from a registry the gateway cannot reach: the gateway's images
// are laid out from the config and manifest.json read through it, and
// every chunk finds a source of its image.
TEST_F(BundleE2E, ImagesOnlyAGatewayServesJoinAnImageFromARegistry) {
  ClosedPort closed;
  GatewayFixture gw;
  ASSERT_TRUE(gw.Start({.registry_host = a_.host(), .registry_insecure = true}));
  const std::string one = closed.host() + "/demo/one:v1", two = closed.host() + "/demo/two:v1";
  const fs::path out = Out("bundle.tar");
  auto r = Pull({one, two, Three() + "@arm64", "-url", gw.url(), "-user", gw.user(), "-password", gw.password(),
                 "-o", out.string()});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(ReadFile(out) == Reference({{&one_, {one}}, {&two_, {two}}, {&three_, {Three()}}})) << r.output;
  // The third image's session was refused (the gateway's registry lacks it).
  EXPECT_EQ(gw.Counts().completes, 2) << "both serving sessions are completed";

  // A gateway whose config bytes differ from its plan serves no bundle.
  GatewayBehavior lying;
  lying.flip_bytes = {600};
  gw.SetBehavior(lying);
  auto lied = Pull({one, two, "-url", gw.url(), "-user", gw.user(), "-password", gw.password(), "-o",
                    Out("lied.tar").string()});
  EXPECT_EQ(lied.code, 1) << lied.output;
  EXPECT_NE(lied.output.find("error: image " + one + " (linux/amd64): read the config and manifest.json: "),
            std::string::npos)
      << lied.output;
  EXPECT_NE(lied.output.find("is not named by its digest"), std::string::npos) << lied.output;
  EXPECT_FALSE(fs::exists(Out("lied.tar")));

  // An image that cannot be pulled ends the bundle, and the session the
  // image before it opened is completed all the same.
  gw.SetBehavior({});
  const int completed = gw.Counts().completes;
  auto missing = Pull({one, Three(), "-url", gw.url(), "-user", gw.user(), "-password", gw.password(), "-o",
                       Out("missing.tar").string()});
  EXPECT_EQ(missing.code, 1) << missing.output;
  EXPECT_NE(missing.output.find("error: image " + Three()), std::string::npos) << missing.output;
  EXPECT_EQ(gw.Counts().completes, completed + 1) << missing.output;
}

// With the local store: a bundle after a pull of one of its images takes
// that image's layers from the store, ends as the reference, and fills the
// store with every blob, so the next bundle of the same images fetches none.
TEST_F(BundleE2E, ABundleTakesAndGivesLayersThroughTheLocalStore) {
  const std::string store = (work_.path() / "store").string();
  auto first = Pull({One(), "-cache", store, "-o", Out("one.tar").string()});
  ASSERT_EQ(first.code, 0) << first.output;
  const fs::path out = Out("bundle.tar");
  auto r = Pull({One(), Two(), Three() + "@arm64", "-cache", store, "-o", out.string()});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("from local cache"), std::string::npos) << r.output;
  const std::string want = Reference({{&one_, {One()}}, {&two_, {Two()}}, {&three_, {Three()}}});
  EXPECT_TRUE(ReadFile(out) == want) << r.output;
  for (const TestImage* image : {&one_, &two_, &three_}) {
    EXPECT_TRUE(fs::exists(fs::path(store) / "sha256" / image->config_digest.substr(7))) << "every image's config";
  }

  auto again = Pull({One(), Two(), Three() + "@arm64", "-cache", store, "-o", Out("again.tar").string()});
  ASSERT_EQ(again.code, 0) << again.output;
  EXPECT_NE(again.output.find("(0B fetched now"), std::string::npos) << again.output;
  EXPECT_TRUE(ReadFile(Out("again.tar")) == want) << again.output;
}

// SIGKILL in the middle of a bundle, then the same command: the chunks saved
// are kept and the archive is the reference, byte for byte.
TEST_F(BundleE2E, AKilledBundleResumesToTheSameBytes) {
  TcpRelay relay(a_.port());
  ASSERT_TRUE(relay.ok());
  relay.bytes_per_second = 128 << 10;
  // Large enough that a resume save lands while most chunks are still due.
  const TestImage big1 = MakeImage(ManifestKind::kOCI, "amd64", {base_, RandomLayer(3000000)});
  const TestImage big2 = MakeImage(ManifestKind::kOCI, "amd64", {RandomLayer(3000000), base_});
  ASSERT_TRUE(a_.PushImage("demo/big1", "v1", big1));
  ASSERT_TRUE(a_.PushImage("demo/big2", "v1", big2));
  const std::string one = relay.host() + "/demo/big1:v1", two = relay.host() + "/demo/big2:v1";
  const fs::path out = Out("bundle.tar");
  const fs::path state = fs::path(out.string() + ".part.state.json");
  const fs::path log = Out("killed.log");
  std::vector<std::string> args{kClient, "pull", one, two, "-insecure", "-mirror", "off", "-chunk-size", "1MiB",
                                "-c", "2", "-o", out.string()};
  auto proc = Process::Start(args, ClientEnv(home_.str()), log.string());
  // A save that records a chunk, while more are still to come.
  auto saved_some = [&] {
    std::string s = fs::exists(state) ? ReadFile(state) : "";
    auto at = s.find("\"completed_chunks\": [");
    return at != std::string::npos && s.find_first_of("0123456789", at) < s.find(']', at);
  };
  ASSERT_TRUE(Eventually(saved_some, 120s)) << ReadFile(log);
  ASSERT_EQ(kill(proc.pid(), SIGKILL), 0);
  EXPECT_EQ(proc.Wait(30s), 128 + SIGKILL);
  ASSERT_FALSE(fs::exists(out)) << "killed before the end";

  relay.bytes_per_second = 0;
  std::vector<std::string> again(args.begin() + 1, args.end());
  auto r = RunClientBinary(kClient, again, ClientEnv(home_.str()), 120s);
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("completed chunk(s) preserved"), std::string::npos) << r.output;
  EXPECT_TRUE(ReadFile(out) == Reference({{&big1, {one}}, {&big2, {two}}})) << r.output;
  EXPECT_FALSE(fs::exists(state));
}

}  // namespace
