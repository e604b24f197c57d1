// The local blob store on a real folder: what enters it, what readers hold,
// what eviction takes, and what it removes as not a blob. Two Store objects
// over one folder stand for two processes: the file locks the store uses
// belong to each open file, so they exclude each other in one process too.
#include "blobstore/store.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs_path.h"
#include "base/sha256.h"

namespace {

using calvane::Sha256Digest;
using calvane::Utf8Path;
using namespace calvane::blobstore;
namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("blobstore-test-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Dir() const { return dir_.string(); }
  StorePtr Open(int64_t cap = kDefaultCapBytes) {
    auto s = Store::Open(Dir() + "/blobs", cap);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? *s : nullptr;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "blobs" / kBlobFolder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Bytes(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i * 131 % 251));
    return s;
  }
  static void SetAge(const std::string& path, std::chrono::seconds age) {
    fs::last_write_time(Utf8Path(path), fs::file_time_type::clock::now() - age);
  }
  static void Write(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }

  fs::path dir_;
};

TEST_F(StoreTest, ABlobEntersOnlyWithItsDigestAndIsReadBack) {
  auto store = Open();
  const std::string data = Bytes(300000, 7);
  const std::string digest = Sha256Digest(data);

  auto wrong = store->AddBytes(Sha256Digest("other"), data);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().message().find("its bytes hash to " + digest), std::string::npos) << wrong.error().message();
  EXPECT_TRUE(Names().empty()) << "neither a blob nor a temporary file is left";

  auto added = store->AddBytes(digest, data);
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_TRUE(*added);
  EXPECT_EQ(Names(), std::vector<std::string>{digest.substr(7)});
  EXPECT_TRUE(store->Has(digest, static_cast<int64_t>(data.size())));
  EXPECT_FALSE(store->Has(digest, static_cast<int64_t>(data.size()) + 1));

  auto again = store->AddBytes(digest, data);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again) << "stored once";

  auto f = store->OpenBlob(digest, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(f.has_value()) << f.error().message();
  std::string back(data.size(), '\0');
  ASSERT_EQ(f->ReadAt(std::span(back.data(), back.size()), 0).value_or(0), data.size());
  EXPECT_EQ(back, data);

  // Names that are no sha256 digest are refused, never turned into paths.
  for (const char* bad : {"sha256:../../x", "sha512:00", "sha256:ABCDEF", ""}) {
    EXPECT_EQ(store->PathOf(bad), "") << bad;
    EXPECT_FALSE(store->AddBytes(bad, data).has_value()) << bad;
    EXPECT_TRUE(store->OpenBlob(bad, 1).error().Is(kErrNotStored)) << bad;
  }
}

// A range of a larger file (a layer inside an archive) is what a pull adds.
TEST_F(StoreTest, ARangeOfAFileIsStored) {
  auto store = Open();
  const std::string archive = Bytes(5000, 1) + Bytes(1 << 20, 2) + Bytes(777, 3);
  const std::string layer = archive.substr(5000, 1 << 20);
  Write(dir_ / "archive.tar", archive);
  auto src = calvane::platform::File::Open((dir_ / "archive.tar").string());
  ASSERT_TRUE(src.has_value());
  auto added = store->AddFromFile(Sha256Digest(layer), *src, 5000, static_cast<int64_t>(layer.size()));
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_TRUE(*added);
  std::ifstream in(dir_ / "blobs" / kBlobFolder / Sha256Digest(layer).substr(7), std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, layer);

  // A range that runs past the file's end stores nothing.
  auto past = store->AddFromFile(Sha256Digest(layer), *src, static_cast<int64_t>(archive.size()) - 10, 100);
  EXPECT_FALSE(past.has_value());
}

TEST_F(StoreTest, ConcurrentWritersOfOneBlobStoreItOnce) {
  const std::string data = Bytes(2 << 20, 9);
  const std::string digest = Sha256Digest(data);
  constexpr int kWriters = 6;
  std::vector<StorePtr> stores;
  for (int i = 0; i < kWriters; ++i) stores.push_back(Open());
  std::atomic<int> added{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      auto r = stores[static_cast<size_t>(i)]->AddBytes(digest, data);
      if (!r) {
        ++failed;
      } else if (*r) {
        ++added;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(added.load(), 1);
  EXPECT_EQ(Names(), std::vector<std::string>{digest.substr(7)});
}

// Under a blob's name only a whole blob is read; anything else there goes.
TEST_F(StoreTest, DamagedAndForeignFilesAreIgnoredAndRemoved) {
  auto store = Open();
  const std::string data = Bytes(4096, 5);
  const std::string digest = Sha256Digest(data);
  const fs::path blob = dir_ / "blobs" / kBlobFolder / digest.substr(7);

  Write(blob, data.substr(0, 100));  // cut short
  auto short_read = store->OpenBlob(digest, 4096);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_TRUE(short_read.error().Is(kErrNotStored));
  EXPECT_FALSE(fs::exists(blob));

#ifndef _WIN32
  fs::create_symlink(dir_ / "elsewhere", blob);
  Write(dir_ / "elsewhere", data);
  EXPECT_FALSE(store->Has(digest, 4096));
  EXPECT_FALSE(store->OpenBlob(digest, 4096).has_value());
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(blob)));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere")) << "the link's target is not the store's";
#endif

  // Damaged in place (same size): the reader's hash finds it, Discard removes it.
  std::string flipped = data;
  flipped[10] ^= 1;
  Write(blob, flipped);
  ASSERT_TRUE(store->OpenBlob(digest, 4096).has_value());
  store->Discard(digest);
  EXPECT_FALSE(fs::exists(blob));

  // Trim clears what is no blob and what a dead writer left, keeps the rest.
  ASSERT_TRUE(store->AddBytes(digest, data).value_or(false));
  const fs::path folder = dir_ / "blobs" / kBlobFolder;
  Write(folder / "notes.txt", "x");
  Write(folder / std::string(64, 'A'), "x");
  Write(folder / ".tmp-dead-1", "x");
  SetAge((folder / ".tmp-dead-1").string(), std::chrono::hours(2));
  Write(folder / ".tmp-live-1", "x");
  ASSERT_TRUE(store->Trim().has_value());
  EXPECT_EQ(Names(), (std::vector<std::string>{".tmp-live-1", digest.substr(7)}));

  // A writer that finds a wrong file under the name replaces it.
  Write(blob, data.substr(0, 10));
  auto replaced = store->AddBytes(digest, data);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
  EXPECT_TRUE(*replaced);
  EXPECT_TRUE(store->Has(digest, 4096));
}

TEST_F(StoreTest, EvictionTakesTheLeastRecentlyUsedAndNeverOneInUse) {
  constexpr size_t kBlob = 100000;
  auto store = Open(3 * kBlob);
  std::vector<std::string> digests;
  for (int i = 0; i < 4; ++i) {
    std::string data = Bytes(kBlob, static_cast<char>(i));
    digests.push_back(Sha256Digest(data));
    ASSERT_TRUE(store->AddBytes(digests.back(), data).value_or(false));
    // Oldest first: blob 0 was used 4 hours ago, blob 3 an hour ago.
    SetAge(store->PathOf(digests.back()), std::chrono::hours(4 - i));
  }
  auto has = [&](int i) { return store->Has(digests[static_cast<size_t>(i)], kBlob); };

  // Reading blob 0 makes it the most recent; blob 1 is then the oldest.
  ASSERT_TRUE(store->OpenBlob(digests[0], kBlob).has_value());
  ASSERT_TRUE(store->Trim().has_value());
  EXPECT_TRUE(has(0));
  EXPECT_FALSE(has(1));
  EXPECT_TRUE(has(2));
  EXPECT_TRUE(has(3));

  // Over the cap again with blob 2 the oldest, but held by a reader (of
  // another store object, as another process would be): blob 3 goes instead.
  std::string extra = Bytes(kBlob, 40);
  ASSERT_TRUE(store->AddBytes(Sha256Digest(extra), extra).value_or(false));
  SetAge(store->PathOf(digests[2]), std::chrono::hours(10));
  SetAge(store->PathOf(digests[3]), std::chrono::hours(9));
  auto other = Open(3 * kBlob);
  auto held = other->OpenBlob(digests[2], kBlob);
  ASSERT_TRUE(held.has_value());
  SetAge(store->PathOf(digests[2]), std::chrono::hours(10));  // opening touched it
  ASSERT_TRUE(store->Trim().has_value());
  EXPECT_TRUE(has(2)) << "in use";
  EXPECT_FALSE(has(3));
  EXPECT_TRUE(has(0));
  EXPECT_TRUE(store->Has(Sha256Digest(extra), kBlob));

  // Released, it is the oldest and goes at the next trim over the cap.
  (void)held->Close();
  std::string more = Bytes(kBlob, 50);
  ASSERT_TRUE(store->AddBytes(Sha256Digest(more), more).value_or(false));
  ASSERT_TRUE(store->Trim().has_value());
  EXPECT_FALSE(has(2));
}

// A blob being evicted is not handed to a reader.
TEST_F(StoreTest, AReaderSkipsABlobUnderEviction) {
  auto store = Open();
  const std::string data = Bytes(1000, 3);
  const std::string digest = Sha256Digest(data);
  ASSERT_TRUE(store->AddBytes(digest, data).value_or(false));
  auto evicting = calvane::platform::File::OpenRegular(store->PathOf(digest), calvane::platform::kOpenReadWrite, 0);
  ASSERT_TRUE(evicting.has_value());
  ASSERT_TRUE(evicting->TryLockRange(0, 0).has_value());
  auto r = store->OpenBlob(digest, 1000);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrNotStored));
  (void)evicting->Close();
  EXPECT_TRUE(store->OpenBlob(digest, 1000).has_value());
}

// While another process trims, a trim leaves the store to it: two that
// evicted at once would each take the oldest blobs down to the cap.
TEST_F(StoreTest, ATrimWhileAnotherTrimsRemovesNothing) {
  constexpr size_t kBlob = 10000;
  auto store = Open(kBlob);
  std::vector<std::string> digests;
  for (int i = 0; i < 3; ++i) {
    std::string data = Bytes(kBlob, static_cast<char>(i));
    digests.push_back(Sha256Digest(data));
    ASSERT_TRUE(store->AddBytes(digests.back(), data).value_or(false));
  }
  auto other = calvane::platform::File::OpenRegular(Dir() + "/blobs/" + kLockFile,
                                                   calvane::platform::kOpenReadWrite | calvane::platform::kOpenCreate, 0600);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->TryLockRange(0, 0).has_value());
  ASSERT_TRUE(store->Trim().has_value()) << "another trim is no error";
  for (const auto& d : digests) EXPECT_TRUE(store->Has(d, kBlob)) << d;
  (void)other->Close();
  ASSERT_TRUE(store->Trim().has_value());
  EXPECT_EQ(std::count_if(digests.begin(), digests.end(), [&](const std::string& d) { return store->Has(d, kBlob); }), 1);
}

}  // namespace
