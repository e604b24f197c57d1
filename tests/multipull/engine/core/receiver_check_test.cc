// The receiver's checks beyond layer digests (non-layer archive bytes against
// the layout) and the layer hashes that run while chunks land.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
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
Error CheckInSlices(const ArchiveLayout& layout, const std::string& bytes, size_t slice = 333) {
  // The walk stops at the first error, so a caller sees the mismatch from the lowest slice that
  // has one. substr cuts the last slice down to what is left, so the tail is checked whatever the
  // length. With 333-byte slices the second one covers 333 to 665 and so spans the tar block
  // boundary at 512.
  for (size_t at = 0; at < bytes.size(); at += slice) {
    if (Error e = layout.CheckBytes(static_cast<int64_t>(at), std::string_view(bytes).substr(at, slice))) return e;
  }
  return Error();
}

// Plays the part file for the layout: the callback must fill the whole buffer from the given
// offset, and here it copies from the string. The copy has no bounds check, so the string has to
// be at least as long as the layout's last hashed region.
Error CheckHashed(const ArchiveLayout& layout, const std::string& bytes) {
  return layout.CheckHashedRegions([&](std::span<char> buf, int64_t offset) -> Result<void> {
    std::copy_n(bytes.data() + offset, buf.size(), buf.data());
    return Ok();
  });
}

// Damages one byte at a time and asks two layouts about it: one from the full tar plan, which can
// compare each byte outside the layers, and one from a gateway's summary, which needs the plan
// hash for the config and manifest.json.
TEST(ArchiveLayoutTest, EveryNonLayerByteIsCheckedOnceOnEachKindOfPlan) {
  // The sizes pick the padding cases: 3000 needs 72 bytes to reach a 512 boundary, 777 needs 247,
  // while 0 and 1024 need none. The second plan has no layers at all, so only the config,
  // manifest.json and the trailer remain.
  for (const std::vector<int64_t>& sizes : {std::vector<int64_t>{3000, 0, 1024, 777}, std::vector<int64_t>{}}) {
    Archive a = MakeArchive(sizes);
    const tarplan::Plan& p = *a.plan;
    // A summary comes from outside and can be refused, so FromPlan returns a result to check,
    // while FromTarPlan hands back the layout directly.
    auto gateway_layout = ArchiveLayout::FromPlan(a.summary);
    ASSERT_TRUE(gateway_layout) << gateway_layout.error().message();
    ArchiveLayoutPtr built_here = ArchiveLayout::FromTarPlan(a.plan);

    EXPECT_FALSE(CheckInSlices(*built_here, a.bytes));
    EXPECT_FALSE(CheckInSlices(**gateway_layout, a.bytes));
    EXPECT_FALSE(CheckHashed(**gateway_layout, a.bytes)) << "intact config and manifest.json pass the plan hash";
    // The full plan holds the config and manifest bytes, so this layout compares them directly and
    // leaves nothing to a hash.
    EXPECT_THAT(built_here->HashedRegions(), IsEmpty());

    struct Flip {
      std::string name;
      int64_t at;
      std::string piece;   // named by checkBytes
      bool rebuilt;        // a gateway's layout knows the byte without the plan hash
    };
    // The length is needed to find the first padding byte behind manifest.json. That row counts on
    // a length that is no multiple of 512, or the byte would already belong to the trailer.
    const int64_t manifest_len = static_cast<int64_t>(p.manifest_bytes.size());
    // The config's header fills bytes 0 to 511 and its 700 bytes follow at 512, so its padding
    // starts at 1212 and the row's byte 1215 lies inside it. Offset 130 is within the size field
    // of a tar header, which spans bytes 124 to 135.
    std::vector<Flip> flips = {
        {"config header size", 130, "tar header of the config", false},
        {"config byte", 512 + 5, "config", false},
        {"config padding", 512 + 700 + 3, "config padding", false},
        {"manifest header", p.manifest_offset + 1, "tar header of manifest.json", false},
        {"manifest byte", p.manifest_offset + 512 + 10, "manifest.json", false},
        {"manifest padding", p.manifest_offset + 512 + manifest_len, "manifest.json padding", false},
        {"trailer", p.total - 1, "end-of-archive blocks", true},
    };
    // Headers and padding of layers are marked as rebuilt because a summary's digests, sizes and
    // offsets are enough to work them out again.
    for (const auto& l : p.layers) {
      flips.push_back({"layer header", l.tar_header_offset + 124, "tar header of layer " + l.digest, true});
      // A layer that ends on a block boundary has no padding; without this test the row would
      // damage the next entry's header and expect the wrong name.
      if (tarplan::Pad(l.size) > 0) {
        flips.push_back({"layer padding", l.tar_data_offset + l.size, "padding of layer " + l.digest, true});
      }
    }
    for (const auto& f : flips) {
      SCOPED_TRACE(f.name + " with " + std::to_string(sizes.size()) + " layers");
      std::string bad = a.bytes;
      // XOR with a nonzero mask changes the byte whatever its value, so no row can turn out to be
      // a silent no-op.
      bad[static_cast<size_t>(f.at)] ^= 0x20;
      Error here = CheckInSlices(*built_here, bad);
      ASSERT_TRUE(here);
      EXPECT_TRUE(IsArchiveMismatch(here));
      ASSERT_NE(here.As<RangeError>(), nullptr);
      EXPECT_TRUE(here.As<RangeError>()->upstream_fatal) << "a lying source is not asked again";
      // The message gives the byte's own offset in the archive, not the start of the slice it
      // arrived in, although the check saw it only as part of a slice.
      EXPECT_EQ(here.message(), fmt::format("archive byte {} ({}) differs from the plan", f.at, f.piece));

      Error there = CheckInSlices(**gateway_layout, bad);
      Error hashed = CheckHashed(**gateway_layout, bad);
      // Exactly one of the gateway layout's two checks has to notice each flip. Bytes it can
      // rebuild fail in CheckBytes and leave the hash intact; config and manifest bytes pass
      // CheckBytes and fail the hash.
      if (f.rebuilt) {
        EXPECT_TRUE(IsArchiveMismatch(there));
        EXPECT_FALSE(hashed);
      } else {
        EXPECT_FALSE(there);
        ASSERT_TRUE(hashed);
        EXPECT_TRUE(IsArchiveMismatch(hashed));
        // A hash over both pieces can't tell which byte is wrong, so this message carries no
        // offset.
        EXPECT_EQ(hashed.message(), "archive config and manifest.json do not match the plan hash");
      }
    }
    // Layer bytes are the digests' business.
    for (const auto& l : p.layers) {
      // An empty layer has no byte of its own: size / 2 would be 0 and the flip would land in
      // whatever follows it.
      if (l.size == 0) continue;
      std::string bad = a.bytes;
      bad[static_cast<size_t>(l.tar_data_offset + l.size / 2)] ^= 0x20;
      EXPECT_FALSE(CheckInSlices(*built_here, bad));
      EXPECT_FALSE(CheckInSlices(**gateway_layout, bad));
      EXPECT_FALSE(CheckHashed(**gateway_layout, bad));
    }
  }
}

// A summary is accepted only if config, layers, manifest.json and trailer fill the archive with no
// gap or overlap. Each case breaks one property of a good summary and expects the text for that
// property.
TEST(ArchiveLayoutTest, GatewayLayerListsThatCannotTileTheArchiveAreRefused) {
  Archive a = MakeArchive({3000, 1024});
  struct Tc {
    std::string name;
    std::function<void(ArchiveSummary&)> edit;
    std::string want;
  };
  // Layer 0 has 3000 bytes, padded to 3072, and layer 1's header takes 512 more, so layer 1's data
  // belongs 3584 bytes after layer 0's. Moving it down by 512 puts its header over layer 0's last
  // block; moving it up by 512 leaves a block that nobody accounts for. The manifest case
  // stretches layer 1 right up to the trailer, which leaves no block for the manifest's header.
  const std::vector<Tc> cases = {
      {"overlap", [](ArchiveSummary& p) { p.layers[1].tar_data_offset -= 512; }, "is out of place"},
      {"gap", [](ArchiveSummary& p) { p.layers[1].tar_data_offset += 512; }, "a gap after layer"},
      {"past the manifest", [](ArchiveSummary& p) { p.layers[1].size = p.total; }, "runs past manifest.json"},
      {"unaligned", [](ArchiveSummary& p) { p.layers[0].tar_data_offset += 1; }, "is out of place"},
      {"the only layer unaligned",
       [](ArchiveSummary& p) {
         // With one layer left there is no pair of neighbours to compare, so the layer's place has
         // to be judged by itself.
         p.layers.pop_back();
         p.layers[0].tar_data_offset += 1;
       },
       "is out of place"},
      {"no room for the manifest header",
       [](ArchiveSummary& p) { p.layers[1].size = p.total - tarplan::kTrailerBytes - p.layers[1].tar_data_offset; },
       "runs past manifest.json"},
      {"bad digest", [](ArchiveSummary& p) { p.layers[0].digest = "sha256:xyz"; }, "found non-hex character"},
      {"odd total", [](ArchiveSummary& p) { p.total += 1; }, "bad total"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy, so one broken summary does not carry over into the next case.
    ArchiveSummary p = a.summary;
    c.edit(p);
    auto l = ArchiveLayout::FromPlan(p);
    ASSERT_FALSE(l);
    EXPECT_THAT(l.error().message(), HasSubstr(c.want));
  }
}

// A receiver over an archive of small chunks, checking against a layout.
class CheckedReceiverTest : public ::testing::Test {
 protected:
  // Chunks this small spread an archive of some tens of kilobytes over several of them, so the
  // config and manifest.json land in different chunks and a test can damage one without touching
  // the other.
  static constexpr int64_t kChunk = 4096;

  // Replaces the archive, scheduler and receiver but keeps the path, so a second call in one test
  // works on the same part file. The layout is set before any chunk is received; the receiver can
  // only refuse wrong bytes on arrival once it has one.
  void Open(bool built_here, std::vector<int64_t> sizes = {9000, 20000, 5000}) {
    archive_ = MakeArchive(sizes);
    sched_ = MakeScheduler({.total = archive_.plan->total, .ids = {"A", "B"}, .chunk = kChunk});
    path_ = (dir_.path() / "image.tar.part").string();
    auto r = NewReceiver(path_, archive_.plan->total, sched_);
    ASSERT_TRUE(r) << r.error().message();
    rcv_ = *r;
    if (built_here) {
      rcv_->SetLayout(ArchiveLayout::FromTarPlan(archive_.plan));
    } else {
      auto l = ArchiveLayout::FromPlan(archive_.summary);
      ASSERT_TRUE(l) << l.error().message();
      rcv_->SetLayout(*l);
    }
  }
  // Taking the source as a parameter lets a test send the same task's range from the intact
  // archive or from a damaged copy.
  std::string Slice(const Task& t, const std::string& from) const {
    return from.substr(static_cast<size_t>(t.offset), static_cast<size_t>(t.length));
  }
  // Leases until the wanted chunk comes up and lands every other chunk it is given with intact
  // bytes. When leases come in ascending order, chunks 0 to index - 1 are therefore complete on
  // return and the wanted one is leased but not sent. The chunk must still be open.
  Task LeaseChunk(int index, const std::string& lane = "L1", const std::string& gw = "A") {
    for (;;) {
      auto t = sched_->Lease(Req(lane, {gw}, kT0));
      EXPECT_TRUE(t);
      // A refused lease means the chunk can't come any more; returning an empty task ends a loop
      // that would otherwise run forever.
      if (!t) return {};
      if (t->chunk_index == index) return *t;
      StringReader body(Slice(*t, archive_.bytes));
      EXPECT_TRUE(rcv_->Receive(Background(), t->id, body));
    }
  }
  int ChunkOf(int64_t offset) const { return static_cast<int>(offset / kChunk); }

  Archive archive_;
  // Declared before the receiver, so it is destroyed after it: the receiver is released while the
  // directory still exists.
  calvane::testing::TempDir dir_;
  std::string path_;
  SchedulerPtr sched_;
  ReceiverPtr rcv_;
};

TEST_F(CheckedReceiverTest, AnUploadWithWrongHeaderBytesIsRefusedAndTheChunkStaysOpen) {
  Open(true);
  const auto& layer = archive_.plan->layers[1];
  std::string bad = archive_.bytes;
  // The byte lies in the tar header, which the full plan can compare. A flip in the layer's data
  // would pass here and show up only in its digest.
  bad[static_cast<size_t>(layer.tar_header_offset + 3)] ^= 0x01;
  const int chunk = ChunkOf(layer.tar_header_offset);
  Task t = LeaseChunk(chunk);
  StringReader body(Slice(t, bad));
  auto got = rcv_->Receive(Background(), t.id, body);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsArchiveMismatch(got.error()));
  EXPECT_FALSE(IsTargetError(got.error())) << "the source is at fault, not the target";
  ASSERT_NE(got.error().As<RangeError>(), nullptr);
  EXPECT_TRUE(got.error().As<RangeError>()->upstream_fatal);
  EXPECT_EQ(got.error().message(),
            fmt::format("receive task {}: archive byte {} (tar header of layer {}) differs from the plan", Quote(t.id),
                        layer.tar_header_offset + 3, layer.digest));
  // LeaseChunk completed the chunks below this one, so a count equal to the index means that the
  // refused chunk added nothing.
  EXPECT_EQ(sched_->Progress().done_chunks, chunk) << "the chunk is not completed";

  // The refusal leaves the lease in place. It has to be given back before another lane can lease
  // the same chunk through the other gateway.
  ASSERT_TRUE(sched_->Fail(t.id));
  Task again = LeaseChunk(chunk, "L2", "B");
  StringReader good(Slice(again, archive_.bytes));
  auto ok = rcv_->Receive(Background(), again.id, good);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, again.length);
}

TEST_F(CheckedReceiverTest, AWrongBackupCopyDoesNotCostTheDirectUploadItsChunk) {
  Open(true);
  // This has to be the archive's last chunk too: the backup's copy is damaged at total - 2, and
  // the file is compared from the chunk's offset to its end.
  const int chunk = ChunkOf(archive_.plan->trailing_offset);
  Task primary = LeaseChunk(chunk);
  // LeaseChunk has landed the chunks before this one, so a second lane can only be given the chunk
  // that is already in flight, as a backup.
  auto backup = sched_->Lease(Req("L2", {"B"}, kT0 + 10s));
  ASSERT_TRUE(backup) << backup.error().message();
  ASSERT_EQ(backup->chunk_index, chunk);
  ASSERT_TRUE(backup->is_backup);

  // The direct writer holds the chunk's first bytes and waits.
  struct SlowBody : Reader {
    std::string data;
    size_t pos = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool go = false, waiting = false;
    Result<size_t> Read(std::span<char> buf) override {
      std::unique_lock lock(mu);
      // The first read passes freely, the second announces itself and blocks. By then the receiver
      // has taken the first bytes and holds the chunk for this upload. Waiting on the condition
      // variable releases the mutex, which the test needs to set go.
      if (pos > 0 && !go) {
        waiting = true;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
      }
      if (pos >= data.size()) return Fail(kErrEOF);
      // The cap of 100 bytes keeps the first read far short of the chunk, so the receiver has to
      // come back for more and meets the wait.
      size_t n = std::min<size_t>({buf.size(), data.size() - pos, 100});
      std::copy_n(data.data() + pos, n, buf.data());
      pos += n;
      return n;
    }
  } direct;
  direct.data = Slice(primary, archive_.bytes);
  Result<int64_t> direct_result = 0;
  // The thread writes direct_result without a lock; the test may read it only after the join
  // below.
  std::jthread first([&] { direct_result = rcv_->Receive(Background(), primary.id, direct); });
  {
    std::unique_lock lock(direct.mu);
    // The backup may start only when the direct writer is inside its second read. Started earlier,
    // it could become the direct writer itself.
    ASSERT_TRUE(direct.cv.wait_for(lock, 30s, [&] { return direct.waiting; }));
  }
  std::string bad = archive_.bytes;
  bad[static_cast<size_t>(archive_.plan->total - 2)] = 'x';
  StringReader wrong(Slice(*backup, bad));
  auto b = rcv_->Receive(Background(), backup->id, wrong);
  ASSERT_FALSE(b);
  EXPECT_TRUE(IsArchiveMismatch(b.error()));
  // The words "backup task" show that the copy was refused on the buffered path, before it could
  // replace anything in the file.
  EXPECT_THAT(b.error().message(), HasSubstr("receive backup task " + Quote(backup->id)));
  {
    std::lock_guard lock(direct.mu);
    // Released only after the backup has failed, so the direct upload finishes after that failure
    // and shows that it was neither interrupted nor made stale.
    direct.go = true;
    direct.cv.notify_all();
  }
  first.join();
  ASSERT_TRUE(direct_result) << direct_result.error().message();
  EXPECT_EQ(*direct_result, primary.length);
  EXPECT_EQ(calvane::testing::ReadFile(path_).substr(static_cast<size_t>(primary.offset)),
            archive_.bytes.substr(static_cast<size_t>(primary.offset)));
}

// Bytes already in the part file (restored, or landed unchecked) are read
// back: the chunks that hold a wrong byte outside the layers are named, and
// verification reports the regions to fetch again.
TEST_F(CheckedReceiverTest, BytesInThePartFileOutsideTheLayersAreReadBackAndTheirChunksNamed) {
  for (bool built_here : {true, false}) {
    Open(built_here);
    const tarplan::Plan& p = *archive_.plan;
    // Rounds up so that a short last chunk counts: 10000 bytes would make 3 chunks of 4096.
    const int chunks = static_cast<int>((p.total + kChunk - 1) / kChunk);
    std::vector<int> all(static_cast<size_t>(chunks));
    std::iota(all.begin(), all.end(), 0);
    struct Flip {
      std::string name;
      int64_t at;
      bool hashed;  // a gateway's layout knows it only through the plan hash
    } flips[] = {
        {"none", -1, false},
        {"config", 512 + 5, true},
        {"layer header", p.layers[1].tar_header_offset + 148, false},
        {"layer padding", p.layers[0].tar_data_offset + p.layers[0].size, false},
        {"manifest.json", p.manifest_offset + 512 + 10, true},
        {"trailer", p.total - 1, false},
    };
    // The padding row needs a padding byte to exist; 9000 bytes are padded to 9216, which leaves
    // 216.
    ASSERT_GT(tarplan::Pad(p.layers[0].size), 0);
    // A second handle on the same path changes bytes without the receiver being told, as with
    // bytes that were there before it started.
    auto f = platform::File::OpenReadWrite(path_);
    ASSERT_TRUE(f) << f.error().message();
    for (const auto& flip : flips) {
      SCOPED_TRACE(flip.name + (built_here ? ", plan built here" : ", gateway's plan"));
      std::string bytes = archive_.bytes;
      if (flip.at >= 0) bytes[static_cast<size_t>(flip.at)] ^= 0x20;
      // The whole archive is written each time, which also undoes the flip of the round before.
      ASSERT_TRUE(f->WriteAt(std::span<const char>(bytes.data(), bytes.size()), 0));

      auto unsound = rcv_->UnsoundChunks(all);
      ASSERT_TRUE(unsound) << unsound.error().message();
      if (flip.at < 0) {
        EXPECT_THAT(*unsound, IsEmpty());
      } else if (flip.hashed && !built_here) {
        // The plan hash covers config and manifest.json together, so a mismatch can't be pinned to
        // one chunk. The chunk with the wrong byte must be among those named, but others may be
        // named with it.
        EXPECT_THAT(*unsound, ::testing::Contains(ChunkOf(flip.at)));
      } else {
        EXPECT_THAT(*unsound, ElementsAre(ChunkOf(flip.at)));
      }
      // Only part of what the plan hash covers is at hand: nothing to say.
      auto partial = rcv_->UnsoundChunks({ChunkOf(flip.at < 0 ? 0 : flip.at)});
      ASSERT_TRUE(partial);
      // One chunk holds only the config or only manifest.json here, and the hash needs both. The
      // byte is wrong, yet no chunk may be named on that evidence.
      if (flip.hashed && !built_here) {
        EXPECT_THAT(*partial, IsEmpty());
      }

      // Verification over the whole file reports a region around the byte.
      auto h = std::make_shared<LayerHasher>(*f, p.total, kChunk, archive_.summary.layers,
                                             built_here ? ArchiveLayout::FromTarPlan(archive_.plan)
                                                        : *ArchiveLayout::FromPlan(archive_.summary),
                                             2);
      // No chunk was announced to this hasher; Finish itself hashes whatever is still open. A
      // wrong byte is not a failure of the call: it comes back in metadata, and damaged stays
      // empty because no layer data was touched.
      auto v = h->Finish(Background());
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_THAT(v->damaged, IsEmpty());
      EXPECT_EQ(static_cast<bool>(v->metadata), flip.at >= 0);
      if (flip.at >= 0) {
        EXPECT_TRUE(IsArchiveMismatch(v->metadata));
        EXPECT_TRUE(std::any_of(v->metadata_regions.begin(), v->metadata_regions.end(), [&](const ArchiveRegion& r) {
          // Regions are half-open: a region at 512 with length 700 holds bytes 512 to 1211.
          return r.offset <= flip.at && flip.at < r.offset + r.length;
        })) << v->metadata.message();
      }
    }
  }
}

TEST_F(CheckedReceiverTest, LayersAreHashedWhileChunksLandAndVerificationGivesTheSameResult) {
  Open(false, {30000, 50000, 0, 12000});
  const auto& layers = archive_.summary.layers;
  // Started before the first chunk lands, so the hashing can follow the uploads instead of
  // beginning at verification.
  rcv_->StartVerifying(layers, {});
  std::string bad = archive_.bytes;
  bad[static_cast<size_t>(layers[1].tar_data_offset + 40000)] ^= 0x01;  // damage the second layer only

  // Land every chunk up to the end of the first layer, in a shuffled order.
  const int first_end = ChunkOf(layers[0].tar_data_offset + layers[0].size - 1);
  std::vector<Task> tasks;
  // Indices are asked for in ascending order, so LeaseChunk normally finds the wanted chunk at
  // once and all of them stay leased together. Only then can they be uploaded in any order.
  for (int i = 0; i <= first_end; ++i) tasks.push_back(LeaseChunk(i));
  std::mt19937 rng(5);
  std::shuffle(tasks.begin(), tasks.end(), rng);
  for (const auto& t : tasks) {
    StringReader body(Slice(t, bad));
    ASSERT_TRUE(rcv_->Receive(Background(), t.id, body));
  }
  // Hashed in the background, before anybody asks.
  auto hashed = [&] {
    for (int i = 0; i < 3000; ++i) {
      // Polls for at most 3000 rounds of 10 ms, about 30 seconds. Nothing has asked for a
      // verification yet, so the count can only grow through background work.
      if (rcv_->HashedBytes() >= layers[0].size) return true;
      std::this_thread::yield();
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  EXPECT_TRUE(hashed());

  for (;;) {
    auto t = sched_->Lease(Req("L1", {"A"}, kT0));
    if (!t) break;
    StringReader body(Slice(*t, bad));
    ASSERT_TRUE(rcv_->Receive(Background(), t->id, body));
  }
  // The lease loop ends on any refusal, so this makes sure that it ended because no chunk was
  // left.
  ASSERT_TRUE(sched_->Done());
  auto v = rcv_->VerifyArchive(Background());
  ASSERT_TRUE(v) << v.error().message();
  // The receiver accepted the damaged bytes on arrival, since layer data is judged by digest
  // alone. Only now is the layer named, and its neighbours and the empty layer pass.
  EXPECT_THAT(v->damaged, ElementsAre(layers[1]));
  EXPECT_FALSE(v->metadata);
  auto again = rcv_->VerifyLayers(Background(), layers);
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
    archive_ = MakeArchive({60000, 3000, 45000});
    path_ = (dir_.path() / "h.part").string();
    calvane::testing::WriteFile(path_, archive_.bytes);
    auto f = platform::File::OpenReadWrite(path_);
    ASSERT_TRUE(f) << f.error().message();
    file_ = std::move(*f);
    chunks_ = static_cast<int>((archive_.plan->total + kChunk - 1) / kChunk);
  }
  std::unique_ptr<LayerHasher> Hasher(unsigned threads = 4) {
    // The null layout leaves only the layer digests to check. Each hasher starts with no progress
    // but reads the same file_, so bytes changed by Put are seen by later hashers too.
    return std::make_unique<LayerHasher>(file_, archive_.plan->total, kChunk, archive_.summary.layers, nullptr,
                                         threads);
  }
  // Changes the file without telling a hasher. A test that has one running marks the chunk first
  // and calls landed afterwards, or the earlier hash result would still stand.
  void Put(int64_t at, char c) { ASSERT_TRUE(file_.WriteAt(std::span<const char>(&c, 1), at)); }
  std::vector<int> All() const {
    std::vector<int> v(static_cast<size_t>(chunks_));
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

  Archive archive_;
  calvane::testing::TempDir dir_;
  std::string path_;
  platform::File file_;
  int chunks_ = 0;
};

// What a local lease waits on: the lead of an offset over its layer's hash.
TEST_F(LayerHasherTest, LeadCountsFromTheHashUnlessItWaitsForAChunk) {
  auto h = Hasher();
  const auto& layers = archive_.summary.layers;
  const int64_t first = layers[0].tar_data_offset;
  const int64_t third = layers[2].tar_data_offset;
  // Nothing hashed yet: the lead is the distance from each layer's start.
  EXPECT_EQ(h->LeadAt(first + 5 * kChunk), 5 * kChunk);
  // Each layer has its own hash position, so this offset is measured from the third layer's start
  // and not from the first's.
  EXPECT_EQ(h->LeadAt(third + 100), 100);
  EXPECT_EQ(h->LeadAt(0), 0) << "outside every layer";
  // The hash of the first layer moves up to a chunk still missing, and then
  // waits on it: leases are not held back for that.
  const int missing = ChunkOf(first + 3 * kChunk);
  std::vector<int> landed;
  for (int c = 0; c < missing; ++c) landed.push_back(c);
  // Chunk missing + 1 lands while chunk missing does not. A layer's digest needs its bytes in
  // order, so the later chunk can't be hashed yet.
  landed.push_back(missing + 1);
  for (int c : landed) h->landed(c);
  // The reachable bytes end where the missing chunk begins. With the first layer's data at 2048
  // the missing chunk is 3, which gives 3 * 8192 - 2048 = 22528 bytes.
  ASSERT_TRUE(WaitHashed(*h, static_cast<int64_t>(missing) * kChunk - first));
  // The offset lies well ahead of the hash, yet the lead is 0: the hash waits for a chunk that
  // still has to be fetched, and holding back leases could only delay that.
  EXPECT_EQ(h->LeadAt(first + 6 * kChunk), 0);
  EXPECT_EQ(h->LeadAt(third + 100), 100) << "another layer's own hash";
  // A wait for progress ends with its context.
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([cancel = cancel] { cancel(); });
  // The deadline is two minutes away, so an early false can only come from the cancelled context.
  EXPECT_FALSE(h->AwaitProgress(ctx, Clock::now() + 120s));
  // The missing chunk lands: the hash moves on over the chunk after it.
  h->landed(missing);
  // One landing releases two chunks, the missing one and the one already waiting behind it.
  EXPECT_TRUE(WaitHashed(*h, static_cast<int64_t>(missing + 2) * kChunk - first));
}

TEST_F(LayerHasherTest, ARestoredPrefixIsHashedInTheBackground) {
  auto h = Hasher();
  h->landed(All());
  EXPECT_TRUE(WaitHashed(*h, h->LayerBytes())) << "nobody called finish";
  auto v = h->Finish(Background());
  ASSERT_TRUE(v);
  EXPECT_THAT(v->damaged, IsEmpty());
}

TEST_F(LayerHasherTest, AnEmptyLayerPassesOnlyWithTheDigestOfEmptyContentAndANegativeSizeNever) {
  const int64_t at = archive_.summary.layers[1].tar_data_offset;
  const LayerInfo empty{Sha256Digest(""), 0, at};
  // A digest of real content with a size of 0: there is nothing to read, and the digest of nothing
  // does not match.
  const LayerInfo lie{archive_.summary.layers[1].digest, 0, at};
  // The digest alone would match empty content, so this layer can only be caught by its negative
  // size.
  const LayerInfo negative{Sha256Digest(""), -1, at};
  LayerHasher h(file_, archive_.plan->total, kChunk, {empty, lie, negative}, nullptr, 2);
  auto v = h.Finish(Background());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_THAT(v->damaged, ElementsAre(lie, negative));
}

TEST_F(LayerHasherTest, BytesChangedBehindTheHashRestartThatLayerOnly) {
  const auto& layers = archive_.summary.layers;
  const int64_t in_first = layers[0].tar_data_offset + 100;
  const int64_t in_last = layers[2].tar_data_offset + 44000;
  struct Tc {
    std::string name;
    std::function<void(LayerHasher&, int)> change;  // marks the chunk changed
  };
  const std::vector<Tc> cases = {
      {"rewritten", [](LayerHasher& h, int c) { h.rewriting(c); }},
      {"reset", [](LayerHasher& h, int c) { h.Reset({c}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = Hasher();
    h->landed(All());
    // All layers must be finished first; otherwise the hash might read the new bytes on its first
    // pass and nothing would have to restart.
    ASSERT_TRUE(WaitHashed(*h, h->LayerBytes()));
    // Wrong bytes arrive in a chunk the hash has passed, then good ones.
    c.change(*h, ChunkOf(in_first));
    // The order is mark, write, land. Marking drops what was hashed from the chunk's old bytes,
    // and landing allows it to be read again once the new ones are in place.
    Put(in_first, 'x');
    h->landed(ChunkOf(in_first));
    c.change(*h, ChunkOf(in_last));
    Put(in_last, 'y');
    h->landed(ChunkOf(in_last));
    auto v = h->Finish(Background());
    ASSERT_TRUE(v);
    EXPECT_THAT(v->damaged, ElementsAre(layers[0], layers[2]));

    c.change(*h, ChunkOf(in_first));
    Put(in_first, archive_.bytes[static_cast<size_t>(in_first)]);
    h->landed(ChunkOf(in_first));
    auto fixed = h->Finish(Background());
    ASSERT_TRUE(fixed);
    // The last layer keeps its verdict and its wrong byte; a repair in the first layer must not
    // clear it.
    EXPECT_THAT(fixed->damaged, ElementsAre(layers[2])) << "only the layer over the changed chunk was hashed again";
    // Puts the file right for the next case. This hasher isn't told, as it is not used again.
    Put(in_last, archive_.bytes[static_cast<size_t>(in_last)]);
  }
}

// The check of the bytes outside the layers runs again when one of them
// changes after it ran: wrong config bytes that a repair brings are found,
// and a later right copy clears them.
TEST_F(LayerHasherTest, BytesOutsideTheLayersChangedAfterTheirCheckAreCheckedAgain) {
  auto layout = ArchiveLayout::FromPlan(archive_.summary);
  ASSERT_TRUE(layout) << layout.error().message();
  LayerHasher h(file_, archive_.plan->total, kChunk, archive_.summary.layers, *layout, 2);
  h.landed(All());
  auto sound = h.Finish(Background());
  ASSERT_TRUE(sound) << sound.error().message();
  EXPECT_FALSE(sound->metadata) << sound->metadata.message();

  const int64_t in_config = 512 + 3;
  const char right = archive_.bytes[static_cast<size_t>(in_config)];
  // The chunk with this config byte also holds the start of the first layer, so marking it affects
  // both the layer's hash and the check outside the layers.
  h.rewriting(ChunkOf(in_config));
  Put(in_config, static_cast<char>(right ^ 0x01));
  h.landed(ChunkOf(in_config));
  auto wrong = h.Finish(Background());
  // Finish succeeds although bytes are wrong: its own error is for a check that could not be
  // carried out, and the mismatch is reported in metadata.
  ASSERT_TRUE(wrong) << wrong.error().message();
  EXPECT_TRUE(IsArchiveMismatch(wrong->metadata)) << wrong->metadata.message();

  h.rewriting(ChunkOf(in_config));
  Put(in_config, right);
  h.landed(ChunkOf(in_config));
  auto repaired = h.Finish(Background());
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_FALSE(repaired->metadata) << repaired->metadata.message();
}

TEST_F(LayerHasherTest, ChunksLandingFromManyThreadsWhileOthersChangeGiveTheFullHashResult) {
  const auto& layers = archive_.summary.layers;
  const int64_t bad = layers[2].tar_data_offset + 20000;
  // The damage is in the file before any hasher starts, so the right answer is the third layer
  // however the threads interleave.
  Put(bad, static_cast<char>(archive_.bytes[static_cast<size_t>(bad)] ^ 0x40));
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    auto h = Hasher(threads);
    std::vector<int> order = All();
    std::mt19937 rng(threads);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::jthread> landers;
    for (int t = 0; t < 4; ++t) {
      landers.emplace_back([&, t] {
        // Each thread takes every fourth entry, thread 1 taking 1, 5, 9 and so on, so each chunk
        // is landed by one thread. The order is only read, so it needs no lock.
        for (size_t i = static_cast<size_t>(t); i < order.size(); i += 4) {
          h->landed(order[i]);
          // A repair of the same chunk racing the hash: same bytes again.
          if (i % 3 == 0) {
            // The chunk is withdrawn and landed again without a write. A hash that was reading it
            // may have to start over, but must neither lose the chunk nor count it twice.
            h->rewriting(order[i]);
            h->landed(order[i]);
          }
        }
      });
    }
    // Destroying the jthreads joins them, so every chunk has landed for good before Finish is
    // called.
    landers.clear();
    auto v = h->Finish(Background());
    ASSERT_TRUE(v);
    EXPECT_THAT(v->damaged, ElementsAre(layers[2]));
  }
}

}  // namespace
}  // namespace calvane::multipull
