#include "multipull/engine/receiver_hash.h"

#include <algorithm>

#include <fmt/format.h>

namespace calvane::multipull {

namespace {

// One read of the part file per call (from the page cache, mostly).
constexpr size_t kHashReadBytes = 256 * 1024;
constexpr auto kProgressEvery = std::chrono::seconds(1);

}  // namespace

std::function<Result<void>(std::span<char>, int64_t)> FileReadAt(platform::File& file) {
  return [&file](std::span<char> buf, int64_t offset) -> Result<void> {
    auto n = file.ReadAt(buf, offset);
    if (!n) return Fail(n.error());
    if (*n < buf.size()) return Fail(fmt::format("read {} of {} bytes at {}", *n, buf.size(), offset));
    return Ok();
  };
}

LayerHasher::LayerHasher(platform::File& file, int64_t total, int64_t chunk_size, std::vector<LayerInfo> layers,
                         ArchiveLayoutPtr layout, unsigned threads)
    : file_(file), total_(total), chunk_size_(chunk_size > 0 ? chunk_size : 1), layout_(std::move(layout)) {
  const int64_t chunks = total_ <= 0 ? 0 : (total_ + chunk_size_ - 1) / chunk_size_;
  done_.assign(static_cast<size_t>(chunks), false);
  layers_.resize(layers.size());
  size_t jobs = 0;
  for (size_t i = 0; i < layers.size(); ++i) {
    layers_[i].info = std::move(layers[i]);
    layers_[i].sha = std::make_unique<Sha256>();
    // Layers of size 0 are never hashed, but only empty content has their
    // digest; a negative size cannot match.
    layers_[i].finished = layers_[i].info.size <= 0;
    layers_[i].damaged =
        layers_[i].info.size < 0 || (layers_[i].info.size == 0 && layers_[i].info.digest != Sha256Digest(""));
    if (!layers_[i].finished) ++jobs;
    layer_bytes_ += std::max<int64_t>(layers_[i].info.size, 0);
  }
  metadata_.finished = !layout_;
  if (!metadata_.finished) ++jobs;
  const size_t n = std::max<size_t>(1, std::min<size_t>(threads, jobs));
  for (size_t t = 0; t < n; ++t) threads_.emplace_back([this] { Work(); });
}

LayerHasher::~LayerHasher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  progress_cv_.notify_all();
  threads_.clear();
}

// Walks chunk by chunk until one has not landed. With chunks of 100 bytes, of which 1 and 2 have
// landed, offset 150 and end 450 go to 200, then 300, and stop there. Needs mu_ held.
int64_t LayerHasher::LandedUntil(int64_t offset, int64_t end) const {
  int64_t at = offset;
  while (at < end) {
    const auto c = static_cast<size_t>(at / chunk_size_);
    if (c >= done_.size()) {
      // Past the archive: only a layer list that does not fit the file gets
      // here, and reading on shows the short file.
      if (finishing_) at = end;
      break;
    }
    if (!done_[c]) break;
    at = static_cast<int64_t>(c + 1) * chunk_size_;
  }
  // The last step can jump to a chunk boundary beyond end.
  return std::min(at, end);
}

bool LayerHasher::MetadataReady() const { return LandedUntil(0, total_) >= total_; }

void LayerHasher::landed(int chunk) { landed(std::vector<int>{chunk}); }

void LayerHasher::landed(const std::vector<int>& chunks) {
  {
    std::lock_guard lock(mu_);
    for (int c : chunks) {
      if (c >= 0 && static_cast<size_t>(c) < done_.size()) done_[static_cast<size_t>(c)] = true;
    }
  }
  cv_.notify_all();
}

// A busy layer keeps its sha and pos, because a worker is using the hash without the lock; the new
// generation makes HashStep reset both when it returns.
void LayerHasher::RestartLocked(LayerState& l) {
  ++l.gen;
  if (l.info.size <= 0) return;
  if (!l.busy) {
    l.sha = std::make_unique<Sha256>();
    l.pos = 0;
  }
  l.finished = false;
  l.damaged = false;
  l.err = Error();
}

void LayerHasher::RestartOverlapping(int64_t begin, int64_t end) {
  for (auto& l : layers_) {
    const int64_t lo = l.info.tar_data_offset;
    const int64_t hi = lo + l.info.size;
    // Only a layer whose hash has reached the changed bytes needs to start
    // over; one that has not will read the new bytes anyway.
    if (lo < end && begin < hi && (l.finished || lo + l.pos > begin || (l.busy && l.busy_until > begin))) {
      RestartLocked(l);
    }
  }
  // The check of the bytes outside the layers reads the whole file, so any
  // change sends it round again.
  if (layout_ && begin < end) {
    ++metadata_.gen;
    metadata_.finished = false;
    metadata_.err = Error();
    metadata_.regions.clear();
  }
}

void LayerHasher::rewriting(int chunk) { Reset(std::vector<int>{chunk}); }

// Clearing the flag and restarting the hashes happen under one lock, so no worker can start over
// on bytes that are about to change.
void LayerHasher::Reset(const std::vector<int>& chunks) {
  {
    std::lock_guard lock(mu_);
    for (int c : chunks) {
      if (c < 0 || static_cast<size_t>(c) >= done_.size()) continue;
      done_[static_cast<size_t>(c)] = false;
      const int64_t begin = static_cast<int64_t>(c) * chunk_size_;
      RestartOverlapping(begin, std::min(total_, begin + chunk_size_));
    }
  }
  cv_.notify_all();
}

bool LayerHasher::AllFinishedLocked() const {
  if (!metadata_.finished || metadata_.busy) return false;
  return std::all_of(layers_.begin(), layers_.end(), [](const LayerState& l) { return l.finished && !l.busy; });
}

int64_t LayerHasher::LeadAt(int64_t offset) {
  std::lock_guard lock(mu_);
  for (const auto& l : layers_) {
    const int64_t begin = l.info.tar_data_offset;
    const int64_t end = begin + l.info.size;
    if (offset < begin || offset >= end) continue;
    if (l.finished) return 0;
    // A hash that has started and now waits for a chunk still in flight is
    // held up by the network, not by its own pace: no lead counts then.
    const int64_t at = begin + l.pos;
    if (l.pos > 0 && !l.busy && LandedUntil(at, end) == at) return 0;
    return offset - at;
  }
  return 0;
}

bool LayerHasher::AwaitProgress(const Ctx& ctx, Clock::time_point deadline) {
  CancelRegistration wake(ctx, [this] {
    { std::lock_guard lock(mu_); }
    progress_cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  const uint64_t seen = progress_;
  progress_cv_.wait_until(lock, deadline, [&] { return stopping_ || ctx->Done() || progress_ != seen; });
  return progress_ != seen && !ctx->Done();
}

int64_t LayerHasher::HashedBytes() {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  // A restart sets pos back, so this figure can fall between calls.
  for (const auto& l : layers_) n += l.finished ? std::max<int64_t>(l.info.size, 0) : l.pos;
  return n;
}

void LayerHasher::Work() {
  std::vector<char> buf(kHashReadBytes);
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    if (!metadata_.finished && !metadata_.busy && MetadataReady()) {
      MetadataStep(lock);
      continue;
    }
    // The earliest layer with landed bytes to hash: the download runs in
    // archive order, so that is the one the last chunk will wait for.
    LayerState* pick = nullptr;
    for (auto& l : layers_) {
      if (l.finished || l.busy) continue;
      if (LandedUntil(l.info.tar_data_offset + l.pos, l.info.tar_data_offset + l.info.size) >
          l.info.tar_data_offset + l.pos) {
        pick = &l;
        break;
      }
    }
    if (pick == nullptr) {
      // Every change that could create work is made under mu_ and followed by a notify, so a
      // wakeup is not lost between the search above and this wait.
      cv_.wait(lock);
      continue;
    }
    HashStep(lock, *pick, buf);
  }
}

void LayerHasher::HashStep(std::unique_lock<std::mutex>& lock, LayerState& l, std::vector<char>& buf) {
  const int64_t start = l.info.tar_data_offset + l.pos;
  const int64_t end = l.info.tar_data_offset + l.info.size;
  const int64_t until = std::min(LandedUntil(start, end), start + kHashStepBytes);
  const uint64_t gen = l.gen;
  Sha256* sha = l.sha.get();
  l.busy = true;
  l.busy_until = until;
  lock.unlock();

  Error err;
  int64_t at = start;
  while (at < until) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(until - at, static_cast<int64_t>(buf.size())));
    auto n = file_.ReadAt(std::span<char>(buf.data(), want), at);
    if (!n) {
      err = Error::Wrap(fmt::format("hash layer {}", l.info.digest), n.error());
      break;
    }
    if (*n == 0) {
      err = Error::New(
          fmt::format("hash layer {}: read {} of {} bytes", l.info.digest, at - l.info.tar_data_offset, l.info.size));
      break;
    }
    sha->Update(std::string_view(buf.data(), *n));
    at += static_cast<int64_t>(*n);
  }

  lock.lock();
  l.busy = false;
  ++progress_;
  progress_cv_.notify_one();
  if (l.gen != gen) {
    // Restarted while we hashed: begin again from the layer's start.
    l.sha = std::make_unique<Sha256>();
    l.pos = 0;
  } else if (err) {
    l.err = err;
    l.finished = true;
  } else {
    l.pos = at - l.info.tar_data_offset;
    if (l.pos == l.info.size) {
      l.finished = true;
      l.damaged = l.sha->FinishDigest() != l.info.digest;
    }
  }
  cv_.notify_all();
}

void LayerHasher::MetadataStep(std::unique_lock<std::mutex>& lock) {
  const uint64_t gen = metadata_.gen;
  metadata_.busy = true;
  lock.unlock();
  auto read_at = FileReadAt(file_);
  Error err;
  std::vector<ArchiveRegion> regions;
  auto stored = layout_->CheckStored(read_at, 0, total_);
  if (!stored) {
    err = stored.error();
  } else {
    for (const auto& m : *stored) {
      if (!err) err = m.err;
      regions.push_back(m.region);
    }
    Error hashed = layout_->CheckHashedRegions(read_at);
    if (hashed && !IsArchiveMismatch(hashed)) {
      err = hashed;
    } else if (hashed) {
      // The plan hash names no byte: all of config and manifest.json go.
      err = hashed;
      regions.insert(regions.end(), layout_->HashedRegions().begin(), layout_->HashedRegions().end());
    }
  }
  lock.lock();
  metadata_.busy = false;
  if (metadata_.gen == gen) {
    metadata_.finished = true;
    metadata_.err = err;
    metadata_.regions = std::move(regions);
  }
  cv_.notify_all();
}

Result<VerifyOutcome> LayerHasher::Finish(const Ctx& ctx, const std::function<void(int64_t, int64_t)>& progress) {
  CancelRegistration wake(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto cancelled = [&] {
    // Named after the first layer still open, as a read that was cut short.
    for (const auto& l : layers_) {
      if (!l.finished) return Error::Wrap(fmt::format("hash layer {}", l.info.digest), ctx->Err());
    }
    return ctx->Err();
  };
  if (ctx->Done()) return Fail(cancelled());
  finishing_ = true;
  std::fill(done_.begin(), done_.end(), true);
  cv_.notify_all();
  auto next_report = Now() + kProgressEvery;
  while (!AllFinishedLocked()) {
    if (ctx->Done()) return Fail(cancelled());
    if (cv_.wait_until(lock, next_report) == std::cv_status::timeout) {
      next_report = Now() + kProgressEvery;
      if (progress) {
        int64_t n = 0;
        for (const auto& l : layers_) n += l.finished ? std::max<int64_t>(l.info.size, 0) : l.pos;
        lock.unlock();
        progress(n, layer_bytes_);
        lock.lock();
      }
    }
  }
  VerifyOutcome out;
  for (const auto& l : layers_) {
    if (l.err) return Fail(l.err);
    if (l.damaged) out.damaged.push_back(l.info);
  }
  if (metadata_.err) {
    if (!IsArchiveMismatch(metadata_.err)) return Fail(metadata_.err);
    out.metadata = metadata_.err;
    out.metadata_regions = metadata_.regions;
  }
  return out;
}

}  // namespace calvane::multipull
