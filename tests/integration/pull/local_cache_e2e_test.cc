// The local blob store end to end: the built client against a registry on
// loopback behind a rate-limited relay that counts every byte it passes on.
// A second image that shares a large base layer with the first fetches only
// its own bytes; a damaged stored blob is fetched again; two pulls share one
// store; a store on a full disk never fails a pull.
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "support/process.h"
#include "support/pull_e2e.h"
#include "support/registry_fixture.h"
#include "support/small_fs.h"
#include "support/tools.h"

namespace {

using namespace calvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kClient = CALVANE_CLIENT_PATH;
constexpr size_t kMiB = 1 << 20;

class LocalCacheE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOLS("docker-registry", "skopeo", "curl", "openssl");
    ASSERT_TRUE(reg_.Start());
    relay_ = std::make_unique<TcpRelay>(reg_.port());
    ASSERT_TRUE(relay_->ok());
    relay_->bytes_per_second = 32 * kMiB;
  }
  // Two images on one base layer, each with a small layer of its own.
  void PushPair(size_t base_bytes) {
    TestLayer base = RandomLayer(base_bytes, false);
    a_ = MakeImage(ManifestKind::kOCI, "amd64", {base, RandomLayer(1500000, false)});
    b_ = MakeImage(ManifestKind::kOCI, "amd64", {base, RandomLayer(2100000, false)});
    ASSERT_TRUE(reg_.PushImage("team/a", "v1", a_));
    ASSERT_TRUE(reg_.PushImage("team/b", "v1", b_));
  }
  std::string Ref(const std::string& repo) const { return relay_->host() + "/" + repo + ":v1"; }
  std::vector<std::string> Args(const std::string& repo, const fs::path& out,
                                const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> a{"pull", Ref(repo), "-insecure", "-o", out.string(), "-chunk-size", "1MiB"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // One pull; how many bytes the relay passed to it comes back too.
  std::pair<ClientResult, int64_t> Pull(const std::string& repo, const fs::path& out,
                                        const std::vector<std::string>& extra = {}) {
    const int64_t before = relay_->downstream_bytes.load();
    auto r = RunClientBinary(kClient, Args(repo, out, extra), Env(), 180s);
    return {r, relay_->downstream_bytes.load() - before};
  }
  fs::path Out(const std::string& name) const { return work_.path() / name; }
  // The store at its default place unless a test names another.
  std::map<std::string, std::string> Env() const { return ClientEnv(home_.str(), {{"CALVANE_CACHE", ""}}); }
  // The default store: calvane/blobs in the child's cache folder.
  fs::path Blobs() const { return home_.path() / "cache/calvane/blobs/sha256"; }
  static std::string Hex(const std::string& digest) { return digest.substr(7); }
  static std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  RegistryFixture reg_;
  std::unique_ptr<TcpRelay> relay_;
  TestImage a_, b_;
  TempDir home_, work_;
};

TEST_F(LocalCacheE2E, ASecondImageOnTheSameBaseFetchesOnlyItsOwnBytes) {
  constexpr size_t kBase = 200 * kMiB;
  PushPair(kBase);
  const std::string& base = a_.layers[0].digest;

  auto [first, first_bytes] = Pull("team/a", Out("a.tar"));
  ASSERT_EQ(first.code, 0) << first.output;
  EXPECT_EQ(first.output.find("from local cache"), std::string::npos) << "an empty store gives nothing: " << first.output;
  EXPECT_GE(first_bytes, static_cast<int64_t>(kBase));
  // Layers and config, each under its digest, and nothing else.
  EXPECT_EQ(Names(Blobs()), Sorted({Hex(base), Hex(a_.layers[1].digest), Hex(a_.config_digest)}));

  auto [reference, reference_bytes] = Pull("team/b", Out("b-alone.tar"), {"-cache", "off"});
  ASSERT_EQ(reference.code, 0) << reference.output;
  EXPECT_GE(reference_bytes, static_cast<int64_t>(kBase)) << "without the store every byte comes again";

  auto [second, second_bytes] = Pull("team/b", Out("b.tar"));
  ASSERT_EQ(second.code, 0) << second.output;
  const int64_t own = static_cast<int64_t>(b_.layers[1].bytes.size());
  // Its own layer, its manifest and config, the probes, and at most the
  // one chunk that holds both the base's end and its own layer's start.
  EXPECT_GE(second_bytes, own);
  EXPECT_LT(second_bytes, own + static_cast<int64_t>(3 * kMiB)) << second.output;
  EXPECT_TRUE(std::regex_search(second.output, std::regex(R"(\nready: [^\n]* \| [^\n]*, 2\d\d\.\dMiB from local cache\n)")))
      << second.output;
  EXPECT_TRUE(std::regex_search(second.output,
                                std::regex(R"(\npulled [^\n]*\(\d+\.\dMiB fetched now, 2\d\d\.\dMiB from local cache\)\n)")))
      << second.output;
  EXPECT_EQ(ReadFile(Out("b.tar")), ReadFile(Out("b-alone.tar"))) << "the store changes no byte of the archive";
  EXPECT_EQ(Names(Blobs()), Sorted({Hex(base), Hex(a_.layers[1].digest), Hex(a_.config_digest),
                                    Hex(b_.layers[1].digest), Hex(b_.config_digest)}));
}

// Damage the store's copy of the base layer in place or cut it short: the
// pull finds it, fetches the layer, and stores the good bytes again.
TEST_F(LocalCacheE2E, ADamagedStoredBlobIsFetchedAgain) {
  PushPair(6 * kMiB);
  const std::string& base = a_.layers[0].digest;
  auto [first, _] = Pull("team/a", Out("a.tar"));
  ASSERT_EQ(first.code, 0) << first.output;
  const std::string good = ReadFile(Out("a.tar"));
  const fs::path blob = Blobs() / Hex(base);
  ASSERT_TRUE(fs::exists(blob));

  struct Case {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"one byte flipped",
       [&] {
         std::fstream f(blob, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(3 * kMiB);
         f.put('\x5a');
       }},
      {"cut short", [&] { fs::resize_file(blob, 4 * kMiB); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Out("again.tar"));  // an archive already there would only be checked
    c.damage();
    auto [again, bytes] = Pull("team/a", Out("again.tar"));
    ASSERT_EQ(again.code, 0) << again.output;
    EXPECT_GE(bytes, static_cast<int64_t>(6 * kMiB)) << "the base layer came from the registry";
    EXPECT_EQ(again.output.find("failed SHA-256 check"), std::string::npos)
        << "found before any chunk of it counts as done: " << again.output;
    EXPECT_EQ(ReadFile(Out("again.tar")), good);
    EXPECT_EQ(calvane::Sha256Digest(ReadFile(blob)), base) << "the store holds the good bytes again";
  }
}

TEST_F(LocalCacheE2E, TwoPullsAtOnceShareOneStore) {
  PushPair(12 * kMiB);
  auto [ref_a, _a] = Pull("team/a", Out("ref-a.tar"), {"-cache", "off"});
  auto [ref_b, _b] = Pull("team/b", Out("ref-b.tar"), {"-cache", "off"});
  ASSERT_EQ(ref_a.code, 0) << ref_a.output;
  ASSERT_EQ(ref_b.code, 0) << ref_b.output;
  const fs::path store = work_.path() / "shared-store";

  // Twice: into an empty store (both write the base), then with every blob
  // stored (both read it).
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    fs::remove(Out("a.tar"));
    fs::remove(Out("b.tar"));
    auto env = Env();
    auto pa = Process::Start({kClient, "pull", Ref("team/a"), "-insecure", "-o", Out("a.tar").string(), "-chunk-size",
                              "1MiB", "-cache", store.string()},
                             env, Out("a.log").string());
    auto pb = Process::Start({kClient, "pull", Ref("team/b"), "-insecure", "-o", Out("b.tar").string(), "-chunk-size",
                              "1MiB", "-cache", store.string()},
                             env, Out("b.log").string());
    EXPECT_EQ(pa.Wait(180s), 0) << ReadFile(Out("a.log"));
    EXPECT_EQ(pb.Wait(180s), 0) << ReadFile(Out("b.log"));
    EXPECT_EQ(ReadFile(Out("a.tar")), ReadFile(Out("ref-a.tar")));
    EXPECT_EQ(ReadFile(Out("b.tar")), ReadFile(Out("ref-b.tar")));
    EXPECT_EQ(Names(store / "sha256"),
              Sorted({Hex(a_.layers[0].digest), Hex(a_.layers[1].digest), Hex(a_.config_digest),
                      Hex(b_.layers[1].digest), Hex(b_.config_digest)}))
        << "each blob once, no temporary file left";
    for (const auto& name : Names(store / "sha256")) {
      EXPECT_EQ(calvane::Sha256Digest(ReadFile(store / "sha256" / name)), "sha256:" + name);
    }
    if (round == 1) {
      EXPECT_NE(ReadFile(Out("a.log")).find("from local cache"), std::string::npos) << ReadFile(Out("a.log"));
      EXPECT_NE(ReadFile(Out("b.log")).find("from local cache"), std::string::npos) << ReadFile(Out("b.log"));
    }
  }
}

// A store on a file system with no room left, or room for the config but
// not the layers: one warning line, the pull succeeds, and nothing
// half-written stays in the store.
TEST_F(LocalCacheE2E, AFullCacheDiskNeverFailsAPull) {
  PushPair(6 * kMiB);
  struct Case {
    const char* what;
    int64_t room;  // bytes left free after the disk is filled
  } cases[] = {{"no room at all", 0}, {"room for the config only", 64 << 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SmallFs small(2 * kMiB);
    if (!small.why_not().empty()) GTEST_SKIP() << small.why_not();
    const fs::path store = small.path() / "store";
    fs::create_directories(store / "sha256");
    const int64_t filled = small.Fill();
    if (c.room > 0) fs::resize_file(small.path() / "filler", static_cast<uintmax_t>(filled - c.room));

    fs::remove(Out("a.tar"));
    auto [r, _] = Pull("team/a", Out("a.tar"), {"-cache", store.string()});
    ASSERT_EQ(r.code, 0) << r.output;
    std::smatch m;
    const std::regex warning(
        R"(warning: the local cache \S+ is out of disk space; this pull's layers were not all stored\n)");
    ASSERT_TRUE(std::regex_search(r.output, m, warning)) << r.output;
    EXPECT_EQ(r.output.find("warning:", static_cast<size_t>(m.position(0)) + 1), std::string::npos)
        << "one line: " << r.output;
    ExpectArchiveOf(Out("a.tar"), a_);
    for (const auto& name : Names(store / "sha256")) {
      EXPECT_EQ(calvane::Sha256Digest(ReadFile(store / "sha256" / name)), "sha256:" + name) << "only whole blobs";
    }
    if (c.room > 0) {
      EXPECT_EQ(Names(store / "sha256"), std::vector<std::string>{Hex(a_.config_digest)}) << "the config fit";
    }
  }
}

// Beyond -cache-size the least recently used blobs go: after a second
// image that shares nothing, the first one's layer is evicted.
TEST_F(LocalCacheE2E, ACappedStoreKeepsWhatWasUsedLast) {
  auto first = SampleImage("amd64", {4 * kMiB});
  auto second = SampleImage("amd64", {5 * kMiB});
  ASSERT_TRUE(reg_.PushImage("team/first", "v1", first));
  ASSERT_TRUE(reg_.PushImage("team/second", "v1", second));
  const std::vector<std::string> cap{"-cache-size", "7MiB"};
  auto [r1, _1] = Pull("team/first", Out("first.tar"), cap);
  ASSERT_EQ(r1.code, 0) << r1.output;
  EXPECT_TRUE(fs::exists(Blobs() / Hex(first.layers[0].digest)));
  auto [r2, _2] = Pull("team/second", Out("second.tar"), cap);
  ASSERT_EQ(r2.code, 0) << r2.output;
  EXPECT_FALSE(fs::exists(Blobs() / Hex(first.layers[0].digest))) << "the older image's layer is evicted";
  EXPECT_TRUE(fs::exists(Blobs() / Hex(second.layers[0].digest)));
  EXPECT_TRUE(fs::exists(Blobs() / Hex(second.config_digest)));
  int64_t total = 0;
  for (const auto& e : fs::directory_iterator(Blobs())) total += static_cast<int64_t>(e.file_size());
  EXPECT_LE(total, static_cast<int64_t>(7 * kMiB));
}

// A cache folder that cannot be made is one warning; the pull goes on.
TEST_F(LocalCacheE2E, AnUnusableCacheFolderIsOneWarning) {
  PushPair(2 * kMiB);
  const fs::path file = work_.path() / "not-a-folder";
  { std::ofstream(file) << "x"; }
  auto [r, _] = Pull("team/a", Out("a.tar"), {"-cache", file.string()});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("warning: local cache \"" + file.string() + "\" is unusable ("), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("); going on without it\n"), std::string::npos) << r.output;
  ExpectArchiveOf(Out("a.tar"), a_);
  EXPECT_EQ(ReadFile(file), "x");
}

}  // namespace
