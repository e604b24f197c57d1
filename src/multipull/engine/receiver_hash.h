// Layer verification that runs while the download does. SHA-256 of one layer
// is sequential, so for a big layer the hash, not the network, would set the
// pace if it only started after the last byte. Each layer is hashed in order
// over the contiguous prefix of its landed chunks, read back from the part
// file (the page cache, as the bytes were just written), so when the last
// chunk lands only the remainder is left. Several layers are hashed on
// several threads; one layer is only ever on one thread.
//
// A chunk whose bytes change after the hash passed them (a repair, a raced
// upload) restarts the hash of every layer it overlaps. The outcome is the
// same as hashing every layer over the finished part file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sha256.h"
#include "multipull/engine/receiver_check.h"
#include "upstream/upstream.h"
#include "platform/files.h"

namespace calvane::multipull {

// Bytes a hashing thread reads and hashes before it looks for news.
inline constexpr int64_t kHashStepBytes = 4 * 1024 * 1024;

// Fills a whole buffer from an offset of file, which must outlive the
// function; a short read is an error.
std::function<Result<void>(std::span<char>, int64_t)> FileReadAt(platform::File& file);

struct VerifyOutcome {
  std::vector<LayerInfo> damaged;  // in input order
  // Non-empty when bytes outside the layers (tar headers, padding, config,
  // manifest.json, the trailer) differ from the plan; the regions hold them.
  Error metadata;
  std::vector<ArchiveRegion> metadata_regions;
};

class LayerHasher {
 public:
  // file must outlive the hasher. layout may be null; every byte it knows
  // is read back and checked once all chunks have landed.
  LayerHasher(platform::File& file, int64_t total, int64_t chunk_size, std::vector<LayerInfo> layers,
              ArchiveLayoutPtr layout, unsigned threads);
  ~LayerHasher();
  LayerHasher(const LayerHasher&) = delete;
  LayerHasher& operator=(const LayerHasher&) = delete;

  void landed(int chunk);
  void landed(const std::vector<int>& chunks);
  // The chunk's bytes are about to be written (again).
  void rewriting(int chunk);
  // The chunks go back to pending; layers over them start again.
  void Reset(const std::vector<int>& chunks);

  // Treats every chunk as landed and waits until every layer is hashed.
  // progress, when given, is called about once a second with the hashed and
  // the total layer bytes. Ends early with ctx's error.
  Result<VerifyOutcome> Finish(const Ctx& ctx, const std::function<void(int64_t, int64_t)>& progress = {});

  int64_t HashedBytes();
  int64_t LayerBytes() const { return layer_bytes_; }

  // How far offset lies beyond the hash of the unfinished layer holding it;
  // 0 outside one, and while that hash, once started, waits for a chunk.
  int64_t LeadAt(int64_t offset);
  // Waits until a hash moves on, ctx ends or deadline passes; false for the
  // latter two.
  bool AwaitProgress(const Ctx& ctx, Clock::time_point deadline);

 private:
  struct LayerState {
    LayerInfo info;
    std::unique_ptr<Sha256> sha;
    int64_t pos = 0;
    uint64_t gen = 0;
    bool busy = false;
    int64_t busy_until = 0;  // archive offset the busy thread reads up to
    bool finished = false;
    bool damaged = false;
    Error err;
  };
  struct MetadataState {
    uint64_t gen = 0;
    bool busy = false;
    bool finished = false;
    Error err;  // a mismatch or a read failure
    std::vector<ArchiveRegion> regions;  // what a mismatch covers
  };

  // The end of the landed bytes that follow offset, capped at end.
  int64_t LandedUntil(int64_t offset, int64_t end) const;
  bool MetadataReady() const;
  void RestartLocked(LayerState& l);
  void RestartOverlapping(int64_t begin, int64_t end);
  bool AllFinishedLocked() const;
  void Work();
  void HashStep(std::unique_lock<std::mutex>& lock, LayerState& l, std::vector<char>& buf);
  void MetadataStep(std::unique_lock<std::mutex>& lock);

  platform::File& file_;
  const int64_t total_;
  const int64_t chunk_size_;
  ArchiveLayoutPtr layout_;
  int64_t layer_bytes_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> done_;
  uint64_t progress_ = 0;  // bumped as a hash moves on or restarts
  // AwaitProgress waiters; one is woken per step, as one lease is what a
  // step makes room for.
  std::condition_variable progress_cv_;
  std::vector<LayerState> layers_;
  MetadataState metadata_;
  bool stopping_ = false;
  bool finishing_ = false;  // every chunk counts as landed
  std::vector<std::jthread> threads_;
};

}  // namespace calvane::multipull
