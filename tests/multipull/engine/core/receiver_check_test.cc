// The receiver's checks beyond layer digests (non-layer archive bytes against
// the layout) and the layer hashes that run while chunks land.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <numeric>
#include <random>
#include <thread>

#include "base/sha256.h"
#include "multipull/engine/core/core_fixtures.h"
#include "multipull/engine/receiver.h"
#include "support/process.h"
#include "support/test_archive.h"

namespace calvane::multipull {
namespace {

using namespace coretest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using calvane::testing::Archive;
using calvane::testing::MakeArchive;

// checkBytes over the whole archive in odd-sized slices, so pieces are cut
// at every kind of boundary.
Error CheckInSlices(const archiveLayout& layout, const std::string& bytes, size_t slice = 333) {
  for (size_t at = 0; at < bytes.size(); at += slice) {
    if (Error e = layout.CheckBytes(static_cast<int64_t>(at), std::string_view(bytes).substr(at, slice))) return e;
  }
  return Error();
}

Error CheckHashed(const archiveLayout& layout, const std::string& bytes) {
  return layout.CheckHashedRegions([&](std::span<char> buf, int64_t offset) -> Result<void> {
    std::copy_n(bytes.data() + offset, buf.size(), buf.data());
    return Ok();
  });
}

TEST(ArchiveLayoutTest, EveryNonLayerByteIsCheckedOnceOnEachKindOfPlan) {
  for (const std::vector<int64_t>& sizes : {std::vector<int64_t>{3000, 0, 1024, 777}, std::vector<int64_t>{}}) {
    Archive a = MakeArchive(sizes);
    const tarplan::Plan& p = *a.plan;
    auto gatewayLayout = archiveLayout::FromPlan(a.summary);
    ASSERT_TRUE(gatewayLayout) << gatewayLayout.error().message();
    ArchiveLayoutPtr builtHere = archiveLayout::FromTarPlan(a.plan);

    EXPECT_FALSE(CheckInSlices(*builtHere, a.bytes));
    EXPECT_FALSE(CheckInSlices(**gatewayLayout, a.bytes));
    EXPECT_FALSE(CheckHashed(**gatewayLayout, a.bytes)) << "intact config and manifest.json pass the plan hash";
    EXPECT_THAT(builtHere->HashedRegions(), IsEmpty());

    struct Flip {
      std::string name;
      int64_t at;
      std::string piece;   // named by checkBytes
      bool rebuilt;        // a gateway's layout knows the byte without the plan hash
    };
    const int64_t manifestLen = static_cast<int64_t>(p.ManifestBytes.size());
    std::vector<Flip> flips = {
        {"config header size", 130, "tar header of the config", false},
        {"config byte", 512 + 5, "config", false},
        {"config padding", 512 + 700 + 3, "config padding", false},
        {"manifest header", p.ManifestOffset + 1, "tar header of manifest.json", false},
        {"manifest byte", p.ManifestOffset + 512 + 10, "manifest.json", false},
        {"manifest padding", p.ManifestOffset + 512 + manifestLen, "manifest.json padding", false},
        {"trailer", p.Total - 1, "end-of-archive blocks", true},
    };
    for (const auto& l : p.Layers) {
      flips.push_back({"layer header", l.TarHeaderOffset + 124, "tar header of layer " + l.Digest, true});
      if (tarplan::Pad(l.Size) > 0) {
        flips.push_back({"layer padding", l.TarDataOffset + l.Size, "padding of layer " + l.Digest, true});
      }
    }
    for (const auto& f : flips) {
      SCOPED_TRACE(f.name + " with " + std::to_string(sizes.size()) + " layers");
      std::string bad = a.bytes;
      bad[static_cast<size_t>(f.at)] ^= 0x20;
      Error here = CheckInSlices(*builtHere, bad);
      ASSERT_TRUE(here);
      EXPECT_TRUE(IsArchiveMismatch(here));
      ASSERT_NE(here.As<RangeError>(), nullptr);
      EXPECT_TRUE(here.As<RangeError>()->UpstreamFatal) << "a lying source is not asked again";
      EXPECT_EQ(here.message(), fmt::format("archive byte {} ({}) differs from the plan", f.at, f.piece));

      Error there = CheckInSlices(**gatewayLayout, bad);
      Error hashed = CheckHashed(**gatewayLayout, bad);
      if (f.rebuilt) {
        EXPECT_TRUE(IsArchiveMismatch(there));
        EXPECT_FALSE(hashed);
      } else {
        EXPECT_FALSE(there);
        ASSERT_TRUE(hashed);
        EXPECT_TRUE(IsArchiveMismatch(hashed));
        EXPECT_EQ(hashed.message(), "archive config and manifest.json do not match the plan hash");
      }
    }
    // Layer bytes are the digests' business.
    for (const auto& l : p.Layers) {
      if (l.Size == 0) continue;
      std::string bad = a.bytes;
      bad[static_cast<size_t>(l.TarDataOffset + l.Size / 2)] ^= 0x20;
      EXPECT_FALSE(CheckInSlices(*builtHere, bad));
      EXPECT_FALSE(CheckInSlices(**gatewayLayout, bad));
      EXPECT_FALSE(CheckHashed(**gatewayLayout, bad));
    }
  }
}

TEST(ArchiveLayoutTest, GatewayLayerListsThatCannotTileTheArchiveAreRefused) {
  Archive a = MakeArchive({3000, 1024});
  struct Tc {
    std::string name;
    std::function<void(Plan&)> edit;
    std::string want;
  };
  const std::vector<Tc> cases = {
      {"overlap", [](Plan& p) { p.Layers[1].TarDataOffset -= 512; }, "is out of place"},
      {"gap", [](Plan& p) { p.Layers[1].TarDataOffset += 512; }, "a gap after layer"},
      {"past the manifest", [](Plan& p) { p.Layers[1].Size = p.Total; }, "runs past manifest.json"},
      {"unaligned", [](Plan& p) { p.Layers[0].TarDataOffset += 1; }, "is out of place"},
      {"bad digest", [](Plan& p) { p.Layers[0].Digest = "sha256:xyz"; }, "found non-hex character"},
      {"odd total", [](Plan& p) { p.Total += 1; }, "bad total"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p = a.summary;
    c.edit(p);
    auto l = archiveLayout::FromPlan(p);
    ASSERT_FALSE(l);
    EXPECT_THAT(l.error().message(), HasSubstr(c.want));
  }
}

// A receiver over an archive of small chunks, checking against a layout.
class CheckedReceiverTest : public ::testing::Test {
 protected:
  static constexpr int64_t kChunk = 4096;

  void Open(bool built_here, std::vector<int64_t> sizes = {9000, 20000, 5000}) {
    archive = MakeArchive(sizes);
    sched = MakeScheduler({.total = archive.plan->Total, .ids = {"A", "B"}, .chunk = kChunk});
    path = (dir.path() / "image.tar.part").string();
    auto r = NewReceiver(path, archive.plan->Total, sched);
    ASSERT_TRUE(r) << r.error().message();
    rcv = *r;
    if (built_here) {
      rcv->SetLayout(archiveLayout::FromTarPlan(archive.plan));
    } else {
      auto l = archiveLayout::FromPlan(archive.summary);
      ASSERT_TRUE(l) << l.error().message();
      rcv->SetLayout(*l);
    }
  }
  std::string Slice(const Task& t, const std::string& from) const {
    return from.substr(static_cast<size_t>(t.Offset), static_cast<size_t>(t.Length));
  }
  Task LeaseChunk(int index, const std::string& lane = "L1", const std::string& gw = "A") {
    for (;;) {
      auto t = sched->Lease(Req(lane, {gw}, kT0));
      EXPECT_TRUE(t);
      if (!t) return {};
      if (t->ChunkIndex == index) return *t;
      StringReader body(Slice(*t, archive.bytes));
      EXPECT_TRUE(rcv->Receive(Background(), t->ID, body));
    }
  }
  int ChunkOf(int64_t offset) const { return static_cast<int>(offset / kChunk); }

  Archive archive;
  calvane::testing::TempDir dir;
  std::string path;
  SchedulerPtr sched;
  ReceiverPtr rcv;
};

TEST_F(CheckedReceiverTest, AnUploadWithWrongHeaderBytesIsRefusedAndTheChunkStaysOpen) {
  Open(true);
  const auto& layer = archive.plan->Layers[1];
  std::string bad = archive.bytes;
  bad[static_cast<size_t>(layer.TarHeaderOffset + 3)] ^= 0x01;
  const int chunk = ChunkOf(layer.TarHeaderOffset);
  Task t = LeaseChunk(chunk);
  StringReader body(Slice(t, bad));
  auto got = rcv->Receive(Background(), t.ID, body);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsArchiveMismatch(got.error()));
  EXPECT_FALSE(IsTargetError(got.error())) << "the source is at fault, not the target";
  ASSERT_NE(got.error().As<RangeError>(), nullptr);
  EXPECT_TRUE(got.error().As<RangeError>()->UpstreamFatal);
  EXPECT_EQ(got.error().message(), fmt::format("receive task {}: archive byte {} (tar header of layer {}) differs from the plan",
                                               Quote(t.ID), layer.TarHeaderOffset + 3, layer.Digest));
  EXPECT_EQ(sched->Progress().doneChunks, chunk) << "the chunk is not completed";

  ASSERT_TRUE(sched->Fail(t.ID));
  Task again = LeaseChunk(chunk, "L2", "B");
  StringReader good(Slice(again, archive.bytes));
  auto ok = rcv->Receive(Background(), again.ID, good);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, again.Length);
}

TEST_F(CheckedReceiverTest, AWrongBackupCopyDoesNotCostTheDirectUploadItsChunk) {
  Open(true);
  const int chunk = ChunkOf(archive.plan->TrailingOffset);
  Task primary = LeaseChunk(chunk);
  auto backup = sched->Lease(Req("L2", {"B"}, kT0 + 10s));
  ASSERT_TRUE(backup) << backup.error().message();
  ASSERT_EQ(backup->ChunkIndex, chunk);
  ASSERT_TRUE(backup->IsBackup);

  // The direct writer holds the chunk's first bytes and waits.
  struct SlowBody : Reader {
    std::string data;
    size_t pos = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool go = false, waiting = false;
    Result<size_t> Read(std::span<char> buf) override {
      std::unique_lock lock(mu);
      if (pos > 0 && !go) {
        waiting = true;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
      }
      if (pos >= data.size()) return Fail(kErrEOF);
      size_t n = std::min<size_t>({buf.size(), data.size() - pos, 100});
      std::copy_n(data.data() + pos, n, buf.data());
      pos += n;
      return n;
    }
  } direct;
  direct.data = Slice(primary, archive.bytes);
  Result<int64_t> directResult = 0;
  std::jthread first([&] { directResult = rcv->Receive(Background(), primary.ID, direct); });
  {
    std::unique_lock lock(direct.mu);
    ASSERT_TRUE(direct.cv.wait_for(lock, 30s, [&] { return direct.waiting; }));
  }
  std::string bad = archive.bytes;
  bad[static_cast<size_t>(archive.plan->Total - 2)] = 'x';
  StringReader wrong(Slice(*backup, bad));
  auto b = rcv->Receive(Background(), backup->ID, wrong);
  ASSERT_FALSE(b);
  EXPECT_TRUE(IsArchiveMismatch(b.error()));
  EXPECT_THAT(b.error().message(), HasSubstr("receive backup task " + Quote(backup->ID)));
  {
    std::lock_guard lock(direct.mu);
    direct.go = true;
    direct.cv.notify_all();
  }
  first.join();
  ASSERT_TRUE(directResult) << directResult.error().message();
  EXPECT_EQ(*directResult, primary.Length);
  EXPECT_EQ(calvane::testing::ReadFile(path).substr(static_cast<size_t>(primary.Offset)),
            archive.bytes.substr(static_cast<size_t>(primary.Offset)));
}

TEST_F(CheckedReceiverTest, LayersAreHashedWhileChunksLandAndVerificationGivesTheSameResult) {
  Open(false, {30000, 50000, 0, 12000});
  const auto& layers = archive.summary.Layers;
  rcv->StartVerifying(layers, {});
  std::string bad = archive.bytes;
  bad[static_cast<size_t>(layers[1].TarDataOffset + 40000)] ^= 0x01;  // damage the second layer only

  // Land every chunk up to the end of the first layer, in a shuffled order.
  const int firstEnd = ChunkOf(layers[0].TarDataOffset + layers[0].Size - 1);
  std::vector<Task> tasks;
  for (int i = 0; i <= firstEnd; ++i) tasks.push_back(LeaseChunk(i));
  std::mt19937 rng(5);
  std::shuffle(tasks.begin(), tasks.end(), rng);
  for (const auto& t : tasks) {
    StringReader body(Slice(t, bad));
    ASSERT_TRUE(rcv->Receive(Background(), t.ID, body));
  }
  // Hashed in the background, before anybody asks.
  auto hashed = [&] {
    for (int i = 0; i < 3000; ++i) {
      if (rcv->HashedBytes() >= layers[0].Size) return true;
      std::this_thread::yield();
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  EXPECT_TRUE(hashed());

  for (;;) {
    auto t = sched->Lease(Req("L1", {"A"}, kT0));
    if (!t) break;
    StringReader body(Slice(*t, bad));
    ASSERT_TRUE(rcv->Receive(Background(), t->ID, body));
  }
  ASSERT_TRUE(sched->Done());
  auto v = rcv->VerifyArchive(Background());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_THAT(v->damaged, ElementsAre(layers[1]));
  EXPECT_FALSE(v->metadata);
  auto again = rcv->VerifyLayers(Background(), layers);
  ASSERT_TRUE(again);
  EXPECT_THAT(*again, ElementsAre(layers[1]));
}

}  // namespace
}  // namespace calvane::multipull

namespace calvane::multipull {
namespace {

// The hasher alone over a file whose bytes the test changes.
class LayerHasherTest : public ::testing::Test {
 protected:
  static constexpr int64_t kChunk = 8192;
  void SetUp() override {
    archive = MakeArchive({60000, 3000, 45000});
    path = (dir.path() / "h.part").string();
    calvane::testing::WriteFile(path, archive.bytes);
    auto f = platform::File::OpenReadWrite(path);
    ASSERT_TRUE(f) << f.error().message();
    file = std::move(*f);
    chunks = static_cast<int>((archive.plan->Total + kChunk - 1) / kChunk);
  }
  std::unique_ptr<LayerHasher> Hasher(unsigned threads = 4) {
    return std::make_unique<LayerHasher>(file, archive.plan->Total, kChunk, archive.summary.Layers, nullptr, threads);
  }
  void Put(int64_t at, char c) { ASSERT_TRUE(file.WriteAt(std::span<const char>(&c, 1), at)); }
  std::vector<int> All() const {
    std::vector<int> v(static_cast<size_t>(chunks));
    std::iota(v.begin(), v.end(), 0);
    return v;
  }
  bool WaitHashed(LayerHasher& h, int64_t bytes) {
    for (int i = 0; i < 3000; ++i) {
      if (h.HashedBytes() >= bytes) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  int ChunkOf(int64_t offset) const { return static_cast<int>(offset / kChunk); }

  Archive archive;
  calvane::testing::TempDir dir;
  std::string path;
  platform::File file;
  int chunks = 0;
};

TEST_F(LayerHasherTest, ARestoredPrefixIsHashedInTheBackground) {
  auto h = Hasher();
  h->landed(All());
  EXPECT_TRUE(WaitHashed(*h, h->LayerBytes())) << "nobody called finish";
  auto v = h->finish(Background());
  ASSERT_TRUE(v);
  EXPECT_THAT(v->damaged, IsEmpty());
}

TEST_F(LayerHasherTest, BytesChangedBehindTheHashRestartThatLayerOnly) {
  const auto& layers = archive.summary.Layers;
  const int64_t inFirst = layers[0].TarDataOffset + 100;
  const int64_t inLast = layers[2].TarDataOffset + 44000;
  struct Tc {
    std::string name;
    std::function<void(LayerHasher&, int)> change;  // marks the chunk changed
  };
  const std::vector<Tc> cases = {
      {"rewritten", [](LayerHasher& h, int c) { h.rewriting(c); }},
      {"reset", [](LayerHasher& h, int c) { h.reset({c}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = Hasher();
    h->landed(All());
    ASSERT_TRUE(WaitHashed(*h, h->LayerBytes()));
    // Wrong bytes arrive in a chunk the hash has passed, then good ones.
    c.change(*h, ChunkOf(inFirst));
    Put(inFirst, 'x');
    h->landed(ChunkOf(inFirst));
    c.change(*h, ChunkOf(inLast));
    Put(inLast, 'y');
    h->landed(ChunkOf(inLast));
    auto v = h->finish(Background());
    ASSERT_TRUE(v);
    EXPECT_THAT(v->damaged, ElementsAre(layers[0], layers[2]));

    c.change(*h, ChunkOf(inFirst));
    Put(inFirst, archive.bytes[static_cast<size_t>(inFirst)]);
    h->landed(ChunkOf(inFirst));
    auto fixed = h->finish(Background());
    ASSERT_TRUE(fixed);
    EXPECT_THAT(fixed->damaged, ElementsAre(layers[2])) << "only the layer over the changed chunk was hashed again";
    Put(inLast, archive.bytes[static_cast<size_t>(inLast)]);
  }
}

TEST_F(LayerHasherTest, ChunksLandingFromManyThreadsWhileOthersChangeGiveTheFullHashResult) {
  const auto& layers = archive.summary.Layers;
  const int64_t bad = layers[2].TarDataOffset + 20000;
  Put(bad, static_cast<char>(archive.bytes[static_cast<size_t>(bad)] ^ 0x40));
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    auto h = Hasher(threads);
    std::vector<int> order = All();
    std::mt19937 rng(threads);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::jthread> landers;
    for (int t = 0; t < 4; ++t) {
      landers.emplace_back([&, t] {
        for (size_t i = static_cast<size_t>(t); i < order.size(); i += 4) {
          h->landed(order[i]);
          // A repair of the same chunk racing the hash: same bytes again.
          if (i % 3 == 0) {
            h->rewriting(order[i]);
            h->landed(order[i]);
          }
        }
      });
    }
    landers.clear();
    auto v = h->finish(Background());
    ASSERT_TRUE(v);
    EXPECT_THAT(v->damaged, ElementsAre(layers[2]));
  }
}

}  // namespace
}  // namespace calvane::multipull
