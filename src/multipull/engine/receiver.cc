#include "multipull/engine/receiver.h"


#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/fs_path.h"
#include "base/sha256.h"
#include "base/text.h"
#include "platform/errors.h"

namespace calvane::multipull {

namespace {

// Each read first reports the context's end. A read that brings bytes just as
// the context ends returns them and reports the end on the next call.
class CtxReader : public Reader {
 public:
  CtxReader(Ctx ctx, Reader& src) : ctx_(std::move(ctx)), src_(src) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pending_) return Fail(pending_);
    if (ctx_->Done()) return Fail(ctx_->Err());
    auto n = src_.Read(buf);
    if (n && ctx_->Done()) pending_ = ctx_->Err();
    return n;
  }

 private:
  Ctx ctx_;
  Reader& src_;
  // Sticky once set. CopyExact reads once more after the last expected byte, so a cancel that
  // coincides with that byte still fails the upload.
  Error pending_;
};

// Either counter may be null and is then skipped. Relaxed order is enough because each count
// stands alone and publishes no other data.
void AddCount(std::atomic<int64_t>* live, std::atomic<int64_t>* gateway, size_t n) {
  if (n == 0) return;
  if (live) live->fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  if (gateway) gateway->fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
}

// Writes sequentially into the part file from a chunk's offset; a write error
// is the target's own failure. Bytes the layout knows are compared first, so
// a lying source is stopped at its first wrong block.
// The bytes it wrote also count in flight until the writer goes, whatever
// became of the upload.
class TargetWriter : public Writer {
 public:
  TargetWriter(platform::File& f, int64_t offset, const ArchiveLayout* layout, std::atomic<int64_t>* in_flight,
               std::atomic<uint64_t>* writes)
      : f_(f), offset_(offset), layout_(layout), in_flight_(in_flight), writes_(writes) {}
  ~TargetWriter() override { in_flight_->fetch_sub(written_, std::memory_order_relaxed); }
  TargetWriter(const TargetWriter&) = delete;
  TargetWriter& operator=(const TargetWriter&) = delete;
  Result<size_t> Write(std::span<const char> buf) override {
    if (layout_ != nullptr) {
      if (Error bad = layout_->CheckBytes(offset_, std::string_view(buf.data(), buf.size()))) return Fail(bad);
    }
    auto r = f_.WriteAt(buf, offset_);
    writes_->fetch_add(1);  // a failed write may still have changed bytes
    if (!r) return Fail(NewTargetError(r.error()));
    offset_ += static_cast<int64_t>(buf.size());
    written_ += static_cast<int64_t>(buf.size());
    in_flight_->fetch_add(static_cast<int64_t>(buf.size()), std::memory_order_relaxed);
    return buf.size();
  }

 private:
  platform::File& f_;
  int64_t offset_;
  const ArchiveLayout* layout_;
  std::atomic<int64_t>* in_flight_;
  std::atomic<uint64_t>* writes_;
  int64_t written_ = 0;
};

// A byte range of the part file as a stream.
class FileSectionReader : public Reader {
 public:
  FileSectionReader(platform::File& f, int64_t offset, int64_t size) : f_(f), offset_(offset), left_(size) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (left_ <= 0 || buf.empty()) return left_ <= 0 ? Result<size_t>(Fail(kErrEOF)) : Result<size_t>(0);
    const size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    auto n = f_.ReadAt(buf.first(want), offset_);
    if (!n) return n;
    if (*n == 0) return Fail(kErrEOF);
    offset_ += static_cast<int64_t>(*n);
    left_ -= static_cast<int64_t>(*n);
    return n;
  }

 private:
  platform::File& f_;
  int64_t offset_;
  int64_t left_;
};

// Runs fn when the scope ends.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  // Runs from a destructor, so fn must not throw. Guards in one scope run in reverse order of
  // declaration, which the receive methods depend on.
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
};

// Keeps kErrStaleTaskLease as the cause, so a caller can tell a lost race from a real failure
// without parsing the text.
Error SupersededError(std::string_view by) {
  return Error::WrapMessage(fmt::format("{}: superseded by {}", kErrStaleTaskLease.message(), by), kErrStaleTaskLease);
}

// "context %q: cause" in the house form.
Error WrapTask(std::string_view what, const std::string& task_id, const Error& cause) {
  return Error::WithPayload(fmt::format("{} {}: {}", what, Quote(task_id), cause.message()),
                            TaskContext{cause.message()}, cause);
}

}  // namespace

Error NewTargetError(const Error& err) { return Error::WithPayload(err.message(), TargetError{err}, err); }

Result<void> CopyExact(Writer& dst, Reader& src, int64_t length, std::span<char> buf,
                       const std::function<void(size_t)>& arrived) {
  // The buffer is filled before each write: a socket yields a few packets a
  // read, and many uploads writing small pieces into one file contend for
  // its inode lock in the kernel.
  int64_t received = 0;
  bool ended = false;
  while (received < length && !ended) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length - received, static_cast<int64_t>(buf.size())));
    size_t filled = 0;
    while (filled < want) {
      auto n = src.Read(buf.subspan(filled, want - filled));
      if (!n) {
        if (!n.error().Is(kErrEOF)) return Fail(n.error());
        ended = true;
        break;
      }
      filled += *n;
      if (arrived && *n > 0) arrived(*n);
    }
    if (filled == 0) break;
    if (auto w = dst.Write(buf.first(filled)); !w) return Fail(w.error());
    received += static_cast<int64_t>(filled);
  }
  if (received < length) return Fail(fmt::format("got {} of {} bytes", received, length));
  char extra = 0;
  for (;;) {
    auto n = src.Read(std::span<char>(&extra, 1));
    if (!n) {
      if (n.error().Is(kErrEOF)) return Ok();
      return Fail(n.error());
    }
    if (*n > 0) return Fail(fmt::format("body exceeds {} bytes", length));
  }
}

bool ByteBudget::Acquire(const Ctx& ctx, int64_t n) {
  n = std::clamp<int64_t>(n, 0, capacity_);
  // The callback takes mu_ so a cancel cannot slip between the check of ctx
  // and the wait.
  CancelRegistration wake(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return free_ >= n || ctx->Done(); });
  if (ctx->Done()) return false;
  free_ -= n;
  return true;
}

void ByteBudget::Release(int64_t n) {
  n = std::clamp<int64_t>(n, 0, capacity_);
  std::lock_guard lock(mu_);
  free_ += n;
  cv_.notify_all();
}

Result<ReceiverPtr> NewReceiver(const std::string& path, int64_t size, SchedulerPtr scheduler,
                                CompletionCallback on_complete) {
  if (!scheduler) return Fail("receiver scheduler is nil");
  const std::string dir = Utf8Path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto r = platform::MkdirAll(dir, kPartDirPerm); !r) {
      return Fail(Error::Wrap("create output directory", r.error()));
    }
  }
  auto f = OpenPartFile(path);
  if (!f) return Fail(f.error());
  return NewReceiverWithFile(std::move(*f), size, std::move(scheduler), std::move(on_complete));
}

Result<platform::File> OpenPartFile(const std::string& path) {
  // An existing part file is kept; a new one is created exclusively, so a
  // link put in its place between the two opens is not followed either.
  auto f = platform::File::OpenRegular(path, platform::kOpenReadWrite, kPartFilePerm);
  if (!f && f.error().Is(platform::kErrNotExist)) {
    f = platform::File::OpenRegular(path, platform::kOpenReadWrite | platform::kOpenCreate | platform::kOpenExclusive, kPartFilePerm);
  }
  if (!f) return Fail(Error::Wrap(fmt::format("open part file {}", Quote(path)), f.error()));
  return f;
}

Result<ReceiverPtr> NewReceiverWithFile(platform::File file, int64_t size, SchedulerPtr scheduler,
                                        CompletionCallback on_complete) {
  if (!scheduler) return Fail("receiver scheduler is nil");
  std::string path = file.path();
  // Sets the length without clearing what is already there, so restored chunks below size survive.
  // The file is owned here and is closed when this fails.
  if (auto r = file.Truncate(size); !r) {
    (void)file.Close();
    return Fail(Error::Wrap(fmt::format("size part file {} to {}", Quote(path), size), r.error()));
  }
  // The constructor is private and open to this friend function only, which rules out make_shared.
  ReceiverPtr rcv(new Receiver());
  rcv->scheduler_ = std::move(scheduler);
  rcv->file_ = std::move(file);
  rcv->path_ = path;
  rcv->on_complete_ = std::move(on_complete);
  return rcv;
}

Receiver::~Receiver() {
  if (file_.is_open()) (void)file_.Close();
}

Receiver::ChunkReceiveSlot* Receiver::SlotFor(int chunk_index) {
  std::lock_guard lock(mu_);
  auto& slot = chunk_slots_[chunk_index];
  // Slots are held by pointer and are not erased, so the returned address stays valid after mu_ is
  // released, even when the map rehashes.
  if (!slot) slot = std::make_unique<ChunkReceiveSlot>();
  return slot.get();
}

// Creates the counter at zero on first use. The pointer stays valid without mu_, so an upload
// looks it up once and then adds to it without locking.
std::atomic<int64_t>* Receiver::GatewayCounter(const std::string& gateway_id) {
  std::lock_guard lock(mu_);
  auto& c = gw_live_bytes_[gateway_id];
  if (!c) c = std::make_unique<std::atomic<int64_t>>(0);
  return c.get();
}

// Each counter is read on its own while uploads go on, so the values need not belong to one
// instant.
std::map<std::string, int64_t> Receiver::LiveGatewayBytes() {
  std::lock_guard lock(mu_);
  std::map<std::string, int64_t> out;
  for (const auto& [id, c] : gw_live_bytes_) out[id] = c->load(std::memory_order_relaxed);
  return out;
}

// The caller must hold slot.mu. Uploads remove their cancel functions under the same lock, so a
// function found here still belongs to a registered upload.
Result<int64_t> Receiver::CompleteLocked(const std::string& task_id, ChunkReceiveSlot& slot) {
  auto c = scheduler_->Complete(task_id);
  if (!c) return Fail(c.error());
  for (const auto& id : c->superseded) {
    // A superseded id without an entry has no upload registered in this slot, so there is nothing
    // to cancel.
    if (auto it = slot.cancels.find(id); it != slot.cancels.end()) it->second();
  }
  return c->bytes;
}

Result<int64_t> Receiver::Receive(const Ctx& ctx, const std::string& task_id, Reader& stream,
                                  std::function<void()> interrupt) {
  {
    std::lock_guard lock(mu_);
    // The closed test and the count share one lock, so Close either sees this upload and waits for
    // it or has already refused it.
    if (closed_) return Fail(NewTargetError(Error::New("receiver is closed")));
    ++active_;
  }
  // Declared first so that it runs last, after EndReceive and all file access. Notifying with mu_
  // held keeps Close from returning while notify_all still uses cond_.
  ScopeExit leave([this] {
    std::lock_guard lock(mu_);
    --active_;
    cond_.notify_all();
  });

  auto begin = scheduler_->BeginReceive(task_id);
  if (!begin) return Fail(begin.error());
  if (begin->already_done) {
    // Someone else completed the chunk: drain the body so the sender sees a
    // normal end, and credit nothing. The caller may still give up meanwhile.
    std::optional<CancelRegistration> interrupt_on_cancel;
    if (interrupt) interrupt_on_cancel.emplace(ctx, interrupt);
    CtxReader cancellable(ctx, stream);
    LimitReader limited(cancellable, begin->task.length);
    DiscardWriter sink;
    (void)Copy(sink, limited, kUploadBufferBytes);
    return 0;
  }
  // Set up only for an accepted task, so the already-done branch above returns without calling
  // EndReceive.
  ScopeExit end_receive([&] { scheduler_->EndReceive(task_id); });
  return ReceiveAccepted(ctx, begin->task, stream, interrupt);
}

Result<int64_t> Receiver::ReceiveAccepted(const Ctx& ctx, const Task& task, Reader& stream,
                                          const std::function<void()>& interrupt) {
  auto [upload_ctx, cancel] = WithCancel(ctx);
  CancelGuard cancel_upload(cancel);
  std::optional<CancelRegistration> interrupt_on_cancel;
  if (interrupt) interrupt_on_cancel.emplace(upload_ctx, interrupt);

  // Set when another upload of this chunk cancels us while our caller is
  // still alive: losing the race, as opposed to the caller giving up.
  auto superseded = std::make_shared<std::atomic<bool>>(false);
  const Ctx parent = ctx;
  auto supersede = [superseded, parent, cancel = cancel] {
    if (!parent->Done()) superseded->store(true);
    cancel();
  };

  ChunkReceiveSlot* slot = SlotFor(task.chunk_index);
  auto now_ns = [] { return std::chrono::duration_cast<Duration>(Now().time_since_epoch()).count(); };
  bool direct = false;
  bool take_over = false;
  {
    std::lock_guard lock(slot->mu);
    direct = !slot->direct_active;
    if (direct) {
      slot->direct_active = true;
      slot->direct_heard_ns.store(now_ns());
    } else if (now_ns() - slot->direct_heard_ns.load() >= takeover_silence_.count()) {
      take_over = true;
      for (const auto& [id, fn] : slot->cancels) fn();
    }
    slot->cancels[task.id] = supersede;
  }
  std::unique_lock<std::mutex> slot_lock(slot->mu, std::defer_lock);
  ScopeExit unregister([&] {
    if (!slot_lock.owns_lock()) slot_lock.lock();
    slot->cancels.erase(task.id);
    if (direct) slot->direct_active = false;
    slot_lock.unlock();
  });
  // The silent writer was cancelled above; once it has left, this upload is
  // the direct writer (its partial bytes are overwritten in full).
  while (take_over && !direct) {
    slot_lock.lock();
    if (!slot->direct_active) {
      slot->direct_active = true;
      slot->direct_heard_ns.store(now_ns());
      direct = true;
    }
    slot_lock.unlock();
    if (!direct && upload_ctx->WaitFor(kDirectWriterPollInterval)) {
      if (superseded->load()) return Fail(SupersededError("faster upload"));
      return Fail(ctx->Done() ? ctx->Err() : upload_ctx->Err());
    }
  }

  CtxReader reader(upload_ctx, stream);
  std::atomic<int64_t>* gw_counter = GatewayCounter(task.gateway_id);
  std::vector<char> buf(kUploadBufferBytes);
  // Counted as they arrive, for the progress line; the direct writer's also
  // show it is not silent.
  auto arrived = [this, gw_counter, slot, heard = direct, &now_ns](size_t n) {
    AddCount(&live_bytes_, gw_counter, n);
    if (heard) slot->direct_heard_ns.store(now_ns(), std::memory_order_relaxed);
  };

  std::shared_ptr<LayerHasher> hashes = CurrentHasher();
  if (direct) {
    if (hashes) hashes->rewriting(task.chunk_index);
    TargetWriter out(file_, task.offset, layout_.get(), &in_flight_bytes_, &writes_);
    if (auto r = CopyExact(out, reader, task.length, buf, arrived); !r) {
      if (superseded->load()) return Fail(SupersededError("faster upload"));
      return Fail(WrapTask("receive task", task.id, r.error()));
    }
    slot_lock.lock();
    if (superseded->load()) {
      slot_lock.unlock();
      return Fail(SupersededError("faster upload"));
    }
    auto credited = CompleteLocked(task.id, *slot);
    if (credited && hashes) hashes->landed(task.chunk_index);
    slot_lock.unlock();
    if (!credited) return credited;
    file_.StartWriteBack(task.offset, task.length);
    if (*credited > 0 && on_complete_) on_complete_(*credited);
    return credited;
  }

  // The second upload of a raced chunk: the only place a chunk is held in
  // memory, so only so many of them at once.
  if (!backup_memory_.Acquire(upload_ctx, task.length)) {
    if (superseded->load()) return Fail(SupersededError("primary upload"));
    return Fail(ctx->Done() ? ctx->Err() : upload_ctx->Err());
  }
  ScopeExit give_back([&] { backup_memory_.Release(task.length); });
  StringWriter memory;
  memory.str().reserve(static_cast<size_t>(task.length));
  if (auto r = CopyExact(memory, reader, task.length, buf, arrived); !r) {
    if (superseded->load()) return Fail(SupersededError("primary upload"));
    return Fail(WrapTask("receive backup task", task.id, r.error()));
  }
  // Wrong bytes must not cost the other upload its chunk.
  if (layout_) {
    if (Error bad = layout_->CheckBytes(task.offset, memory.str()))
      return Fail(WrapTask("receive backup task", task.id, bad));
  }
  slot_lock.lock();
  for (const auto& [id, fn] : slot->cancels) {
    if (id != task.id) fn();
  }
  slot_lock.unlock();
  for (;;) {
    slot_lock.lock();
    if (!slot->direct_active) break;
    slot_lock.unlock();
    if (ctx->WaitFor(kDirectWriterPollInterval)) return Fail(ctx->Err());
  }
  // The slot lock is held from here to the end, so no other upload of this
  // chunk writes while the buffered bytes go in.
  auto lookup = scheduler_->Task(task.id);
  if (!lookup) return Fail(lookup.error());
  if (lookup->finished) return 0;
  const std::string& data = memory.str();
  if (hashes) hashes->rewriting(task.chunk_index);
  auto w = file_.WriteAt(std::span<const char>(data.data(), data.size()), task.offset);
  writes_.fetch_add(1);
  if (!w) {
    return Fail(NewTargetError(Error::Wrap(fmt::format("write backup chunk {}", task.chunk_index), w.error())));
  }
  auto credited = CompleteLocked(task.id, *slot);
  if (!credited) return credited;
  if (hashes) hashes->landed(task.chunk_index);
  file_.StartWriteBack(task.offset, task.length);
  if (*credited > 0 && on_complete_) on_complete_(*credited);
  return credited;
}

namespace {

unsigned HashThreads() {
  // hardware_concurrency may return 0 when the count is unknown, which becomes 1. With 4 cores the
  // result is 4, with 16 it is capped at 8.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(cores, kVerifyMaxParallelLayers);
}

}  // namespace

// Stored without a lock and read by running uploads. It must also precede StartVerifying, which
// hands the layout to the hasher.
void Receiver::SetLayout(ArchiveLayoutPtr l) { layout_ = std::move(l); }

Result<std::vector<int>> Receiver::UnsoundChunks(const std::vector<int>& chunks) {
  std::set<int> bad;
  if (!layout_) return std::vector<int>{};
  const int64_t size = scheduler_->ChunkSize();
  const int64_t total = scheduler_->Total();
  auto read_at = FileReadAt(file_);
  std::set<int> held;
  for (int c : chunks) {
    const int64_t begin = static_cast<int64_t>(c) * size;
    if (c < 0 || begin >= total) continue;
    held.insert(c);
    auto stored = layout_->CheckStored(read_at, begin, std::min(size, total - begin));
    if (!stored) return Fail(Error::Wrap("check restored chunks", stored.error()));
    if (!stored->empty()) bad.insert(c);
  }
  // Config and manifest.json of a gateway's plan are known only through the
  // plan hash, so they are checked when all their chunks are at hand.
  std::vector<int> hashed;
  for (const auto& r : layout_->HashedRegions()) {
    if (r.length <= 0) continue;
    for (int64_t c = r.offset / size; c <= (r.offset + r.length - 1) / size; ++c) hashed.push_back(static_cast<int>(c));
  }
  if (!hashed.empty() && std::all_of(hashed.begin(), hashed.end(), [&](int c) { return held.contains(c); })) {
    Error err = layout_->CheckHashedRegions(read_at);
    if (err && !IsArchiveMismatch(err)) return Fail(Error::Wrap("check restored chunks", err));
    if (err) bad.insert(hashed.begin(), hashed.end());
  }
  return std::vector<int>(bad.begin(), bad.end());
}

// Returns a shared reference, so callers can use the hasher without mu_ while StartVerifying or
// Close changes the member.
std::shared_ptr<LayerHasher> Receiver::CurrentHasher() {
  std::lock_guard lock(mu_);
  return hasher_;
}

Result<Task> Receiver::LeaseAfterHashes(const Ctx& ctx, double speed, const std::function<Result<Task>()>& lease) {
  auto h = CurrentHasher();
  if (!h || speed <= 0) return lease();
  const double chunk = static_cast<double>(scheduler_->ChunkSize());
  const int64_t reach = kHashLeadStreams * scheduler_->ChunkSize() +
                        std::max(kHashLeadBytes, static_cast<int64_t>(std::min(kHashRateFloor * chunk / speed, 1e15)));
  const auto deadline = Clock::now() + kHashWaitMax;
  for (;;) {
    {
      std::lock_guard lock(lease_mu_);
      const int64_t next = scheduler_->NextPendingOffset();
      if (next < 0 || h->LeadAt(next) <= reach || Clock::now() >= deadline) return lease();
    }
    if (!h->AwaitProgress(ctx, deadline)) {
      if (ctx->Done()) return Fail(ctx->Err());
      std::lock_guard lock(lease_mu_);
      return lease();
    }
  }
}

int64_t Receiver::HashedBytes() {
  auto h = CurrentHasher();
  return h ? h->HashedBytes() : 0;
}

void Receiver::StartVerifying(const std::vector<LayerInfo>& layers, const std::vector<int>& restored) {
  auto h = std::make_shared<LayerHasher>(file_, scheduler_->Total(), scheduler_->ChunkSize(), layers, layout_,
                                         HashThreads());
  // Done before the hasher is published. An upload takes its hasher when it starts, so one already
  // running at this point would not report its chunk; call this before the first upload.
  h->landed(restored);
  std::lock_guard lock(mu_);
  hasher_ = std::move(h);
  // Set under the same lock as hasher_, because VerifyLayers compares the list to decide whether
  // that hasher fits.
  hashed_layers_ = layers;
}

Result<VerifyOutcome> Receiver::VerifyArchive(const Ctx& ctx, const std::function<void(int64_t, int64_t)>& progress) {
  auto h = CurrentHasher();
  if (!h) return Fail("layer verification was not started");
  return h->Finish(ctx, progress);
}

Result<std::vector<LayerInfo>> Receiver::VerifyLayers(const Ctx& ctx, const std::vector<LayerInfo>& layers) {
  std::shared_ptr<LayerHasher> h;
  {
    std::lock_guard lock(mu_);
    // The list must match exactly, order included. Otherwise the separate hasher below gets no
    // layout and covers only the layers passed in.
    if (hasher_ && hashed_layers_ == layers) h = hasher_;
  }
  if (!h) {
    // A one-off pass over the finished part file.
    h = std::make_shared<LayerHasher>(file_, scheduler_->Total(), scheduler_->ChunkSize(), layers, nullptr,
                                      HashThreads());
  }
  auto out = h->Finish(ctx);
  if (!out) return Fail(out.error());
  return std::move(out->damaged);
}

int Receiver::ResetRegions(const std::vector<LayerInfo>& regions, const std::set<std::string>& configured_gateways) {
  const int64_t size = scheduler_->ChunkSize();
  const int64_t total = scheduler_->Total();
  std::vector<int> chunks;
  for (const auto& r : regions) {
    // Skips empty regions and those wholly outside the file, which would otherwise give chunk
    // numbers that do not exist.
    if (r.size < 1 || r.tar_data_offset >= total || r.tar_data_offset + r.size <= 0) continue;
    const int64_t first = std::max<int64_t>(r.tar_data_offset, 0) / size;
    // The end is taken from the region's last byte, so a region ending on a chunk boundary does
    // not pull in the next chunk. With chunk size 4 and total 10, offset 6 and size 8 give first
    // 6/4 = 1 and last min(13, 9)/4 = 2.
    const int64_t last = std::min(r.tar_data_offset + r.size - 1, total - 1) / size;
    // A chunk touched by two regions is listed twice.
    for (int64_t c = first; c <= last; ++c) chunks.push_back(static_cast<int>(c));
  }
  // The hashes learn first: a chunk that lands again before the scheduler
  // has forgotten it is hashed again anyway.
  if (auto h = CurrentHasher()) h->Reset(chunks);
  return scheduler_->ResetLayers(regions, configured_gateways);
}

Result<void> Receiver::Sync() {
  if (!file_.is_open()) return Ok();
  return SyncWrites();
}

Result<void> Receiver::SyncWrites() {
  std::lock_guard lock(sync_mu_);
  // Writes counted before the flush starts are durable once it succeeds;
  // with none since the last one the file has nothing more to flush.
  const uint64_t writes = writes_.load();
  if (writes == synced_writes_) return Ok();
  if (auto r = file_.Sync(); !r) return r;
  synced_writes_ = writes;
  return Ok();
}

Result<void> Receiver::Close() {
  {
    std::unique_lock lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    cond_.wait(lock, [this] { return active_ == 0; });
  }
  // The hashing threads read the file; they stop before it closes.
  std::shared_ptr<LayerHasher> h;
  {
    std::lock_guard lock(mu_);
    h = std::move(hasher_);
  }
  h.reset();
  // A resume state saved after this must not claim bytes still in the cache.
  auto synced = SyncWrites();
  auto closed_ok = file_.Close();
  if (!synced) return synced;
  return closed_ok;
}

}  // namespace calvane::multipull
