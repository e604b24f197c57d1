// Blobs on their way from the registry to clients go through files on disk,
// named by their digest. A blob is fetched in segments on demand, each once,
// whoever asks; ranges are read back from the file; the digest is computed
// as the segments complete in order, and a verified blob is renamed into the
// cache, where the least recently used blobs give way to the size cap. So
// eight clients of one image cost the registry one copy of each blob, and a
// slow client never holds a registry connection: it reads from disk.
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

class BlobCache;

// One blob in use: its file, the segments already on disk and the running hash.
class BlobEntry {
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

  // Waits until segment i is on disk, fetching it when nobody else does.
  Result<void> Ensure(const Ctx& ctx, size_t i);
  Result<void> FetchSegment(const Ctx& ctx, size_t i);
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

  BlobCacheOptions opts_;
  Ctx life_;
  mutable std::mutex mu_;
  std::map<std::string, std::weak_ptr<BlobEntry>> live_;
  std::map<std::string, Stored> stored_;
  uint64_t clock_ = 0;
  BlobCacheStats stats_;
};

}  // namespace calvane::gateway
