// The gateway's parts on their own: password hashes and the users file,
// session tokens, and the blob cache with a scripted blob source.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/io.h"
#include "base/sha256.h"
#include "gateway/blob_cache.h"
#include "gateway/login.h"
#include "gateway/registries.h"
#include "gateway/token.h"
#include "gateway/users.h"
#include "support/eventually.h"
#include "support/locked_writer.h"
#include "support/manual_clock.h"
#include "support/process.h"
#include "support/small_fs.h"
#include "upstream/gateway_protocol.h"

namespace calvane::gateway {
namespace {

using namespace std::chrono_literals;
using calvane::testing::TempDir;
namespace fs = std::filesystem;

TEST(Passwords, SaltedSlowHashVerifiesOnlyItsPassword) {
  auto a = HashPassword("secret", 1000);
  auto b = HashPassword("secret", 1000);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b) << "each hash has its own salt";
  EXPECT_TRUE(a->starts_with("pbkdf2-sha256$1000$"));
  EXPECT_EQ(a->find("secret"), std::string::npos);
  EXPECT_TRUE(VerifyPassword("secret", *a));
  for (const char* wrong : {"Secret", "secret ", ""}) EXPECT_FALSE(VerifyPassword(wrong, *a)) << wrong;
  for (const char* broken :
       {"", "pbkdf2-sha256$1000$x", "md5$1000$AAAA$AAAA", "pbkdf2-sha256$1$AAAA$AAAA", "pbkdf2-sha256$1000$AAAA$"}) {
    EXPECT_FALSE(VerifyPassword("secret", broken)) << broken;
  }
  EXPECT_FALSE(HashPassword("x", 10));
}

TEST(Users, AddReplaceLoadAndCheck) {
  TempDir dir;
  const std::string path = (dir.path() / "users").string();
  ASSERT_TRUE(AddUser(path, "alice", "one"));
  ASSERT_TRUE(AddUser(path, "bob", "two"));
  ASSERT_TRUE(AddUser(path, "alice", "three"));  // replaces
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto t = UserTable::Load(path);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Size(), 2u);
  EXPECT_TRUE(t->Check("alice", "three"));
  EXPECT_TRUE(t->Check("alice", "three")) << "remembered";
  EXPECT_FALSE(t->Check("alice", "one"));
  EXPECT_TRUE(t->Check("bob", "two"));
  EXPECT_FALSE(t->Check("carol", "two"));
  EXPECT_FALSE(t->Check("carol", "decoy password")) << "the hash an unknown user is checked against admits nobody";
  EXPECT_FALSE(t->Check("bob", ""));
  for (const char* bad : {"", "a:b", "a b", "x\n"}) EXPECT_FALSE(AddUser(path, bad, "pw")) << bad;
  EXPECT_FALSE(AddUser(path, "dave", ""));

  auto broken = UserTable::Parse("# team\nalice\n", "users");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "users:2: want NAME:HASH");
  EXPECT_FALSE(UserTable::Parse("alice:plain-password\n", "users"));
}

TokenClaims Claims() {
  return TokenClaims{.session = "abcdefghijklmnopqrst",
                     .user = "alice",
                     .reference = "registry.example/team/app:v1",
                     .platform = "linux/amd64",
                     .digest = "sha256:" + std::string(64, 'a'),
                     .expires = 2000000000};
}

TEST(Tokens, SignedSelfContainedAndExpiring) {
  auto key = TokenKey::Random();
  ASSERT_TRUE(key);
  TokenClaims c = Claims();
  c.registry = oci::Credentials{"reg-user", "reg-secret"};
  std::string token = key->Sign(c);
  EXPECT_TRUE(token.starts_with("cgw1."));
  EXPECT_EQ(token.find("reg-secret"), std::string::npos) << "registry credentials travel encrypted";
  const Time before = Time(std::chrono::seconds(c.expires - 1));
  auto back = key->Verify(token, before);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->session, c.session);
  EXPECT_EQ(back->digest, c.digest);
  ASSERT_TRUE(back->registry);
  EXPECT_EQ(back->registry->password, "reg-secret");
  EXPECT_TRUE(key->Verify(token, Time(std::chrono::seconds(c.expires))).error().Is(kErrTokenExpired));

  // Another key, a changed byte anywhere, or junk: invalid.
  auto other = TokenKey::Random();
  EXPECT_TRUE(other->Verify(token, before).error().Is(kErrTokenInvalid));
  for (size_t i : {size_t{6}, token.size() / 2, token.size() - 2}) {
    std::string t = token;
    t[i] = t[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(key->Verify(t, before)) << i;
  }
  for (const char* junk : {"", "cgw1.", "cgw1..", "Bearer x", "cgw1.e30.e30"}) EXPECT_FALSE(key->Verify(junk, before));
}

TEST(Tokens, InstancesWithOneKeyFileAgree) {
  TempDir dir;
  const std::string path = (dir.path() / "key").string();
  ASSERT_TRUE(TokenKey::Generate(path));
  EXPECT_FALSE(TokenKey::Generate(path)) << "never replaces a key";
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto a = TokenKey::Load(path);
  auto b = TokenKey::Load(path);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(b->Verify(a->Sign(Claims()), Time(std::chrono::seconds(1000))));
  calvane::testing::WriteFile(dir.path() / "short", "abcd");
  EXPECT_FALSE(TokenKey::Load((dir.path() / "short").string()));
}

// A blob source that counts and can lie.
struct Source {
  std::string data;
  std::atomic<int> calls{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<bool> corrupt{false};
  BlobEntry::Fetch Fetch() {
    return [this](const Ctx&, int64_t skip, int64_t length) -> Result<ReadCloserPtr> {
      calls++;
      bytes += length;
      std::string part = data.substr(static_cast<size_t>(skip), static_cast<size_t>(length));
      if (corrupt && !part.empty()) part[0] ^= 1;
      return ReadCloserPtr(std::make_unique<StringReader>(part));
    };
  }
};

std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

std::string ReadRange(BlobCache& c, const std::shared_ptr<BlobEntry>& e, int64_t skip, int64_t len) {
  auto r = c.OpenRange(Background(), e, skip, len);
  EXPECT_TRUE(r);
  auto all = ReadAll(**r);
  EXPECT_TRUE(all) << all.error().message();
  return all ? *all : "";
}

TEST(BlobCache, EachSegmentFetchedOnceThenServedFromDisk) {
  TempDir dir;
  auto cache = BlobCache::Open({.dir = dir.str(), .max_bytes = 1 << 20, .segment_bytes = 1000});
  ASSERT_TRUE(cache);
  Source src{.data = Pattern(4500, 'a')};
  const std::string digest = Sha256Digest(src.data);
  auto e = (*cache)->Entry(digest, 4500, src.Fetch());
  ASSERT_TRUE(e);
  // Many readers of overlapping ranges at once.
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < 8; i++) {
      readers.emplace_back([&, i] {
        int64_t skip = i * 400;
        EXPECT_EQ(ReadRange(**cache, *e, skip, 1300), src.data.substr(static_cast<size_t>(skip), 1300));
      });
    }
  }
  EXPECT_EQ(ReadRange(**cache, *e, 0, 4500), src.data);
  EXPECT_FALSE((*cache)->OpenRange(Background(), *e, 4000, 501)) << "past the blob's end";
  (*cache)->WaitIdle();
  EXPECT_EQ(src.bytes.load(), 4500) << "every byte fetched once";
  EXPECT_TRUE((*e)->cached());
  EXPECT_TRUE(fs::exists(dir.path() / "blobs/sha256" / digest.substr(7)));
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));

  // A new entry after the old one is gone reads the cached file.
  e->reset();
  auto again = (*cache)->Entry(digest, 4500, src.Fetch());
  ASSERT_TRUE(again);
  EXPECT_EQ(ReadRange(**cache, *again, 4000, 500), src.data.substr(4000));
  EXPECT_EQ(src.bytes.load(), 4500);
  EXPECT_EQ((*cache)->Stats().hits, 1);
}

TEST(BlobCache, WrongBytesAreNeverCachedAndAreFetchedAgain) {
  TempDir dir;
  auto cache = BlobCache::Open({.dir = dir.str(), .max_bytes = 1 << 20, .segment_bytes = 1000});
  ASSERT_TRUE(cache);
  Source src{.data = Pattern(2500, 'q')};
  src.corrupt = true;
  const std::string digest = Sha256Digest(src.data);
  auto e = (*cache)->Entry(digest, 2500, src.Fetch());
  ASSERT_TRUE(e);
  (void)ReadRange(**cache, *e, 0, 2500);
  (*cache)->WaitIdle();
  EXPECT_FALSE((*e)->cached());
  EXPECT_EQ((*cache)->Stats().mismatches, 1);
  EXPECT_FALSE(fs::exists(dir.path() / "blobs/sha256" / digest.substr(7)));
  src.corrupt = false;
  EXPECT_EQ(ReadRange(**cache, *e, 0, 2500), src.data) << "the segments are fetched again";
  (*cache)->WaitIdle();
  EXPECT_TRUE((*e)->cached());
  EXPECT_EQ(src.bytes.load(), 5000);
}

TEST(BlobCache, LeastRecentlyUsedBlobsGiveWayToTheCap) {
  TempDir dir;
  auto cache = BlobCache::Open({.dir = dir.str(), .max_bytes = 2500, .segment_bytes = 4096});
  ASSERT_TRUE(cache);
  std::vector<std::unique_ptr<Source>> srcs;
  auto fill = [&](char seed) {
    srcs.push_back(std::make_unique<Source>());
    srcs.back()->data = Pattern(1000, seed);
    auto e = (*cache)->Entry(Sha256Digest(srcs.back()->data), 1000, srcs.back()->Fetch());
    EXPECT_TRUE(e);
    EXPECT_EQ(ReadRange(**cache, *e, 0, 1000), srcs.back()->data);
    (*cache)->WaitIdle();
    return Sha256Digest(srcs.back()->data);
  };
  auto path = [&](const std::string& d) { return dir.path() / "blobs/sha256" / d.substr(7); };
  std::string a = fill('a'), b = fill('b');
  // Using a makes b the oldest.
  ASSERT_TRUE((*cache)->Entry(a, 1000, srcs[0]->Fetch()));
  std::string c = fill('c');
  EXPECT_TRUE(fs::exists(path(a)));
  EXPECT_FALSE(fs::exists(path(b)));
  EXPECT_TRUE(fs::exists(path(c)));
  EXPECT_LE((*cache)->Stats().cached_bytes, 2500);

  // A restart keeps what is on disk and drops half-written leftovers.
  calvane::testing::WriteFile(dir.path() / "tmp" / "leftover.part", "x");
  cache->reset();
  auto reopened = BlobCache::Open({.dir = dir.str(), .max_bytes = 2500});
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->Stats().cached_bytes, 2000);
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
}

TEST(BlobCache, AFailedFetchIsRetriedByTheNextReader) {
  TempDir dir;
  auto cache = BlobCache::Open({.dir = dir.str(), .max_bytes = 1 << 20, .segment_bytes = 1000});
  ASSERT_TRUE(cache);
  Source src{.data = Pattern(1500, 'z')};
  std::atomic<int> fails{1};
  auto fetch = [&](const Ctx& ctx, int64_t skip, int64_t length) -> Result<ReadCloserPtr> {
    if (fails-- > 0) return Fail("registry went away");
    return src.Fetch()(ctx, skip, length);
  };
  auto e = (*cache)->Entry(Sha256Digest(src.data), 1500, fetch);
  ASSERT_TRUE(e);
  auto r = (*cache)->OpenRange(Background(), *e, 0, 1500);
  ASSERT_TRUE(r);
  auto first = ReadAll(**r);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message().find("registry went away"), std::string::npos) << first.error().message();
  EXPECT_EQ(ReadRange(**cache, *e, 0, 1500), src.data);
  // The fetch threads use this test's source: they end before it goes.
  (*cache)->WaitIdle();
}

// A registry that sends the first half of every answer at once and the rest
// only when let go.
struct GatedSource {
  std::string data;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> calls{0};

  void Open() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }

  class Body : public ReadCloser {
   public:
    Body(GatedSource& src, std::string part) : src_(src), part_(std::move(part)) {}
    Result<size_t> Read(std::span<char> buf) override {
      if (at_ >= part_.size()) return Fail(kErrEOF);
      if (at_ >= part_.size() / 2) {
        std::unique_lock lk(src_.mu);
        if (!src_.cv.wait_for(lk, 120s, [&] { return src_.open; })) return Fail("never let go");
      }
      const size_t stop = at_ < part_.size() / 2 ? part_.size() / 2 : part_.size();
      const size_t n = std::min(buf.size(), stop - at_);
      std::copy_n(part_.data() + at_, n, buf.data());
      at_ += n;
      return n;
    }
    Result<void> Close() override { return Ok(); }

   private:
    GatedSource& src_;
    std::string part_;
    size_t at_ = 0;
  };

  BlobEntry::Fetch Fetch() {
    return [this](const Ctx&, int64_t skip, int64_t length) -> Result<ReadCloserPtr> {
      calls++;
      return ReadCloserPtr(std::make_unique<Body>(*this, data.substr(static_cast<size_t>(skip), static_cast<size_t>(length))));
    };
  }
};

// A range's segments come in one registry request and each is read as far
// as it has reached the disk. A reader that goes away stops the request at
// the next segment end, as nobody wants the rest; the segments already
// whole stay, and the next range fetches only the others.
TEST(BlobCache, RangesStreamWhileTheirSegmentArrivesAndStopWhenNobodyWantsTheRest) {
  TempDir dir;
  auto cache = BlobCache::Open({.dir = dir.str(), .max_bytes = 1 << 20, .segment_bytes = 1000});
  ASSERT_TRUE(cache);
  GatedSource src;
  src.data = Pattern(4000, 'g');
  auto e = (*cache)->Entry(Sha256Digest(src.data), 4000, src.Fetch());
  ASSERT_TRUE(e);
  // However the test ends, no fetch outlives the source it reads.
  struct Drain {
    GatedSource& src;
    BlobCache& cache;
    ~Drain() {
      src.Open();
      cache.WaitIdle();
    }
  } drain{src, **cache};
  {
    auto r = (*cache)->OpenRange(Background(), *e, 0, 4000);
    ASSERT_TRUE(r);
    std::string buf(8192, '\0');
    auto n = (**r).Read(buf);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(buf.substr(0, *n), src.data.substr(0, *n));
    EXPECT_LE(*n, 1000u) << "the first bytes while the rest is still on its way";
    EXPECT_EQ(src.calls.load(), 1) << "the range's segments in one request";
  }
  src.Open();
  (*cache)->WaitIdle();
  const int64_t first = (*cache)->Stats().fetched_bytes;
  EXPECT_LE(first, 3000) << "the gated half and at most the segment under way when the reader left";
  EXPECT_EQ(first % 1000, 0) << "stopped at a segment end";
  EXPECT_FALSE((*e)->cached());
  EXPECT_EQ(ReadRange(**cache, *e, 0, 4000), src.data);
  (*cache)->WaitIdle();
  EXPECT_EQ((*cache)->Stats().fetched_bytes, 4000) << "each byte once";
  EXPECT_EQ(src.calls.load(), 2);
  EXPECT_TRUE((*e)->cached());
}

// The registry is asked for the segments a range covers and the read-ahead
// its reader wants past it, within the blob; nothing else.
TEST(BlobCache, ARangeFetchesItsSegmentsAndItsWindowOnly) {
  struct Case {
    int64_t skip, length, ahead;
    int64_t fetched;  // bytes asked of the registry
  };
  // 1000-byte segments of a 9500-byte blob.
  const Case cases[] = {
      {0, 1000, 0, 1000},        // one whole segment
      {0, 1, 0, 1000},           // a byte costs its segment
      {1500, 1000, 0, 2000},     // across a segment end
      {0, 1000, 2000, 3000},     // a window of two segments
      {2000, 1000, 1, 2000},     // a window of one byte takes its segment
      {8500, 1000, 5000, 1500},  // no window past the blob's end
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto cache = BlobCache::Open({.dir = dir.str(), .max_bytes = 1 << 20, .segment_bytes = 1000});
    ASSERT_TRUE(cache);
    Source src{.data = Pattern(9500, 'w')};
    auto e = (*cache)->Entry(Sha256Digest(src.data), 9500, src.Fetch());
    ASSERT_TRUE(e);
    auto r = (*cache)->OpenRange(Background(), *e, c.skip, c.length, c.ahead);
    ASSERT_TRUE(r);
    auto got = ReadAll(**r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, src.data.substr(static_cast<size_t>(c.skip), static_cast<size_t>(c.length)));
    (*cache)->WaitIdle();
    EXPECT_EQ(src.bytes.load(), c.fetched) << c.skip << "+" << c.length << " ahead " << c.ahead;
  }
}

// Segments between two ranges are not fetched until a range covers them;
// then only they are, in one request, and the blob is whole and cached. A
// long range goes in two requests side by side.
TEST(BlobCache, SegmentsNoRangeCoversAreNotFetched) {
  TempDir dir;
  auto cache = BlobCache::Open({.dir = dir.str(), .max_bytes = 16 << 20, .segment_bytes = 1000});
  ASSERT_TRUE(cache);
  Source src{.data = Pattern(6000, 'n')};
  auto e = (*cache)->Entry(Sha256Digest(src.data), 6000, src.Fetch());
  ASSERT_TRUE(e);
  EXPECT_EQ(ReadRange(**cache, *e, 100, 800), src.data.substr(100, 800));
  EXPECT_EQ(ReadRange(**cache, *e, 5000, 1000), src.data.substr(5000));
  (*cache)->WaitIdle();
  EXPECT_EQ(src.bytes.load(), 2000);
  EXPECT_FALSE((*e)->cached());
  EXPECT_EQ(ReadRange(**cache, *e, 0, 6000), src.data);
  (*cache)->WaitIdle();
  EXPECT_EQ(src.bytes.load(), 6000) << "each segment once";
  EXPECT_EQ(src.calls.load(), 3);
  EXPECT_TRUE((*e)->cached());

  const int64_t size = 2 * kCacheRunMinBytes;
  Source big{.data = Pattern(static_cast<size_t>(size), 'B')};
  auto be = (*cache)->Entry(Sha256Digest(big.data), size, big.Fetch());
  ASSERT_TRUE(be);
  EXPECT_TRUE(ReadRange(**cache, *be, 0, size) == big.data);
  (*cache)->WaitIdle();
  EXPECT_EQ(big.calls.load(), kCacheFetchesPerRange);
  EXPECT_EQ(big.bytes.load(), size);
  EXPECT_TRUE((*be)->cached());
}

// A blob found on disk at start is not trusted by its name: until it has
// been hashed again it is fetched afresh, and a damaged one is removed with
// one line and fetched again.
TEST(BlobCache, BlobsFoundAtStartAreCheckedBeforeTheyAreServed) {
  TempDir dir;
  Source good{.data = Pattern(3000, 'h')}, other{.data = Pattern(1500, 'o')};
  const std::string digest = Sha256Digest(good.data), other_digest = Sha256Digest(other.data);
  const fs::path file = dir.path() / "blobs/sha256" / digest.substr(7);
  auto fill = [&] {
    auto cache = BlobCache::Open({.dir = dir.str(), .max_bytes = 1 << 20, .segment_bytes = 1000});
    ASSERT_TRUE(cache);
    for (Source* s : {&good, &other}) {
      auto e = (*cache)->Entry(Sha256Digest(s->data), static_cast<int64_t>(s->data.size()), s->Fetch());
      ASSERT_TRUE(e);
      EXPECT_EQ(ReadRange(**cache, *e, 0, static_cast<int64_t>(s->data.size())), s->data);
    }
    (*cache)->WaitIdle();
  };
  auto flip = [&] {
    std::string bytes = calvane::testing::ReadFile(file);
    ASSERT_EQ(bytes.size(), 3000u);
    bytes[1234] ^= 0x20;
    calvane::testing::WriteFile(file, bytes);
  };
  fill();
  flip();
  {
    // Asked for at once: whether the check comes first or not, the damaged
    // bytes are never what a reader gets.
    calvane::testing::LockedWriter log;
    auto cache = BlobCache::Open({.dir = dir.str(), .max_bytes = 1 << 20, .segment_bytes = 1000, .log = &log});
    ASSERT_TRUE(cache);
    auto e = (*cache)->Entry(digest, 3000, good.Fetch());
    ASSERT_TRUE(e);
    EXPECT_EQ(ReadRange(**cache, *e, 0, 3000), good.data);
    (*cache)->WaitIdle();
    EXPECT_TRUE(calvane::testing::Eventually([&] { return log.Count("checked 2 blobs found at start") == 1; }, 60s))
        << log.str();
    EXPECT_EQ(calvane::testing::ReadFile(file), good.data);
  }
  flip();
  const int64_t fetched = good.bytes.load();
  calvane::testing::LockedWriter log;
  auto cache = BlobCache::Open({.dir = dir.str(), .max_bytes = 1 << 20, .segment_bytes = 1000, .log = &log});
  ASSERT_TRUE(cache);
  ASSERT_TRUE(calvane::testing::Eventually([&] { return log.Count("found at start") == 1; }, 60s)) << log.str();
  std::string damaged = good.data;
  damaged[1234] ^= 0x20;
  EXPECT_EQ(log.str(), "blob cache: " + digest + " on disk has digest " + Sha256Digest(damaged) +
                           "; removed, it is fetched again\n"
                           "blob cache: checked 2 blobs found at start, 1 damaged and removed\n");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ((*cache)->Stats().mismatches, 1);
  EXPECT_EQ((*cache)->Stats().cached_bytes, 1500);
  auto e = (*cache)->Entry(digest, 3000, good.Fetch());
  ASSERT_TRUE(e);
  EXPECT_EQ(ReadRange(**cache, *e, 0, 3000), good.data);
  (*cache)->WaitIdle();
  EXPECT_EQ(good.bytes.load(), fetched + 3000) << "fetched again";
  EXPECT_TRUE((*e)->cached());
  // The sound one passed its check and is served from disk.
  auto o = (*cache)->Entry(other_digest, 1500, other.Fetch());
  ASSERT_TRUE(o);
  const int64_t other_fetched = other.bytes.load();
  EXPECT_EQ(ReadRange(**cache, *o, 0, 1500), other.data);
  EXPECT_EQ(other.bytes.load(), other_fetched);
  EXPECT_EQ((*cache)->Stats().hits, 1);
}

// Blobs in use may hold the cache over its cap; once their last holders let
// go, the cache is back under it without waiting for another blob.
TEST(BlobCache, BackUnderTheCapWhenTheLastReaderLetsGo) {
  TempDir dir;
  auto cache = BlobCache::Open({.dir = dir.str(), .max_bytes = 2500, .segment_bytes = 4096});
  ASSERT_TRUE(cache);
  std::vector<std::unique_ptr<Source>> srcs;
  std::vector<std::shared_ptr<BlobEntry>> held;
  for (char seed : {'x', 'y', 'z'}) {
    srcs.push_back(std::make_unique<Source>());
    srcs.back()->data = Pattern(1000, seed);
    auto e = (*cache)->Entry(Sha256Digest(srcs.back()->data), 1000, srcs.back()->Fetch());
    ASSERT_TRUE(e);
    EXPECT_EQ(ReadRange(**cache, *e, 0, 1000), srcs.back()->data);
    held.push_back(*e);
  }
  (*cache)->WaitIdle();
  EXPECT_EQ((*cache)->Stats().cached_bytes, 3000) << "nothing in use is evicted";
  held.clear();
  auto on_disk = [&] {
    int64_t n = 0;
    for (const auto& f : fs::directory_iterator(dir.path() / "blobs/sha256")) n += static_cast<int64_t>(f.file_size());
    return n;
  };
  EXPECT_TRUE(calvane::testing::Eventually([&] { return (*cache)->Stats().cached_bytes <= 2500; }, 60s));
  EXPECT_EQ(on_disk(), 2000);
}

// A disk that cannot take a blob: the blob's readers get it from the
// registry, its file goes, unused blobs make room, the cache says it is
// degraded until a later blob is stored.
TEST(BlobCache, AFullDiskServesFromTheRegistryAndLeavesNoFile) {
  calvane::testing::SmallFs disk(128 << 10);
  if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
  calvane::testing::LockedWriter log;
  auto cache = BlobCache::Open({.dir = disk.path().string(), .max_bytes = 1 << 30, .segment_bytes = 16 << 10, .log = &log});
  ASSERT_TRUE(cache);
  Source old{.data = Pattern(60000, 'u')}, big{.data = Pattern(300000, 'b')}, small{.data = Pattern(5000, 's')};
  {
    auto e = (*cache)->Entry(Sha256Digest(old.data), 60000, old.Fetch());
    ASSERT_TRUE(e);
    EXPECT_EQ(ReadRange(**cache, *e, 0, 60000), old.data);
    (*cache)->WaitIdle();
    EXPECT_TRUE((*e)->cached());
  }
  auto e = (*cache)->Entry(Sha256Digest(big.data), 300000, big.Fetch());
  ASSERT_TRUE(e);
  {
    // Readers of the whole blob and of its middle, at once.
    std::vector<std::jthread> readers;
    for (int64_t skip : {0, 0, 100000, 250000}) {
      readers.emplace_back([&, skip] { EXPECT_EQ(ReadRange(**cache, *e, skip, 300000 - skip), big.data.substr(static_cast<size_t>(skip))); });
    }
  }
  (*cache)->WaitIdle();
  EXPECT_TRUE((*e)->direct());
  EXPECT_EQ((*cache)->Degraded(), "disk full");
  EXPECT_EQ(log.Count("blob cache: cannot store " + Sha256Digest(big.data) + " (300000 bytes): "), 1u) << log.str();
  EXPECT_NE(log.str().find("; serving it from the registry without caching\n"), std::string::npos) << log.str();
  EXPECT_TRUE(calvane::testing::Eventually([&] { return fs::is_empty(disk.path() / "tmp"); }, 60s)) << "no .part file";
  EXPECT_TRUE(calvane::testing::Eventually([&] { return (*cache)->Stats().cached_bytes == 0; }, 60s))
      << "the unused blob made room";
  EXPECT_EQ(ReadRange(**cache, *e, 1, 10), big.data.substr(1, 10)) << "later readers too";
  e->reset();

  auto s = (*cache)->Entry(Sha256Digest(small.data), 5000, small.Fetch());
  ASSERT_TRUE(s);
  EXPECT_EQ(ReadRange(**cache, *s, 0, 5000), small.data);
  (*cache)->WaitIdle();
  EXPECT_TRUE((*s)->cached());
  EXPECT_EQ((*cache)->Degraded(), "");
}

sockaddr_storage Address(const std::string& text) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
  } else {
    ADD_FAILURE() << text;
  }
  return ss;
}

TEST(Registries, InnerAddressesAreToldFromPublicOnes) {
  const std::pair<const char*, bool> cases[] = {
      {"8.8.8.8", true},        {"1.1.1.1", true},         {"172.32.0.1", true},    {"100.128.0.1", true},
      {"127.0.0.1", false},     {"127.255.1.2", false},    {"0.0.0.0", false},      {"10.1.2.3", false},
      {"172.16.0.1", false},    {"172.31.255.255", false}, {"192.168.1.1", false},  {"169.254.169.254", false},
      {"100.64.0.1", false},    {"224.0.0.1", false},      {"255.255.255.255", false},
      {"2001:4860::8888", true}, {"::1", false},           {"::", false},           {"fe80::1", false},
      {"fd00::1", false},       {"fc12::1", false},        {"ff02::1", false},      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true}, {"fec0::1", false},
  };
  for (const auto& [text, public_address] : cases) {
    auto a = Address(text);
    EXPECT_EQ(IsPublicAddress(reinterpret_cast<const sockaddr&>(a)), public_address) << text;
  }
}

TEST(Registries, PatternsAllowReferencesAndNameHostsOutright) {
  auto list = RegistryAllowList::Parse("registry.lan, *.corp.example:5000, 127.0.0.1:*, [::1]:5001, *:8443");
  ASSERT_TRUE(list) << list.error().message();
  const std::pair<const char*, bool> allows[] = {
      {"registry.lan", true},        {"REGISTRY.lan", true},       {"registry.lan:5000", false},
      {"a.corp.example:5000", true}, {"a.b.corp.example:5000", true}, {"corp.example:5000", false},
      {"a.corp.example", false},     {"xcorp.example:5000", false}, {"127.0.0.1:1", true},
      {"127.0.0.1", true},           {"[::1]:5001", true},         {"[::1]:5002", false},
      {"anything.example:8443", true}, {"docker.io", false},
  };
  for (const auto& [registry, allowed] : allows) {
    auto ok = list->Allows(registry);
    EXPECT_EQ(ok.has_value(), allowed) << registry;
    if (!ok) {
      EXPECT_TRUE(ok.error().Is(kErrRegistryRefused));
      EXPECT_EQ(ok.error().message(), fmt::format("registry {} is not on this gateway's list", registry));
    }
  }
  // Only hosts named without a wildcard may be dialled at an inner address.
  EXPECT_TRUE(list->NamesOutright("registry.lan", 443));
  EXPECT_TRUE(list->NamesOutright("registry.lan", 80));
  EXPECT_FALSE(list->NamesOutright("registry.lan", 5000));
  EXPECT_FALSE(list->NamesOutright("::1", 443)) << "a pattern with a port names that port only";
  EXPECT_TRUE(list->NamesOutright("127.0.0.1", 9999));
  EXPECT_FALSE(list->NamesOutright("a.corp.example", 5000));
  EXPECT_FALSE(list->NamesOutright("anything.example", 8443));
  auto loopback = Address("127.0.0.1");
  const auto& lo = reinterpret_cast<const sockaddr&>(loopback);
  auto check = list->DialCheck();
  EXPECT_TRUE(check("127.0.0.1", 5000, lo));
  auto refused = check("anything.example", 8443, lo);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrRegistryRefused));
  auto public_address = Address("8.8.8.8");
  EXPECT_TRUE(check("anything.example", 8443, reinterpret_cast<const sockaddr&>(public_address)));

  for (const char* bad : {"", " , ", "a*b.example", "*.", "host:0", "host:x", "host:65536", "[::1", "a:b:c", "x/y"}) {
    EXPECT_FALSE(RegistryAllowList::Parse(bad)) << bad;
  }
}

TEST(Registries, TheDefaultListIsTheMirrorTableOrTheMirrorSetting) {
  auto table = RegistryAllowList::Default("");
  for (const char* r : {"docker.io", "index.docker.io", "registry-1.docker.io", "ghcr.io", "quay.io", "docker.1ms.run"}) {
    EXPECT_TRUE(table.Allows(r)) << r;
  }
  EXPECT_FALSE(table.Allows("registry.lan"));
  EXPECT_FALSE(table.NamesOutright("docker.io", 443)) << "public hosts stay public";
  auto mirrored = RegistryAllowList::Default("https://mirror.lan:5000/, other.lan");
  EXPECT_TRUE(mirrored.Allows("mirror.lan:5000"));
  EXPECT_TRUE(mirrored.Allows("docker.io"));
  EXPECT_FALSE(mirrored.Allows("docker.1ms.run")) << "the table's mirrors give way to the setting";
  EXPECT_TRUE(mirrored.NamesOutright("mirror.lan", 5000));
  EXPECT_TRUE(mirrored.NamesOutright("other.lan", 443));
  auto listed = RegistryAllowList::Parse("registry.lan");
  ASSERT_TRUE(listed);
  listed->AddMirrorHosts("mirror.lan:5000");
  EXPECT_FALSE(listed->Allows("mirror.lan:5000")) << "a mirror is dialled as a mirror, not named by references";
  EXPECT_TRUE(listed->NamesOutright("mirror.lan", 5000));
}

TEST(Logins, FailuresAreLimitedPerUserAndPerAddress) {
  std::string text;
  for (const char* name : {"ann", "bob", "cy", "dee"}) text += std::string(name) + ":" + *HashPassword(std::string(name) + "-pw", 1000) + "\n";
  auto users = UserTable::Parse(text, "users");
  ASSERT_TRUE(users);
  calvane::testing::ManualClock clock;
  LoginGuard guard(std::make_shared<UserTable>(*users), 2, &clock);
  using K = LoginVerdict::Kind;
  EXPECT_EQ(guard.Check("10.0.0.1", "bob", "bob-pw").kind, K::kPassed);  // remembered from now on
  for (int i = 0; i < kLoginFailuresPerUser; i++) EXPECT_EQ(guard.Check("10.0.0.1", "ann", "guess").kind, K::kWrong) << i;
  clock.Advance(std::chrono::seconds(20));
  auto limited = guard.Check("10.0.0.2", "ann", "ann-pw");
  EXPECT_EQ(limited.kind, K::kLimited) << "the right password too, from anywhere, without a hash";
  EXPECT_EQ(limited.retry_after, 40);
  EXPECT_EQ(limited.reason, "too many failed logins");
  EXPECT_EQ(guard.Check("10.0.0.1", "cy", "cy-pw").kind, K::kPassed) << "other users are not limited";
  for (int i = 0; i < kLoginFailuresPerUser; i++) guard.Check("10.0.0.3", "bob", "guess");
  EXPECT_EQ(guard.Check("10.0.0.3", "bob", "bob-pw").kind, K::kPassed) << "a remembered login costs no hash and passes";
  clock.Advance(std::chrono::seconds(40));
  EXPECT_EQ(guard.Check("10.0.0.2", "ann", "ann-pw").kind, K::kPassed) << "the failures left the window";

  // One address trying many names: limited as an address, others are not.
  int wrong = 0;
  for (int i = 0; wrong < kLoginFailuresPerAddress; i++) {
    wrong += guard.Check("10.0.0.9", fmt::format("nobody{}", i), "guess").kind == K::kWrong ? 1 : 0;
  }
  auto address = guard.Check("10.0.0.9", "dee", "dee-pw");
  EXPECT_EQ(address.kind, K::kLimited);
  EXPECT_EQ(address.retry_after, 60);
  EXPECT_EQ(guard.Check("10.0.0.8", "nobody0", "guess").kind, K::kWrong) << "another address still gets a check";
  EXPECT_EQ(guard.Check("10.0.0.8", "dee", "dee-pw").kind, K::kPassed);
}

// The maps of failures are swept once they hold many keys, and the sweep
// drops only failures that have left the window: an address that is limited
// stays limited while thousands of other addresses fail once each.
TEST(Logins, AnAddressStaysLimitedWhileManyOthersFail) {
  constexpr int kUsers = 3 + 4100 / kLoginFailuresPerUser;
  std::string text = "dee:" + *HashPassword("dee-pw", 1000) + "\n";
  for (int i = 0; i < kUsers; i++) text += fmt::format("u{}:{}\n", i, *HashPassword("pw", 1000));
  auto users = UserTable::Parse(text, "users");
  ASSERT_TRUE(users);
  calvane::testing::ManualClock clock;
  LoginGuard guard(std::make_shared<UserTable>(*users), 2, &clock);
  using K = LoginVerdict::Kind;
  for (int i = 0; i < kLoginFailuresPerAddress; i++) {
    ASSERT_EQ(guard.Check("10.0.0.9", fmt::format("u{}", i / kLoginFailuresPerUser), "guess").kind, K::kWrong) << i;
  }
  ASSERT_EQ(guard.Check("10.0.0.9", "dee", "dee-pw").kind, K::kLimited);
  clock.Advance(std::chrono::seconds(1));
  int address = 0;
  for (int u = kLoginFailuresPerAddress / kLoginFailuresPerUser; u < kUsers; u++) {
    for (int i = 0; i < kLoginFailuresPerUser; i++, address++) {
      ASSERT_EQ(guard.Check(fmt::format("10.1.{}.{}", address / 256, address % 256), fmt::format("u{}", u), "guess").kind,
                K::kWrong);
    }
  }
  EXPECT_EQ(guard.Check("10.0.0.9", "dee", "dee-pw").kind, K::kLimited);
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(guard.Check("10.0.0.9", "dee", "dee-pw").kind, K::kPassed) << "its failures left the window";
}

TEST(Routes, MethodAndPathNameOneRequest) {
  struct Case {
    std::string method, path;
    Route route;
    std::string session;
    bool allowed;
  } cases[] = {
      {"POST", "/api/v1/sessions", Route::kOpenSession, "", true},
      {"GET", "/api/v1/sessions", Route::kOpenSession, "", false},
      {"GET", "/api/v1/sessions/abc/plan", Route::kPlan, "abc", true},
      {"POST", "/api/v1/sessions/abc/plan", Route::kPlan, "abc", false},
      {"GET", "/api/v1/sessions/abc/archive", Route::kArchive, "abc", true},
      {"HEAD", "/api/v1/sessions/abc/archive", Route::kArchive, "abc", true},
      {"POST", "/api/v1/sessions/abc/complete", Route::kComplete, "abc", true},
      {"GET", "/api/v1/sessions/abc/complete", Route::kComplete, "abc", false},
      {"POST", "/api/v1/sessions/", Route::kNone, "", false},
      {"POST", "/api/v1/sessionsx", Route::kNone, "", false},
      {"GET", "/api/v1/sessions//plan", Route::kNone, "", false},
      {"GET", "/api/v1/sessions/abc", Route::kNone, "", false},
      {"GET", "/api/v1/sessions/abc/plan/more", Route::kNone, "", false},
      {"GET", "/api/v1/sessions/abc/other", Route::kNone, "", false},
      {"GET", "/other/api/v1/sessions/abc/plan", Route::kNone, "", false},
  };
  for (const auto& c : cases) {
    RouteMatch m = MatchRoute(c.method, c.path);
    EXPECT_EQ(m.route, c.route) << c.method << " " << c.path;
    EXPECT_EQ(m.session, c.session) << c.method << " " << c.path;
    EXPECT_EQ(m.method_allowed, c.allowed) << c.method << " " << c.path;
  }
  EXPECT_EQ(EncodeJSON(SessionResponseJson("abc", "tok")),
            R"({"session_id":"abc","download_url":"/api/v1/sessions/abc/archive",)"
            R"("plan_url":"/api/v1/sessions/abc/plan","download_token":"tok"})");
}

}  // namespace
}  // namespace calvane::gateway
