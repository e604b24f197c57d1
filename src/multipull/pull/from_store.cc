/*
 * Works out which archive chunks can be completed from blobs on disk, copies those blobs into the
 * part file, and after a pull feeds the archive's blobs back to the store. Fillable is the one
 * rule for claiming a chunk: it runs on what the store seems to have, to choose the layers worth
 * copying, and again on what was really copied, to decide what is reported. CopyBlob sits between
 * the two runs and turns a bad blob into an unclaimed layer, not an error. StoreArchiveBlobs goes
 * the other way and reports trouble as text, so a full cache cannot fail a pull.
 */
#include "multipull/pull/from_store.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/sha256.h"
#include "platform/errors.h"

namespace calvane::multipull {

namespace {

constexpr size_t kCopyBufferBytes = 1 << 20;

// Rounds up without adding chunk_size to total, which could overflow: 10 bytes in chunks of 4 give
// 9 / 4 + 1 = 3.
int ChunkCount(int64_t total, int64_t chunk_size) {
  return total <= 0 ? 0 : static_cast<int>((total - 1) / chunk_size + 1);
}

// Only the last chunk can be short: with total 10 and chunk_size 4, chunk 2 has min(4, 10 - 8) = 2
// bytes. c must be below ChunkCount.
int64_t ChunkLength(int c, int64_t total, int64_t chunk_size) {
  return std::min(chunk_size, total - static_cast<int64_t>(c) * chunk_size);
}

// The chunks [first, last] a byte range [offset, offset + length) touches.
std::pair<int, int> ChunksOf(int64_t offset, int64_t length, int64_t chunk_size) {
  // length must be at least 1, since the last byte is offset + length - 1: offset 3, length 6 and
  // chunk_size 4 give chunks 0 to 8 / 4 = 2.
  return {static_cast<int>(offset / chunk_size), static_cast<int>((offset + length - 1) / chunk_size)};
}

// Chunks that hold bytes of a stored layer and none of a missing layer or of
// an entry the layout cannot write.
StoreFill Fillable(const ArchiveSummary& plan, const ArchiveLayout& layout, int64_t chunk_size,
                   const std::set<std::string>& stored, const std::vector<int>& skip) {
  const int n = ChunkCount(plan.total, chunk_size);
  std::vector<char> blocked(static_cast<size_t>(n), 0), touched(static_cast<size_t>(n), 0);
  auto mark = [&](std::vector<char>& v, int64_t offset, int64_t length) {
    if (length <= 0) return;
    auto [a, b] = ChunksOf(offset, length, chunk_size);
    for (int c = a; c <= b && c < n; ++c) v[static_cast<size_t>(c)] = 1;
  };
  // A chunk shared by a stored and a missing layer gets both marks, and blocked wins below. Empty
  // layers mark nothing, so they never hold a chunk back.
  for (const auto& l : plan.layers) mark(stored.contains(l.digest) ? touched : blocked, l.tar_data_offset, l.size);
  for (const auto& r : layout.HashedRegions()) mark(blocked, r.offset, r.length);
  for (int c : skip) {
    if (c >= 0 && c < n) blocked[static_cast<size_t>(c)] = 1;
  }
  StoreFill out;
  for (int c = 0; c < n; ++c) {
    // A chunk of headers or padding alone is not touched and stays with the network. Walking c
    // upwards keeps out.chunks sorted, which the binary search in FillFromStore relies on.
    if (touched[static_cast<size_t>(c)] && !blocked[static_cast<size_t>(c)]) {
      out.chunks.push_back(c);
      out.bytes += ChunkLength(c, plan.total, chunk_size);
    }
  }
  return out;
}

// Copies one stored blob into part at offset, hashing it on the way; false
// when it is gone or its bytes are not its digest's (then it is removed).
Result<bool> CopyBlob(const Ctx& ctx, blobstore::Store& store, const LayerInfo& layer, platform::File& part) {
  auto blob = store.OpenBlob(layer.digest, layer.size);
  if (!blob) return false;
  Sha256 h;
  std::vector<char> buf(kCopyBufferBytes);
  int64_t done = 0;
  while (done < layer.size) {
    // Interrupted: what is copied so far stays unclaimed, the blob is fine.
    if (ctx->Done()) return false;
    auto want = static_cast<size_t>(std::min<int64_t>(layer.size - done, static_cast<int64_t>(buf.size())));
    auto n = blob->ReadAt(std::span(buf.data(), want), done);
    // A failed or early-ending read leaves done short of layer.size, so the blob is discarded
    // below; a failed write to part returns an error and leaves the blob alone.
    if (!n || *n == 0) break;
    h.Update(std::string_view(buf.data(), *n));
    if (auto w = part.WriteAt(std::span<const char>(buf.data(), *n), layer.tar_data_offset + done); !w) {
      return Fail(w.error());
    }
    done += static_cast<int64_t>(*n);
  }
  (void)blob->Close();
  if (done == layer.size && h.FinishDigest() == layer.digest) return true;
  store.Discard(layer.digest);
  return false;
}

}  // namespace

StoreFill PlanStoreFill(const blobstore::Store& store, const ArchiveSummary& plan, const ArchiveLayout& layout,
                        int64_t chunk_size) {
  std::set<std::string> stored;
  for (const auto& l : plan.layers) {
    if (l.size > 0 && store.Has(l.digest, l.size)) stored.insert(l.digest);
  }
  return Fillable(plan, layout, chunk_size, stored, {});
}

Result<StoreFill> FillFromStore(const Ctx& ctx, blobstore::Store& store, const ArchiveSummary& plan,
                                const ArchiveLayout& layout, int64_t chunk_size, const std::vector<int>& skip,
                                platform::File& part) {
  std::set<std::string> stored;
  for (const auto& l : plan.layers) {
    if (l.size > 0 && store.Has(l.digest, l.size)) stored.insert(l.digest);
  }
  // A first guess from names and sizes, used only to pick layers to copy; when it is empty, part
  // is not touched.
  StoreFill wanted = Fillable(plan, layout, chunk_size, stored, skip);
  if (wanted.chunks.empty()) return StoreFill{};
  std::set<std::string> copied;
  for (const auto& l : plan.layers) {
    if (!stored.contains(l.digest) || copied.contains(l.digest)) continue;
    // Only layers that a wanted chunk needs.
    auto [a, b] = ChunksOf(l.tar_data_offset, l.size, chunk_size);
    // Finds the first wanted chunk at or after a. With wanted chunks 2 and 5, a layer on chunks 3
    // to 4 finds 5, which is past b, and is not copied.
    auto it = std::lower_bound(wanted.chunks.begin(), wanted.chunks.end(), a);
    if (it == wanted.chunks.end() || *it > b) continue;
    auto ok = CopyBlob(ctx, store, l, part);
    if (!ok) return Fail(ok.error());
    // Tested before the insert, so a layer whose copy ends just as ctx does is left out too; those
    // copied earlier still count.
    if (ctx->Done()) break;
    if (*ok) copied.insert(l.digest);
  }
  if (auto r = layout.WriteKnown([&](std::string_view bytes, int64_t offset) {
        return part.WriteAt(std::span<const char>(bytes.data(), bytes.size()), offset);
      });
      !r) {
    return Fail(r.error());
  }
  // Judged again by copied, so a layer that failed now blocks the chunks it shares. With
  // chunk_size 4, layer A at bytes 2 to 5 copied and layer B at 6 to 9 failed, chunk 0 stays and
  // chunks 1 and 2 drop out.
  StoreFill out = Fillable(plan, layout, chunk_size, copied, skip);
  out.layers = std::move(copied);
  return out;
}

std::string StoreArchiveBlobs(blobstore::Store& store, const ArchiveSummary& plan, const tarplan::PlanPtr& tar_plan,
                              const std::string& archive_path) {
  auto full = [&] {
    return fmt::format("warning: the local cache {} is out of disk space; this pull's layers were not all stored",
                       store.Dir());
  };
  auto failed = [&](const Error& e) {
    return fmt::format("warning: the local cache {} could not store this pull's layers: {}", store.Dir(),
                       e.message());
  };
  // tar_plan may be null, and then no config is stored. A plan without layers is fine too: a
  // bundle's further configs are added that way.
  if (tar_plan && !tar_plan->config_bytes.empty()) {
    if (auto r = store.AddBytes(Sha256Digest(tar_plan->config_bytes), tar_plan->config_bytes); !r) {
      return platform::IsNoSpace(r.error()) ? full() : failed(r.error());
    }
  }
  auto archive = platform::File::Open(archive_path);
  if (!archive) return failed(archive.error());
  for (const auto& l : plan.layers) {
    if (l.size <= 0) continue;
    if (auto r = store.AddFromFile(l.digest, *archive, l.tar_data_offset, l.size); !r) {
      return platform::IsNoSpace(r.error()) ? full() : failed(r.error());
    }
  }
  (void)archive->Close();
  // Reached only when every add succeeded; an earlier failure returns its warning without
  // trimming.
  if (auto r = store.Trim(); !r) return failed(r.error());
  return "";
}

}  // namespace calvane::multipull
