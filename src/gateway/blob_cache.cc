/*
 * Serves byte ranges of blobs from files on disk that are filled from the registry while they are
 * being read. A reader's first Read claims the missing segments through Begin; each run writes its
 * bytes to the entry's temporary file, advances the per-segment counters and wakes readers waiting
 * in Available. Completed segments are hashed in order, and a digest that matches leads Finish to
 * rename the file into the cache and record it with Store. When the disk is full, the entry turns
 * direct and its readers continue with registry requests of their own. One maintenance thread
 * evicts on request and hashes the blobs found at start.
 */
#include "gateway/blob_cache.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "oci/reference.h"
#include "platform/errors.h"

namespace calvane::gateway {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr size_t kCopyBufferBytes = 256 * 1024;
// Bounds how late a waiting reader notices that its context ended, since nothing here signals the
// entry's condition variable for that.
constexpr auto kWaitSlice = 100ms;

// "sha256:ab12" gives "ab12". Without a colon, find returns npos, npos + 1 wraps to 0 and the
// whole string comes back.
std::string HexOf(const std::string& digest) { return digest.substr(digest.find(':') + 1); }

// Internal: the blob is now read from the registry, not from its file.
const Error kErrServeDirect = Error::Sentinel("blob is served from the registry");
// Internal: a run stopped because no reader wants the rest of it.
const Error kErrUnwanted = Error::Sentinel("no reader wants the rest of the run");

// A used-up quota counts as a full disk, because evicting blobs can help in both cases.
bool IsDiskFull(const Error& e) {
  const int code = platform::ErrnoOf(e);
  return code == static_cast<int>(std::errc::no_space_on_device) || code == EDQUOT;
}

}  // namespace

// ---- reading ----

class BlobRangeReader : public ReadCloser {
 public:
  // Nothing is fetched here; the first Read that has bytes to deliver registers the range. The
  // bounds were checked by OpenRange.
  BlobRangeReader(Ctx ctx, std::shared_ptr<BlobEntry> e, int64_t skip, int64_t length, int64_t ahead)
      : ctx_(std::move(ctx)), e_(std::move(e)), pos_(skip), end_(skip + length), ahead_(ahead) {}
  ~BlobRangeReader() override {
    // view_ is set only if a Read registered a want. Dropping it here lets a run that nobody else
    // wants stop, and having reached end_ is what keeps the read-ahead window alive.
    if (view_) e_->End(*view_, ahead_last_, pos_ >= end_);
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= end_) return Fail(kErrEOF);
    if (buf.empty()) return size_t{0};
    if (direct_) return ReadDirect(buf);
    const int64_t seg_bytes = e_->cache_->opts_.segment_bytes;
    if (!view_) {
      // The read-ahead is cut at the blob's end. With 256 KiB segments, a range of the first 1 MiB
      // and 512 KiB ahead in a large blob end at 1.5 MiB, so the range's last segment is 3 and
      // ahead_last_ is 5.
      const int64_t ahead_end = std::min(e_->size_, end_ + ahead_);
      ahead_last_ = static_cast<size_t>((ahead_end - 1) / seg_bytes);
      view_ = e_->Begin(static_cast<size_t>(pos_ / seg_bytes), static_cast<size_t>((end_ - 1) / seg_bytes),
                        ahead_last_);
    }
    const auto seg = static_cast<size_t>(pos_ / seg_bytes);
    // The offset passed is relative to the segment, and the result counts bytes up to that
    // segment's end at most, so one Read never crosses into a segment that may not be written yet.
    auto avail = e_->Available(ctx_, seg, pos_ - static_cast<int64_t>(seg) * seg_bytes, *view_);
    if (!avail) return avail.error().Is(kErrServeDirect) ? ReadDirect(buf) : Fail(avail.error());
    const auto want = static_cast<size_t>(std::min<int64_t>({static_cast<int64_t>(buf.size()), end_ - pos_, *avail}));
    auto n = e_->file_.ReadAt(buf.first(want), pos_);
    // A file given up under this read ends short; the rest comes from the registry.
    if ((!n || *n == 0) && e_->direct()) return ReadDirect(buf);
    if (!n) return Fail(n.error());
    // Available promised at least one byte, so an empty read means the file is shorter than it
    // should be. Passing it on as a normal end would hide the loss.
    if (*n == 0) return Fail(kErrUnexpectedEOF);
    pos_ += static_cast<int64_t>(*n);
    return *n;
  }
  // Closes just the registry body, if one was opened. The want stays registered until the
  // destructor.
  Result<void> Close() override {
    if (direct_) return direct_->Close();
    return Ok();
  }

 private:
  // The rest of the range in one registry request, on the client's context.
  Result<size_t> ReadDirect(std::span<char> buf) {
    // Opened once, from pos_ and not from the start of the range, so bytes already delivered from
    // the file are not sent twice.
    if (!direct_) {
      auto body = e_->CurrentFetch()(ctx_, pos_, end_ - pos_);
      if (!body) return Fail(body.error());
      direct_ = std::move(*body);
    }
    auto n = direct_->Read(buf.first(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), end_ - pos_))));
    // The body has to last until end_; an end before that is turned into an error so the client
    // cannot take a short range for a whole one.
    if (!n) return Fail(n.error().Is(kErrEOF) ? kErrUnexpectedEOF : n.error());
    pos_ += static_cast<int64_t>(*n);
    e_->cache_->Count(static_cast<int64_t>(*n), 0);
    return *n;
  }

  Ctx ctx_;
  std::shared_ptr<BlobEntry> e_;
  int64_t pos_, end_, ahead_;
  size_t ahead_last_ = 0;
  std::optional<BlobEntry::View> view_;
  ReadCloserPtr direct_;
};

// ---- one blob ----

BlobEntry::~BlobEntry() {
  // The path is empty after a rename into the cache, after ReleaseFile, and for an entry opened
  // from a cached file, so those files are not removed here.
  if (!tmp_path_.empty()) (void)platform::Remove(tmp_path_);
  // Its last reader is gone: what it kept from eviction may go now.
  if (cache_) cache_->WantEvict();
}

bool BlobEntry::cached() const {
  std::lock_guard lk(mu_);
  return verified_ && !direct_;
}

bool BlobEntry::direct() const {
  std::lock_guard lk(mu_);
  return direct_;
}

// Returns a copy taken under the lock, because Entry may replace fetch_ while readers and runs are
// active.
BlobEntry::Fetch BlobEntry::CurrentFetch() const {
  std::lock_guard lk(mu_);
  return fetch_;
}

// All segments are full but perhaps the last: a 600 KiB blob in 256 KiB segments has lengths 256,
// 256 and 88 KiB.
int64_t BlobEntry::SegmentLength(size_t i) const {
  const int64_t seg_bytes = cache_->opts_.segment_bytes;
  return std::min<int64_t>(seg_bytes, size_ - static_cast<int64_t>(i) * seg_bytes);
}

// Needs mu_ held. A run must be contiguous because it is one registry request, so counting stops
// at the first segment that is done or being fetched.
size_t BlobEntry::MissingRun(size_t i, size_t last) const {
  size_t n = 0;
  while (i + n <= last && i + n < segs_.size() && segs_[i + n] == Seg::kMissing) n++;
  return n;
}

BlobEntry::View BlobEntry::Begin(size_t first, size_t last, size_t ahead) {
  std::unique_lock lk(mu_);
  View v;
  v.epoch = epoch_;
  v.first = first;
  v.last = last;
  v.want = ++next_want_;
  wants_[v.want] = Want{first, ahead, false};
  // Remembers the failure counts as they stand now, so Available can tell a new failure from an
  // old one.
  for (size_t i = first; i <= last && i < segs_.size(); i++) v.failures.push_back(failures_[i]);
  // The range's missing segments go in a few runs side by side, so the
  // registry sees about one request per client stream, and the read-ahead
  // rides on the run that reaches the range's end.
  size_t missing = 0;
  for (size_t i = first; i <= last && i < segs_.size(); i++) missing += segs_[i] == Seg::kMissing ? 1 : 0;
  const int64_t seg_bytes = cache_->opts_.segment_bytes;
  // Half the missing segments, rounded up, but at least 2 MiB worth and at least one. With 256 KiB
  // segments, 40 missing give runs of 20, while 10 missing give 8 and 2, since half of them would
  // be below the minimum.
  const size_t per_run = std::max<size_t>({(missing + kCacheFetchesPerRange - 1) / kCacheFetchesPerRange,
                                           static_cast<size_t>(kCacheRunMinBytes / seg_bytes), 1});
  for (size_t i = first; i <= ahead && i < segs_.size();) {
    if (segs_[i] != Seg::kMissing) {
      i++;
      continue;
    }
    // With segments 0 to 39 missing, read-ahead to 41 and 20 per run, the first run takes 0 to 19.
    // The second would end at 39, the range's last, so its limit moves to 41 and it takes 20 to
    // 41.
    size_t limit = i <= last ? std::min(last, i + per_run - 1) : ahead;
    if (limit == last) limit = ahead;
    const size_t n = MissingRun(i, limit);
    // Without a free thread the rest stays missing. Fetching inline here would hold the reader
    // back before its first byte; Available does it once the reader gets to such a segment.
    if (!StartFetch(i, n, lk, false)) break;
    i += n;
  }
  return v;
}

void BlobEntry::End(const View& view, size_t ahead, bool whole) {
  std::lock_guard lk(mu_);
  auto it = wants_.find(view.want);
  if (it == wants_.end()) return;
  // The window stays wanted while a run brings it; the run that ends lets
  // it go. With nothing of it on the way, no run would.
  bool coming = false;
  // The loop runs only for a range read to its end, so a reader that left early always drops its
  // want.
  for (size_t i = view.last + 1; whole && i <= ahead && i < segs_.size(); i++) coming |= segs_[i] == Seg::kFetching;
  if (!coming) {
    wants_.erase(it);
    return;
  }
  // The want shrinks to the read-ahead alone: a range ending at segment 3 with read-ahead to 5
  // becomes a window of 4 to 5. RunFetch erases it when a run overlapping it ends.
  it->second = Want{view.last + 1, ahead, true};
}

bool BlobEntry::WantedLocked(size_t first, size_t last) const {
  for (const auto& [id, w] : wants_) {
    // Two inclusive ranges overlap when each starts no later than the other ends.
    if (w.first <= last && w.last >= first) return true;
  }
  return false;
}

// The order of the checks matters: direct mode comes first, then bytes already on disk, then a
// missing segment, and the context last, so a cancelled reader may still get bytes that are there.
Result<int64_t> BlobEntry::Available(const Ctx& ctx, size_t i, int64_t off, const View& view) {
  std::unique_lock lk(mu_);
  if (i >= segs_.size()) return Fail(kErrUnexpectedEOF);
  // A failure this range has not seen yet ends it; one from before it began
  // is tried again.
  const size_t k = i - view.first;
  // If the count was 2 when the range began, the segment is tried again while it stays 2, and a
  // count of 3 ends the range with the last error.
  const uint32_t seen = i >= view.first && k < view.failures.size() ? view.failures[k] : failures_[i];
  for (;;) {
    if (direct_) return Fail(kErrServeDirect);
    // After a digest mismatch the segments are marked missing again, but a range from the earlier
    // epoch keeps reading the file without waiting for them.
    if (epoch_ != view.epoch || segs_[i] == Seg::kDone) return SegmentLength(i) - off;
    // Strictly greater, so the result is at least one byte and Read makes progress.
    if (segs_[i] == Seg::kFetching && have_[i] > off) return have_[i] - off;
    if (segs_[i] == Seg::kMissing) {
      if (failures_[i] > seen) return Fail(last_error_);
      // May run the whole fetch on this thread with lk released, so the segment's state has to be
      // looked at again from the top afterwards.
      StartFetch(i, MissingRun(i, std::max(i, view.last)), lk, true);
      continue;
    }
    if (ctx->Done()) return Fail(ctx->Err());
    cv_.wait_for(lk, kWaitSlice);
  }
}

// Called with lk held. With inline_ok false the lock is never released, which lets Begin keep
// walking segs_ without rechecking what it has seen.
bool BlobEntry::StartFetch(size_t first, size_t count, std::unique_lock<std::mutex>& lk, bool inline_ok) {
  if (direct_ || count == 0) return false;
  auto claim = [&](Seg to) {
    // Claiming under the lock is what keeps two readers from fetching the same segment.
    for (size_t i = first; i < first + count; i++) {
      segs_[i] = to;
      have_[i] = 0;
    }
  };
  if (cache_->TakeFetchThread()) {
    claim(Seg::kFetching);
    fetching_++;
    try {
      // The thread's own reference keeps the entry alive after its readers leave. It is dropped
      // before the thread is given back, so once WaitIdle returns, no such thread holds an entry;
      // the copied cache pointer is still needed for that last call.
      std::thread([self = shared_from_this(), first, count]() mutable {
        self->RunFetch(first, count);
        auto cache = self->cache_;
        self.reset();
        cache->ReleaseFetchThread();
      }).detach();
      return true;
    } catch (const std::exception&) {
      // The lock was held since the claim, so no reader has seen the segments as fetching and they
      // can simply be put back.
      claim(Seg::kMissing);
      fetching_--;
      cache_->ReleaseFetchThread();
    }
  }
  if (!inline_ok) return false;
  claim(Seg::kFetching);
  fetching_++;
  // RunFetch and the calls below it lock mu_ themselves, and the mutex is not recursive.
  lk.unlock();
  RunFetch(first, count);
  lk.lock();
  return true;
}

void BlobEntry::RunFetch(size_t first, size_t count) {
  size_t done = 0;
  auto r = FetchRun(first, count, &done);
  bool release;
  {
    std::lock_guard lk(mu_);
    // What the run did not write goes back to missing for the next reader;
    // a run nobody wanted any more has not failed.
    const bool failed = !r && !r.error().Is(kErrUnwanted);
    // With first 4, count 6 and 2 segments done, segments 6 to 9 become missing. Bytes of a
    // half-written segment are forgotten and fetched again.
    for (size_t i = first + done; i < first + count; i++) {
      segs_[i] = Seg::kMissing;
      have_[i] = 0;
      if (failed) failures_[i]++;
    }
    if (failed) last_error_ = r.error();
    // The windows this run was to bring are spent.
    for (auto it = wants_.begin(); it != wants_.end();) {
      const bool spent = it->second.window && it->second.first < first + count && it->second.last >= first;
      it = spent ? wants_.erase(it) : std::next(it);
    }
    // A file given up can be released only by the last run, and that run finds out under the same
    // lock that guards direct_.
    release = --fetching_ == 0 && direct_;
  }
  cv_.notify_all();
  // No write can come after the last fetch: the file may go without a
  // late write filling it again with holes.
  if (release) ReleaseFile();
}

void BlobEntry::GoDirect(const Error& why) {
  {
    std::lock_guard lk(mu_);
    // Several runs may hit the full disk together; the first one reports it.
    if (direct_) return;
    direct_ = true;
  }
  cv_.notify_all();
  // Called after mu_ is released: CannotStore takes the cache's lock, and Entry takes mu_ while
  // holding that one.
  cache_->CannotStore(digest_, size_, why);
}

void BlobEntry::ReleaseFile() {
  std::string path;
  {
    std::lock_guard lk(mu_);
    // Taking the path out under the lock means the removal happens once, and the destructor finds
    // nothing left to remove.
    path.swap(tmp_path_);
  }
  if (path.empty()) return;
  // Truncated, not only removed: the open file would keep its blocks.
  (void)file_.Truncate(0);
  (void)platform::Remove(path);
}

Result<void> BlobEntry::FetchRun(size_t first, size_t count, size_t* done_segs) {
  const int64_t seg_bytes = cache_->opts_.segment_bytes;
  const int64_t off = static_cast<int64_t>(first) * seg_bytes;
  // The end is cut at the blob's size. For a 600 KiB blob in 256 KiB segments, first 1 and count 2
  // give offset 256 KiB and length 344 KiB.
  const int64_t len = std::min<int64_t>(static_cast<int64_t>(first + count) * seg_bytes, size_) - off;
  Fetch fetch;
  {
    std::lock_guard lk(mu_);
    fetch = fetch_;
  }
  // The fetch outlives the client that asked: it belongs to the blob.
  auto [fctx, cancel] = WithTimeout(cache_->life_, cache_->opts_.segment_timeout);
  CancelGuard guard(cancel);
  auto body = fetch(fctx, off, len);
  if (!body) return Fail(body.error());
  std::string buf(kCopyBufferBytes, '\0');
  int64_t done = 0;
  Result<void> out = Ok();
  while (done < len) {
    // Reads stop at segment ends, so each segment is marked whole at once.
    const size_t seg = first + *done_segs;
    {
      std::lock_guard lk(mu_);
      if (direct_) {
        out = Fail(kErrServeDirect);
        break;
      }
      // Asked only before a segment's first byte, so a segment once begun is not dropped for lack
      // of readers. The question covers the rest of the run: a want on a later segment keeps it
      // going through unwanted ones.
      if (have_[seg] == 0 && !WantedLocked(seg, first + count - 1)) {
        out = Fail(kErrUnwanted);
        break;
      }
    }
    const int64_t seg_left = static_cast<int64_t>(seg + 1) * seg_bytes - (off + done);
    const auto want = static_cast<size_t>(std::min<int64_t>({len - done, seg_left, kCopyBufferBytes}));
    auto n = (*body)->Read(std::span<char>(buf.data(), want));
    if (!n) {
      out = Fail(n.error().Is(kErrEOF) ? kErrUnexpectedEOF : n.error());
      break;
    }
    if (auto w = file_.WriteAt(std::span<const char>(buf.data(), *n), off + done); !w) {
      // Other write errors do not turn the blob direct; they count as a failed fetch, which a
      // later range may try again.
      if (IsDiskFull(w.error())) GoDirect(w.error());
      out = Fail(w.error());
      break;
    }
    done += static_cast<int64_t>(*n);
    bool whole = false;
    // Readers of this segment go on as far as it has come.
    {
      std::lock_guard lk(mu_);
      // Raised only after the write succeeded, since readers take have_ as proof that the bytes
      // are in the file.
      have_[seg] += static_cast<int64_t>(*n);
      if (have_[seg] == SegmentLength(seg)) {
        segs_[seg] = Seg::kDone;
        ++*done_segs;
        whole = true;
      }
    }
    cv_.notify_all();
    // Done without mu_, so readers can go on while this thread hashes.
    if (whole) HashAhead();
  }
  (void)(*body)->Close();
  cache_->Count(done, 0);
  if (!out && out.error().Is(kErrUnwanted)) return out;
  // The message names the last byte inclusively: 256 KiB from offset 0 reads as bytes 0-262143.
  if (!out) return Fail(Error::Wrap(fmt::format("fetch blob {} bytes {}-{}", digest_, off, off + len - 1), out.error()));
  return Ok();
}

// SHA-256 takes its input in order while runs finish segments out of order. With 0, 2 and 3 done,
// hashing stops after 0; whoever completes 1 then hashes 1, 2 and 3. The bytes are read back from
// the file because they may have come from another run.
void BlobEntry::HashAhead() {
  for (;;) {
    {
      std::unique_lock h(hash_mu_, std::try_to_lock);
      if (!h.owns_lock()) return;  // the holder looks again after it lets go
      std::string buf(kCopyBufferBytes, '\0');
      const int64_t seg_bytes = cache_->opts_.segment_bytes;
      for (;;) {
        {
          std::lock_guard lk(mu_);
          if (verified_ || direct_ || hashed_ >= segs_.size() || segs_[hashed_] != Seg::kDone) break;
        }
        int64_t off = static_cast<int64_t>(hashed_) * seg_bytes;
        const int64_t end = std::min<int64_t>(off + seg_bytes, size_);
        bool ok = true;
        while (off < end) {
          auto n = file_.ReadAt(std::span<char>(buf.data(), static_cast<size_t>(std::min<int64_t>(end - off, kCopyBufferBytes))), off);
          if (!n || *n == 0) {
            ok = false;
            break;
          }
          hash_.Update(std::string_view(buf.data(), *n));
          off += static_cast<int64_t>(*n);
        }
        if (!ok) return;  // the file is gone or short: the blob stays uncached
        hashed_++;
      }
      bool all;
      {
        std::lock_guard lk(mu_);
        all = !verified_ && !direct_ && hashed_ == segs_.size();
      }
      if (all) {
        Finish();
        return;
      }
    }
    std::lock_guard lk(mu_);
    // Closes a gap: a segment may complete after the last look inside but before hash_mu_ is
    // released, and its thread, failing to get that lock, has already left. Without this second
    // look the segment could stay unhashed.
    if (verified_ || direct_ || hashed_ >= segs_.size() || segs_[hashed_] != Seg::kDone) return;
  }
}

// With hash_mu_ held and every segment hashed.
void BlobEntry::Finish() {
  const std::string got = hash_.FinishDigest();
  hashed_ = 0;
  if (got != digest_) {
    // The registry sent other bytes than its digest names: start over.
    std::lock_guard lk(mu_);
    std::fill(segs_.begin(), segs_.end(), Seg::kMissing);
    std::fill(have_.begin(), have_.end(), 0);
    // Ranges begun before this keep reading the old bytes, while new ones carry the new number and
    // wait for the segments to be fetched again.
    epoch_++;
    last_error_ = Error::New(fmt::format("blob {} has digest {}", digest_, got));
    cache_->Count(0, 1);
    return;
  }
  // Synced before the rename, so the final name is not given to contents the system has yet to
  // write out.
  bool keep = size_ <= cache_->opts_.max_bytes && file_.Sync();
  std::string final_path = cache_->FinalPath(digest_);
  if (keep && platform::RenameReplace(tmp_path_, final_path)) {
    {
      std::lock_guard lk(mu_);
      verified_ = true;
      // Cleared so that the destructor does not try to remove a temporary file that has become the
      // cached one.
      tmp_path_.clear();
    }
    // Recorded before evicting, so that the new size counts against the cap.
    cache_->Store(digest_, size_, born_);
    cache_->Evict();
    return;
  }
  // Too big for the cache (or the rename failed): served from the temporary
  // file while in use, removed afterwards.
  std::lock_guard lk(mu_);
  verified_ = true;
}

// ---- the cache ----

Result<std::shared_ptr<BlobCache>> BlobCache::Open(BlobCacheOptions opts, Ctx life) {
  if (opts.dir.empty()) return Fail("cache folder is empty");
  if (opts.segment_bytes <= 0) opts.segment_bytes = kCacheSegmentBytes;
  for (const char* sub : {"/blobs/sha256", "/tmp"}) {
    if (auto ok = platform::MkdirAll(opts.dir + sub, 0700); !ok) return Fail(ok.error());
  }
  std::shared_ptr<BlobCache> c(new BlobCache(std::move(opts), std::move(life)));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(c->opts_.dir + "/tmp", ec)) fs::remove(e.path(), ec);
  // Older files first, so the use counter follows their modification times.
  std::vector<std::pair<fs::file_time_type, fs::directory_entry>> found;
  for (const auto& e : fs::directory_iterator(c->opts_.dir + "/blobs/sha256", ec)) {
    if (e.is_regular_file(ec)) found.emplace_back(e.last_write_time(ec), e);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [t, e] : found) {
    std::string digest = "sha256:" + e.path().filename().string();
    // Files whose names do not form a digest are left alone and not counted.
    if (!oci::IsSha256Digest(digest)) continue;
    const uint64_t n = ++c->clock_;
    // Marked unverified, so Entry does not serve it yet, though its bytes count towards the cap at
    // once.
    c->stored_[digest] = Stored{static_cast<int64_t>(e.file_size(ec)), n, n, false};
    c->stats_.cached_bytes += static_cast<int64_t>(e.file_size(ec));
    // The newest first: they are the likeliest to be asked for.
    c->found_.push_front(digest);
  }
  c->found_total_ = static_cast<int>(c->found_.size());
  // What was found may exceed the cap, for example when it is smaller than in the earlier run.
  c->Evict();
  try {
    // The thread gets a raw pointer: a shared one would keep the cache alive for good, and the
    // destructor that stops the thread would not run. It starts last, when the tables are filled.
    c->maint_ = std::thread([raw = c.get()] { raw->MaintainLoop(); });
  } catch (const std::exception& e) {
    return Fail(std::string("start the cache's maintenance thread: ") + e.what());
  }
  return c;
}

BlobCache::~BlobCache() {
  stop_ = true;
  {
    std::lock_guard lk(maint_mu_);
    // Notified under the lock, so the thread cannot miss it between testing stop_ and going to
    // sleep.
    maint_cv_.notify_all();
  }
  if (maint_.joinable()) maint_.join();
}

std::string BlobCache::FinalPath(const std::string& digest) const {
  return opts_.dir + "/blobs/sha256/" + HexOf(digest);
}

Result<std::shared_ptr<BlobEntry>> BlobCache::Entry(const std::string& digest, int64_t size, BlobEntry::Fetch fetch) {
  if (!oci::IsSha256Digest(digest) || size < 0) return Fail(fmt::format("bad blob {} of {} bytes", digest, size));
  std::unique_lock lk(mu_);
  if (auto it = live_.find(digest); it != live_.end()) {
    if (auto e = it->second.lock()) {
      std::lock_guard elk(e->mu_);
      // The same digest with another size gets an entry of its own, which replaces this one in
      // live_; readers of the old entry keep it.
      if (e->size_ == size) {
        e->fetch_ = std::move(fetch);
        return e;
      }
    }
  }
  auto e = std::shared_ptr<BlobEntry>(new BlobEntry());
  e->cache_ = shared_from_this();
  e->digest_ = digest;
  e->size_ = size;
  e->fetch_ = std::move(fetch);
  e->born_ = ++clock_;
  const int64_t seg_bytes = opts_.segment_bytes;
  // Rounded up: 600 KiB in 256 KiB segments gives 3, and an empty blob gives none.
  e->segs_.assign(static_cast<size_t>((size + seg_bytes - 1) / seg_bytes), BlobEntry::Seg::kMissing);
  e->have_.assign(e->segs_.size(), 0);
  e->failures_.assign(e->segs_.size(), 0);

  const std::string final_path = FinalPath(digest);
  // A file not yet hashed again is not served: the blob is fetched afresh
  // and its file replaced.
  if (auto it = stored_.find(digest); it != stored_.end() && it->second.size == size && it->second.verified) {
    if (auto f = platform::File::Open(final_path)) {
      e->file_ = std::move(*f);
      e->verified_ = true;
      std::fill(e->segs_.begin(), e->segs_.end(), BlobEntry::Seg::kDone);
      it->second.used = ++clock_;
      std::error_code ec;
      // Open orders blobs by modification time, so this carries the recent use over a restart.
      fs::last_write_time(final_path, fs::file_time_type::clock::now(), ec);
      stats_.hits++;
      live_[digest] = e;
      return e;
    }
    // The record exists but the file does not open, so it is forgotten and the blob is fetched
    // like a new one.
    stats_.cached_bytes -= it->second.size;
    stored_.erase(it);
  }
  for (auto it = live_.begin(); it != live_.end();) it = it->second.expired() ? live_.erase(it) : std::next(it);
  live_[digest] = e;
  auto tmp = platform::CreateTemp(opts_.dir + "/tmp", HexOf(digest) + ".*.part");
  // Given its full length at once, so runs can write their segments at their own offsets in any
  // order.
  Result<void> made = tmp ? tmp->Truncate(size) : Fail(tmp.error());
  if (!made) {
    // No file for it: its readers still get it, from the registry.
    if (tmp) (void)platform::Remove(tmp->path());
    e->direct_ = true;
    // CannotStore takes this same lock, so it has to be released first.
    lk.unlock();
    CannotStore(digest, size, made.error());
    return e;
  }
  e->tmp_path_ = tmp->path();
  e->file_ = std::move(*tmp);
  // An empty blob has nothing to fetch: its digest is known at once.
  if (e->segs_.empty() && digest == Sha256Digest("")) e->verified_ = true;
  return e;
}

Result<ReadCloserPtr> BlobCache::OpenRange(const Ctx& ctx, const std::shared_ptr<BlobEntry>& entry, int64_t skip,
                                           int64_t length, int64_t ahead) {
  // A range must end within the blob: 90+20 of 100 bytes is refused. An empty range at the very
  // end is allowed and reads as an immediate end.
  if (!entry || skip < 0 || length < 0 || skip + length > entry->size_) {
    return Fail(fmt::format("blob range {}+{} out of bounds", skip, length));
  }
  return ReadCloserPtr(std::make_unique<BlobRangeReader>(ctx, entry, skip, length, std::max<int64_t>(ahead, 0)));
}

void BlobCache::Store(const std::string& digest, int64_t size, uint64_t born) {
  std::lock_guard lk(mu_);
  auto& s = stored_[digest];
  // A new record starts at size 0, so the full size is added; replacing a record of the same size
  // adds nothing.
  stats_.cached_bytes += size - s.size;
  const uint64_t n = ++clock_;
  s = Stored{size, n, n, true};
  stats_.verified++;
  // The disk takes blobs again (and not only the ones begun before it failed).
  if (born > degraded_since_) degraded_.clear();
}

void BlobCache::Evict() {
  std::lock_guard lk(mu_);
  // May stop above the cap when all that is left is being read. The destructor of each entry asks
  // for another eviction, which catches up.
  while (stats_.cached_bytes > opts_.max_bytes && EvictOldestLocked()) {
  }
}

bool BlobCache::EvictOldestLocked() {
  // The least recently used blob that nobody reads right now.
  auto victim = stored_.end();
  for (auto it = stored_.begin(); it != stored_.end(); ++it) {
    auto live = live_.find(it->first);
    // An entry still in use protects its file; an expired one left in live_ does not.
    if (live != live_.end() && !live->second.expired()) continue;
    if (victim == stored_.end() || it->second.used < victim->second.used) victim = it;
  }
  if (victim == stored_.end()) return false;
  (void)platform::Remove(FinalPath(victim->first));
  stats_.cached_bytes -= victim->second.size;
  stored_.erase(victim);
  return true;
}

void BlobCache::MakeRoom(int64_t need) {
  for (;;) {
    auto free = platform::FreeSpace(opts_.dir);
    // Measured again after each removal, and given up when the free space cannot be read, so blobs
    // are not thrown away blindly.
    if (!free || *free >= need) return;
    std::lock_guard lk(mu_);
    if (!EvictOldestLocked()) return;
  }
}

void BlobCache::Log(const std::string& line) const {
  if (opts_.log) (void)WriteString(*opts_.log, line + "\n");
}

void BlobCache::CannotStore(const std::string& digest, int64_t size, const Error& why) {
  const bool full = IsDiskFull(why);
  {
    std::lock_guard lk(mu_);
    degraded_ = full ? "disk full" : "cannot store blobs";
    degraded_since_ = clock_;
  }
  Log(fmt::format("blob cache: cannot store {} ({} bytes): {}; serving it from the registry without caching", digest,
                  size, why.message()));
  // Only a full disk is helped by removing blobs. The work goes to the maintenance thread, and the
  // blob's own size is the room asked for.
  if (full) WantEvict(size);
}

void BlobCache::WantEvict(int64_t need) {
  std::lock_guard lk(maint_mu_);
  evict_wanted_ = true;
  // Requests not yet served merge into the largest, so a plain eviction request with need 0 does
  // not cancel one for room.
  room_wanted_ = std::max(room_wanted_, need);
  maint_cv_.notify_all();
}

void BlobCache::MaintainLoop() {
  bool verifying = true;
  for (;;) {
    bool evict = false;
    int64_t room = 0;
    {
      std::unique_lock lk(maint_mu_);
      // While found blobs remain to be checked the wait returns at once; after that the thread
      // sleeps until asked.
      maint_cv_.wait(lk, [&] { return stop_.load() || evict_wanted_ || verifying; });
      if (stop_.load()) return;
      // Taken and reset under the lock, so a request that arrives during the work below leads to
      // another round.
      evict = std::exchange(evict_wanted_, false);
      room = std::exchange(room_wanted_, 0);
    }
    if (evict) {
      Evict();
      if (room > 0) MakeRoom(room);
    }
    // Evictions asked for meanwhile go first, one blob's hash at a time.
    if (verifying) verifying = VerifyNextFound();
  }
}

bool BlobCache::VerifyNextFound() {
  std::string digest;
  Stored rec;
  int checked = 0, damaged = 0;
  {
    std::lock_guard lk(mu_);
    // Skips blobs that were evicted or stored afresh since the start.
    while (digest.empty() && !found_.empty()) {
      auto it = stored_.find(found_.front());
      if (it != stored_.end() && !it->second.verified) {
        digest = it->first;
        rec = it->second;
      }
      found_.pop_front();
    }
    if (digest.empty()) {
      // Reset to 0 along with reading it, so the summary is logged once.
      checked = std::exchange(found_total_, 0);
      damaged = found_damaged_;
    }
  }
  if (digest.empty()) {
    if (checked > 0) Log(fmt::format("blob cache: checked {} blobs found at start, {} damaged and removed", checked, damaged));
    return false;
  }
  platform::File file;
  if (auto f = platform::File::Open(FinalPath(digest))) file = std::move(*f);
  Sha256 hash;
  std::string buf(kCopyBufferBytes, '\0');
  int64_t off = 0;
  bool readable = file.is_open();
  while (readable) {
    // Looked at between chunks, so a stop need not wait for a large blob. Blobs not yet checked
    // stay unverified.
    if (stop_.load() || life_->Done()) return false;
    auto n = file.ReadAt(std::span<char>(buf.data(), buf.size()), off);
    if (!n) readable = false;
    if (!n || *n == 0) break;
    hash.Update(std::string_view(buf.data(), *n));
    off += static_cast<int64_t>(*n);
  }
  // A file that could not be read through or has the wrong length gets an empty result, which
  // matches no digest.
  const std::string got = readable && off == rec.size ? hash.FinishDigest() : "";
  {
    std::lock_guard lk(mu_);
    auto it = stored_.find(digest);
    // Replaced (fetched afresh) or evicted meanwhile: nothing left to judge.
    if (it == stored_.end() || it->second.serial != rec.serial) return true;
    if (got == digest) {
      // From here on Entry may serve the file.
      it->second.verified = true;
      return true;
    }
    (void)platform::Remove(FinalPath(digest));
    stats_.cached_bytes -= it->second.size;
    stats_.mismatches++;
    stored_.erase(it);
    found_damaged_++;
  }
  Log(fmt::format("blob cache: {} on disk {}; removed, it is fetched again", digest,
                  got.empty() ? fmt::format("is not {} readable bytes", rec.size) : "has digest " + got));
  return true;
}

void BlobCache::Count(int64_t fetched, int mismatches) {
  std::lock_guard lk(mu_);
  stats_.fetched_bytes += fetched;
  stats_.mismatches += mismatches;
}

bool BlobCache::TakeFetchThread() {
  std::lock_guard lk(threads_mu_);
  // At the limit the caller is not made to wait: StartFetch either fetches inline or leaves the
  // segments missing.
  if (fetch_threads_ >= kCacheFetchThreads) return false;
  fetch_threads_++;
  return true;
}

void BlobCache::ReleaseFetchThread() {
  {
    std::lock_guard lk(threads_mu_);
    fetch_threads_--;
  }
  idle_cv_.notify_all();
}

void BlobCache::WaitIdle() {
  std::unique_lock lk(threads_mu_);
  // Runs fetched inline by a reader are not counted here.
  idle_cv_.wait(lk, [&] { return fetch_threads_ == 0; });
}

BlobCacheStats BlobCache::Stats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

std::string BlobCache::Degraded() const {
  std::lock_guard lk(mu_);
  return degraded_;
}

}  // namespace calvane::gateway
