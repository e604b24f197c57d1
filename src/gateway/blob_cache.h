// Blobs on their way from the registry to clients go through files on disk,
// named by their digest. A blob is fetched in segments on demand, each once,
// whoever asks, on threads of their own: a range claims the missing segments
// it covers (and a short window past them when its reader asks for one),
// fetches them in at most two runs side by side, one registry request each,
// and reads each segment as far as it has reached the file. Segments are
// small, so a range costs the registry little more than its own bytes. The
// digest is computed as the segments complete in order, and a verified blob
// is renamed into the cache, where the least recently used blobs give way to
// the size cap. So eight clients of one image cost the registry one copy of
// each blob, and a slow client never holds a registry connection: it reads
// from disk.
//
// Nothing on disk is trusted by its name: blobs found at start are hashed
// again in the background and fetched afresh until they pass. A blob whose
// fetch meets a full disk gives up its file and is read from the registry
// straight to its clients, and the cache reports itself degraded until a
// blob is stored again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/sha256.h"
#include "platform/files.h"

namespace calvane::gateway {

inline constexpr int64_t kCacheSegmentBytes = 256 << 10;
// Fetches running on threads of their own; past this, a range fetches what
// it waits for itself.
inline constexpr int kCacheFetchThreads = 64;
// The runs one range's missing segments are fetched in, side by side, and
// the least a run holds before the range is split.
inline constexpr int kCacheFetchesPerRange = 2;
inline constexpr int64_t kCacheRunMinBytes = 2 << 20;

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
  // Read from the registry straight to its readers, with no file.
  bool direct() const;

 private:
  friend class BlobCache;
  friend class BlobRangeReader;
  enum class Seg : uint8_t { kMissing, kFetching, kDone };

  // What a range saw when it began: a fetch that fails after that ends the
  // range; one that failed before is tried again.
  struct View {
    uint64_t epoch = 0;
    size_t first = 0;
    size_t last = 0;                 // the range's last segment
    uint64_t want = 0;               // its entry in wants_
    std::vector<uint32_t> failures;  // of segments first, first + 1, ...
  };
  // Segments first..last that a reader waits for or will ask for next.
  struct Want {
    size_t first = 0, last = 0;
    bool window = false;  // the read-ahead of a range read to its end
  };
  // Starts fetching the missing segments first..last, and those up to ahead
  // (the read-ahead, ahead >= last), as far as threads can be had.
  View Begin(size_t first, size_t last, size_t ahead);
  // The reader of view has gone; whole: it read its range to the end, so
  // its read-ahead is still wanted by the request that comes next.
  void End(const View& view, size_t ahead, bool whole);
  // With mu_ held: whether a reader wants any of segments first..last.
  bool WantedLocked(size_t first, size_t last) const;
  // Waits until the byte at off of segment i is on disk (fetching the
  // missing segments from i to the range's end on this thread when no other
  // can); the bytes from there on that are.
  Result<int64_t> Available(const Ctx& ctx, size_t i, int64_t off, const View& view);
  // With mu_ held by lk: marks the count segments from first fetching (all
  // missing) and fetches them on a new thread, or else on this one when
  // inline (lk is let go meanwhile). False when neither happened.
  bool StartFetch(size_t first, size_t count, std::unique_lock<std::mutex>& lk, bool inline_ok);
  // The missing segments from i on, up to last, that one run may take.
  size_t MissingRun(size_t i, size_t last) const;
  void RunFetch(size_t first, size_t count);
  // Fetches the segments in one request; those not written by its end are
  // returned to missing by RunFetch.
  Result<void> FetchRun(size_t first, size_t count, size_t* done_segs);
  int64_t SegmentLength(size_t i) const;
  void HashAhead();
  void Finish();
  // The disk could not take the blob: readers go to the registry, fetches
  // stop, and the file is given up once the last of them has.
  void GoDirect(const Error& why);
  void ReleaseFile();
  Fetch CurrentFetch() const;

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
  bool direct_ = false;
  int fetching_ = 0;  // runs being fetched
  // What readers want; a run stops at the first segment past which nobody
  // wants any of it.
  std::map<uint64_t, Want> wants_;
  uint64_t next_want_ = 0;
  uint64_t born_ = 0;  // the cache's use counter when the entry was made

  std::mutex hash_mu_;  // one hashing thread at a time; never held with mu_ waiting
  Sha256 hash_;
  size_t hashed_ = 0;  // segments hashed
};

struct BlobCacheOptions {
  std::string dir;
  int64_t max_bytes = int64_t{10} << 30;
  int64_t segment_bytes = kCacheSegmentBytes;
  // Limit of one run's fetch; it ends sooner once no reader wants the rest.
  Duration segment_timeout = std::chrono::seconds(300);
  // Where blobs found damaged, a full disk and the check of the blobs found
  // at start are told, a line each; none when null.
  Writer* log = nullptr;
};

struct BlobCacheStats {
  int64_t fetched_bytes = 0;  // from the registry
  int64_t cached_bytes = 0;   // verified blobs on disk
  int hits = 0;               // blobs found complete in the cache
  int verified = 0;
  int mismatches = 0;  // fetched blobs and blobs found on disk alike
};

class BlobCache : public std::enable_shared_from_this<BlobCache> {
 public:
  // Creates DIR/blobs and DIR/tmp; leftovers of an earlier run in tmp go.
  static Result<std::shared_ptr<BlobCache>> Open(BlobCacheOptions opts, Ctx life = Background());
  ~BlobCache();

  // The entry of a blob, shared by every session that reads it. fetch is
  // kept for segments still missing (the newest caller's wins).
  Result<std::shared_ptr<BlobEntry>> Entry(const std::string& digest, int64_t size, BlobEntry::Fetch fetch);
  // length bytes of the blob from skip; ahead more bytes past them (within
  // the blob) are fetched along when missing, for a reader that will ask
  // for them next.
  Result<ReadCloserPtr> OpenRange(const Ctx& ctx, const std::shared_ptr<BlobEntry>& entry, int64_t skip,
                                  int64_t length, int64_t ahead = 0);

  BlobCacheStats Stats() const;
  // Why the cache does not store blobs now ("disk full ..."); empty when it does.
  std::string Degraded() const;
  const BlobCacheOptions& options() const { return opts_; }
  // Waits until no segment fetch runs on a thread of its own (and so none
  // is still hashing or storing its blob).
  void WaitIdle();

 private:
  friend class BlobEntry;
  friend class BlobRangeReader;
  struct Stored {
    int64_t size = 0;
    uint64_t used = 0;      // use counter, larger is newer
    uint64_t serial = 0;    // tells a file found at start from its replacement
    bool verified = true;   // false: found at start, not hashed yet
  };
  BlobCache(BlobCacheOptions opts, Ctx life) : opts_(std::move(opts)), life_(std::move(life)) {}
  std::string FinalPath(const std::string& digest) const;
  // born: the entry's birth on the use counter; a blob begun after the
  // cache became degraded ends that state by being stored.
  void Store(const std::string& digest, int64_t size, uint64_t born);
  void Evict();
  // With mu_ held: removes the least recently used blob nobody reads; false
  // when there is none.
  bool EvictOldestLocked();
  // Evicts unused blobs until the disk has need bytes free, or none is left.
  void MakeRoom(int64_t need);
  void Count(int64_t fetched, int mismatches);
  bool TakeFetchThread();
  void ReleaseFetchThread();
  void Log(const std::string& line) const;
  // A blob's fetch could not be stored: one line, the degraded state and,
  // for a full disk, room made on the maintenance thread.
  void CannotStore(const std::string& digest, int64_t size, const Error& why);
  // Asks the maintenance thread to evict down to the cap (and to make need
  // bytes of room). Takes only its own lock, so it may be called anywhere.
  void WantEvict(int64_t need = 0);
  void MaintainLoop();
  // Hashes the next blob found at start; false when none is left.
  bool VerifyNextFound();

  BlobCacheOptions opts_;
  Ctx life_;
  mutable std::mutex mu_;
  std::map<std::string, std::weak_ptr<BlobEntry>> live_;
  std::map<std::string, Stored> stored_;
  uint64_t clock_ = 0;
  BlobCacheStats stats_;
  std::deque<std::string> found_;  // blobs found at start, still to be hashed
  int found_total_ = 0;
  int found_damaged_ = 0;
  std::string degraded_;
  uint64_t degraded_since_ = 0;  // the use counter when it became degraded
  // The maintenance thread: hashes the blobs found at start and evicts when
  // asked. Its lock is taken last, never held while taking another.
  std::mutex maint_mu_;
  std::condition_variable maint_cv_;
  bool evict_wanted_ = false;  // guarded by maint_mu_
  int64_t room_wanted_ = 0;    // guarded by maint_mu_
  std::atomic<bool> stop_{false};
  std::thread maint_;
  // Its own lock: taken under an entry's, where mu_ may not be.
  std::mutex threads_mu_;
  int fetch_threads_ = 0;  // guarded by threads_mu_
  std::condition_variable idle_cv_;
};

}  // namespace calvane::gateway
