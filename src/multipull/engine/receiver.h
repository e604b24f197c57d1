// The receiver: the only writer of the part file. Each upload is checked with
// the scheduler, copied at its chunk's offset and reported as complete. When
// a tail backup makes two uploads of one chunk run together, the first to
// arrive writes straight into the file and the later one is held in memory;
// whichever finishes first completes the chunk and cancels the other.
//
// Uploads are pulled: a worker passes its upstream's response body and the
// assist upload route passes the HTTP request body, both as a Reader, so the
// bytes go from the socket to the file through one 128 KiB buffer on the
// caller's own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "multipull/engine/receiver_check.h"
#include "multipull/engine/receiver_hash.h"
#include "multipull/engine/scheduler.h"
#include "upstream/upstream.h"
#include "platform/files.h"

namespace calvane::multipull {

// Marks a failure of the target side (part file, receiver) as opposed to one
// of the upstream or lane. Carried as the typed payload of an Error whose
// text is Err's text and whose cause is Err; find it with As<TargetError>().
struct TargetError {
  Error err;
};

Error NewTargetError(const Error& err);
inline bool IsTargetError(const Error& err) { return err.As<TargetError>() != nullptr; }

// Marks an upload error wrapped with the task it failed in ("receive task
// "ID": cause"); detail is the cause's own text, for displays that name the
// source rather than an internal task.
struct TaskContext {
  std::string detail;
};

inline constexpr size_t kUploadBufferBytes = 128 * 1024;
// A buffered upload polls this often for the direct writer to leave.
inline constexpr Duration kDirectWriterPollInterval = 5ms;
// Bytes that tail backups may hold in memory at once. A backup past it waits,
// before reading its body, until another ends or its primary finishes first
// (then it loses as usual); a chunk bigger than this waits to go alone. With
// nodes that vanished mid-chunk every backup races a silent primary, and
// without a bound each would hold a whole chunk.
inline constexpr int64_t kBackupMemoryBudget = 16 * 1024 * 1024;
// A second upload that finds the direct writer silent this long (its node
// may be gone) replaces it and writes straight into the file rather than
// holding the chunk in memory.
inline constexpr Duration kSilentWriterTakeover = std::chrono::seconds(5);
// SHA-256 of a layer is sequential. On a link faster than it, streams that
// all take chunks at once land them at once, and the hash of all of them
// is left for after the last byte. So a local lease waits (at most
// kHashWaitMax) while its chunk lies further beyond its layer's hash than
// kHashLeadStreams chunks (what the default streams hold) plus what the
// hash covers, at kHashRateFloor, in the time a stream needs for a chunk
// (kHashLeadBytes at least): the streams spread out and the hash keeps pace.
// On slow links a chunk's time covers any lead.
inline constexpr int64_t kHashLeadStreams = 4;
inline constexpr int64_t kHashLeadBytes = 32 * 1024 * 1024;
inline constexpr double kHashRateFloor = 1024.0 * 1024 * 1024;
inline constexpr Duration kHashWaitMax = 1s;
// Layers hashed at once by VerifyLayers (bounded by the core count).
inline constexpr unsigned kVerifyMaxParallelLayers = 8;
inline constexpr mode_t kPartDirPerm = 0755;
inline constexpr mode_t kPartFilePerm = 0644;

// Copies exactly length bytes from src to dst through buf: "got %d of %d
// bytes" when the source ends early, "body exceeds %d bytes" when it has more.
// dst gets whole buffers (the last one shorter); arrived, when given, hears
// of every read as it comes, for progress.
Result<void> CopyExact(Writer& dst, Reader& src, int64_t length, std::span<char> buf,
                       const std::function<void(size_t)>& arrived = {});

using CompletionCallback = std::function<void(int64_t)>;

// A count of bytes that waiters take and give back; a wait ends early when
// its context does.
class ByteBudget {
 public:
  explicit ByteBudget(int64_t capacity) : capacity_(capacity), free_(capacity) {}
  // Takes min(n, capacity) bytes, waiting for them; false (nothing taken)
  // when ctx ends first.
  bool Acquire(const Ctx& ctx, int64_t n);
  void Release(int64_t n);

 private:
  const int64_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;
};

class Receiver;
using ReceiverPtr = std::shared_ptr<Receiver>;

// Opens (creating when missing, keeping content) and sizes the part file.
Result<ReceiverPtr> NewReceiver(const std::string& path, int64_t size, SchedulerPtr scheduler,
                                CompletionCallback on_complete = {});
// The same over a part file the caller opened (OpenPartFile).
Result<ReceiverPtr> NewReceiverWithFile(platform::File file, int64_t size, SchedulerPtr scheduler,
                                        CompletionCallback on_complete = {});
// The part file, read-write: an existing regular file as it is, else a new
// one created exclusively; a link, FIFO or device there is refused.
Result<platform::File> OpenPartFile(const std::string& path);

class Receiver {
 public:
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Receives one upload of task_id from stream. Returns the bytes credited
  // (0 when the chunk was already done). interrupt, when given, is called once
  // if the upload is cancelled (superseded, or ctx ends) so that a read
  // blocked on the network returns; it may run on another thread while a Read
  // is inside stream, so it must be safe for that (cancel the request's
  // context, or close a body that allows a concurrent close).
  Result<int64_t> Receive(const Ctx& ctx, const std::string& task_id, Reader& stream,
                          std::function<void()> interrupt = {});

  // What the non-layer bytes of every upload are checked against; set before
  // the first upload. Without one only layer digests are checked.
  void SetLayout(ArchiveLayoutPtr layout);
  // How long a direct writer may be silent before a second upload replaces
  // it (kSilentWriterTakeover unless a test sets another). Set before the
  // first upload.
  void SetTakeoverSilence(Duration d) { takeover_silence_ = d; }
  // Of chunks already in the part file (restored from a resume state), those
  // whose bytes outside the layers differ from the layout, ascending; they
  // must be fetched again. Without a layout, none.
  Result<std::vector<int>> UnsoundChunks(const std::vector<int>& chunks);
  // Starts hashing the layers as their chunks land; restored chunks (already
  // in the part file) are hashed at once, in the background.
  void StartVerifying(const std::vector<LayerInfo>& layers, const std::vector<int>& restored);
  // Waits for the hashes of the layers given to StartVerifying (every chunk
  // must be done by now) and for the check of the config and manifest.json
  // entries when the layout needs one. progress as for layerHasher::finish.
  Result<VerifyOutcome> VerifyArchive(const Ctx& ctx, const std::function<void(int64_t, int64_t)>& progress = {});
  // SHA-256 of each layer's bytes in the part file; returns the damaged
  // layers in input order. Several layers are hashed at once. Uses the
  // running hashes when StartVerifying was given these layers.
  Result<std::vector<LayerInfo>> VerifyLayers(const Ctx& ctx, const std::vector<LayerInfo>& layers);
  // Puts the chunks over the damaged regions back to pending (blaming their
  // suppliers as Scheduler::resetLayers does) and restarts the hashes over
  // them. Returns the number of chunks reset.
  int ResetRegions(const std::vector<LayerInfo>& regions, const std::set<std::string>& configured_gateways);

  // Flushes the part file, unless nothing was written since the last flush.
  Result<void> Sync();
  // Bytes went into the part file through another handle: the next Sync
  // flushes.
  void MarkWritten() { writes_.fetch_add(1); }
  // Waits for the uploads inside Receive to leave, then closes the file. A
  // second Close returns no error.
  Result<void> Close();

  // Waits while the next pending chunk is too far ahead of its layer's
  // hash for a stream of speed bytes/s (see kHashLeadBytes), then calls
  // lease. Leases through here go one at a time. Without a running
  // verification or a speed, leases at once.
  Result<Task> LeaseAfterHashes(const Ctx& ctx, double speed, const std::function<Result<Task>()>& lease);
  // Layer bytes hashed so far by the running verification (0 before it).
  int64_t HashedBytes();
  int64_t LiveReceivedBytes() const { return live_bytes_.load(std::memory_order_relaxed); }
  // Bytes written by uploads that are still under way (not completed, not
  // failed): what the progress line may show beside the completed chunks.
  int64_t InFlightBytes() const { return in_flight_bytes_.load(std::memory_order_relaxed); }
  std::map<std::string, int64_t> LiveGatewayBytes();

  const std::string& Path() const { return path_; }

 private:
  friend Result<ReceiverPtr> NewReceiverWithFile(platform::File, int64_t, SchedulerPtr, CompletionCallback);
  Receiver() = default;

  struct ChunkReceiveSlot {
    std::mutex mu;
    bool direct_active = false;
    // When the direct writer last had bytes (steady clock, nanoseconds).
    std::atomic<int64_t> direct_heard_ns{0};
    std::unordered_map<std::string, std::function<void()>> cancels;
  };

  ChunkReceiveSlot* SlotFor(int chunk_index);
  std::atomic<int64_t>* GatewayCounter(const std::string& gateway_id);
  // Completes the chunk with the slot lock held and cancels the uploads it
  // superseded.
  Result<int64_t> CompleteLocked(const std::string& task_id, ChunkReceiveSlot& slot);
  Result<int64_t> ReceiveAccepted(const Ctx& ctx, const Task& task, Reader& stream,
                                  const std::function<void()>& interrupt);

  std::shared_ptr<LayerHasher> CurrentHasher();
  void landed(const Task& task);
  Result<void> SyncWrites();

  SchedulerPtr scheduler_;
  platform::File file_;
  ArchiveLayoutPtr layout_;
  // Guarded by mu; the hashing threads read the part file.
  std::shared_ptr<LayerHasher> hasher_;
  std::vector<LayerInfo> hashed_layers_;
  std::string path_;
  std::mutex lease_mu_;  // LeaseAfterHashes: one check and lease at a time
  std::mutex mu_;
  std::condition_variable cond_;
  ByteBudget backup_memory_{kBackupMemoryBudget};
  Duration takeover_silence_ = kSilentWriterTakeover;
  int active_ = 0;
  bool closed_ = false;
  std::unordered_map<int, std::unique_ptr<ChunkReceiveSlot>> chunk_slots_;
  CompletionCallback on_complete_;
  std::atomic<int64_t> live_bytes_{0};
  std::atomic<int64_t> in_flight_bytes_{0};
  // Writes to the part file so far, and how many of them the last
  // successful flush covered. The file may hold bytes from before this
  // receiver opened it (its sizing, earlier runs), so it starts unflushed.
  std::atomic<uint64_t> writes_{1};
  std::mutex sync_mu_;
  uint64_t synced_writes_ = 0;
  std::unordered_map<std::string, std::unique_ptr<std::atomic<int64_t>>> gw_live_bytes_;
};

}  // namespace calvane::multipull
