// Blobs on their way from the registry to clients go through files on disk,
// named by their digest. A blob is fetched in segments on demand, each once,
// whoever asks, on threads of their own: a range starts the fetches of all
// its segments at once and reads each as far as it has reached the file. The
// digest is computed as the segments complete in order, and a verified blob
// is renamed into the cache, where the least recently used blobs give way to
// the size cap. So eight clients of one image cost the registry one copy of
// each blob, and a slow client never holds a registry connection: it reads
// from disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/sha256.h"
#include "platform/files.h"

namespace calvane::gateway {

inline constexpr int64_t kCacheSegmentBytes = 8 << 20;
// Segment fetches running on threads of their own; past this, a range fetches
// the segment it waits for itself.
inline constexpr int kCacheFetchThreads = 64;

class BlobCache;

// One blob in use: its file, the segments already on disk and the running hash.
class BlobEntry : public std::enable_shared_from_this<BlobEntry> {
 public:
  // Fetches length bytes of the blob from skip.
  using Fetch = std::function<Result<ReadCloserPtr>(const Ctx& ctx, int64_t skip, int64_t length)>;
  ~BlobEntry();
  const std::string& digest() const { return digest_; }
  int64_t size() const { return size_; }
  bool cached() const;  // verified and in the cache

 private:
  friend class BlobCache;
  friend class BlobRangeReader;
  enum class Seg : uint8_t { kMissing, kFetching, kDone };

  // What a range saw when it began: a fetch that fails after that ends the
  // range; one that failed before is tried again.
  struct View {
    uint64_t epoch = 0;
    size_t first = 0;
    std::vector<uint32_t> failures;  // of segments first, first + 1, ...
  };
  // Starts fetching the missing segments first..last, as far as threads can
  // be had.
  View Begin(size_t first, size_t last);
  // Waits until the byte at off of segment i is on disk (fetching the
  // segment on this thread when no other can); the bytes from there on that
  // are.
  Result<int64_t> Available(const Ctx& ctx, size_t i, int64_t off, const View& view);
  // With mu_ held by lk: marks segment i fetching and fetches it on a new
  // thread, or else on this one when inline (lk is let go meanwhile).
  // False when neither happened.
  bool StartFetch(size_t i, std::unique_lock<std::mutex>& lk, bool inline_ok);
  void RunFetch(size_t i);
  Result<void> FetchSegment(size_t i);
  int64_t SegmentLength(size_t i) const;
  void HashAhead();
  void Finish();

  std::shared_ptr<BlobCache> cache_;
  std::string digest_;
  int64_t size_ = 0;
  platform::File file_;
  std::string tmp_path_;  // empty once renamed into the cache

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Fetch fetch_;
  std::vector<Seg> segs_;
  std::vector<int64_t> have_;       // bytes on disk of a segment being fetched
  std::vector<uint32_t> failures_;  // failed fetches of each segment
  // Bumped when wrong bytes send the whole blob back to the registry; a
  // range begun before reads the file as it is (the client checks it).
  uint64_t epoch_ = 0;
  Error last_error_;
  bool verified_ = false;

  std::mutex hash_mu_;  // one hashing thread at a time; never held with mu_ waiting
  Sha256 hash_;
  size_t hashed_ = 0;  // segments hashed
};

struct BlobCacheOptions {
  std::string dir;
  int64_t max_bytes = int64_t{10} << 30;
  int64_t segment_bytes = kCacheSegmentBytes;
  // Limit of one segment fetch; a client that leaves does not stop it, so
  // the next one finds the bytes.
  Duration segment_timeout = std::chrono::seconds(300);
};

struct BlobCacheStats {
  int64_t fetched_bytes = 0;  // from the registry
  int64_t cached_bytes = 0;   // verified blobs on disk
  int hits = 0;               // blobs found complete in the cache
  int verified = 0;
  int mismatches = 0;
};

class BlobCache : public std::enable_shared_from_this<BlobCache> {
 public:
  // Creates DIR/blobs and DIR/tmp; leftovers of an earlier run in tmp go.
  static Result<std::shared_ptr<BlobCache>> Open(BlobCacheOptions opts, Ctx life = Background());
  ~BlobCache();

  // The entry of a blob, shared by every session that reads it. fetch is
  // kept for segments still missing (the newest caller's wins).
  Result<std::shared_ptr<BlobEntry>> Entry(const std::string& digest, int64_t size, BlobEntry::Fetch fetch);
  // length bytes of the blob from skip.
  Result<ReadCloserPtr> OpenRange(const Ctx& ctx, const std::shared_ptr<BlobEntry>& entry, int64_t skip,
                                  int64_t length);

  BlobCacheStats Stats() const;
  const BlobCacheOptions& options() const { return opts_; }
  // Waits until no segment fetch runs on a thread of its own (and so none
  // is still hashing or storing its blob).
  void WaitIdle();

 private:
  friend class BlobEntry;
  friend class BlobRangeReader;
  struct Stored {
    int64_t size = 0;
    uint64_t used = 0;  // use counter, larger is newer
  };
  BlobCache(BlobCacheOptions opts, Ctx life) : opts_(std::move(opts)), life_(std::move(life)) {}
  std::string FinalPath(const std::string& digest) const;
  void Store(const std::string& digest, int64_t size);
  void Evict();
  void Count(int64_t fetched, int mismatches);
  bool TakeFetchThread();
  void ReleaseFetchThread();

  BlobCacheOptions opts_;
  Ctx life_;
  mutable std::mutex mu_;
  std::map<std::string, std::weak_ptr<BlobEntry>> live_;
  std::map<std::string, Stored> stored_;
  uint64_t clock_ = 0;
  BlobCacheStats stats_;
  // Its own lock: taken under an entry's, where mu_ may not be.
  std::mutex threads_mu_;
  int fetch_threads_ = 0;  // guarded by threads_mu_
  std::condition_variable idle_cv_;
};

}  // namespace calvane::gateway
