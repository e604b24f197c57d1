// What one resume save costs on a 16 GiB plan (2048 chunks of 8 MiB, 64
// layers): the completed list taken from the scheduler, the record encoded,
// written, flushed and renamed over the last one. Prints the median and the
// slowest of the saves at a few fill levels, and the share of one second a
// save a second takes. The part file's own flush is not counted: it writes
// what the disk has to take anyway.
//
//   build/bench/engine/engine_state_save_bench [FOLDER]   (default: /tmp)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/sha256.h"
#include "multipull/engine/scheduler.h"
#include "multipull/engine/state.h"

namespace calvane::multipull {
namespace {

constexpr int64_t kChunkBytes = 8 * 1024 * 1024;
constexpr int64_t kTotal = int64_t{16} * 1024 * 1024 * 1024;
constexpr int kLayers = 64;
constexpr int kSaves = 40;

int Main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(argc > 1 ? argv[1] : "/tmp") / ("state-save-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "image.tar.part.state.json").string();
  const int64_t chunks = kTotal / kChunkBytes;

  ResumeState shape;
  shape.image = "registry.example/team/app:v1";
  shape.platform = "linux/amd64";
  shape.resolved_digest = Sha256Digest("manifest");
  shape.etag = "\"" + Sha256Digest("etag") + "\"";
  shape.total = kTotal;
  shape.plan_hash = Sha256Digest("plan");
  shape.chunk_size = kChunkBytes;
  for (int i = 0; i < kLayers; ++i) {
    shape.layers.push_back({Sha256Digest(std::to_string(i)), kTotal / kLayers - 1536, 1536 + i * (kTotal / kLayers)});
  }
  auto reserve = StateReserve::Create(path, 2 * MaxResumeStateBytes(shape, chunks));
  if (!reserve) {
    std::fprintf(stderr, "reserve: %s\n", reserve.error().message().c_str());
    return 1;
  }
  auto sched = NewScheduler({.total = kTotal, .gateway_ids = {"oci:registry"}, .chunk_size = kChunkBytes});
  if (!sched) {
    std::fprintf(stderr, "scheduler: %s\n", sched.error().message().c_str());
    return 1;
  }

  std::printf("resume save, 16 GiB plan (%lld chunks, %d layers), %d saves per row, in %s\n",
              static_cast<long long>(chunks), kLayers, kSaves, dir.c_str());
  std::printf("%-16s %12s %12s %12s %14s\n", "completed", "bytes", "median ms", "max ms", "share of 1 s");
  std::vector<int> restore;
  int next = 0;
  for (int percent : {0, 50, 100}) {
    const int want = static_cast<int>(chunks * percent / 100);
    // Every other chunk first, so the list is as long as it gets.
    for (; next < want; ++next) {
      const int64_t half = chunks / 2;
      restore.push_back(static_cast<int>(next < half ? 2 * next : 2 * (next - half) + 1));
    }
    auto fresh = NewScheduler({.total = kTotal, .gateway_ids = {"oci:registry"}, .chunk_size = kChunkBytes});
    if (!fresh || !(*fresh)->Restore(restore)) {
      std::fprintf(stderr, "restore failed\n");
      return 1;
    }
    std::vector<double> ms;
    for (int i = 0; i < kSaves; ++i) {
      auto start = std::chrono::steady_clock::now();
      ResumeState st = shape;
      for (int c : (*fresh)->CompletedChunks()) st.completed_chunks.push_back(c);
      if (auto r = SaveResumeStateReserved(path, &st, reserve->get()); !r) {
        std::fprintf(stderr, "save: %s\n", r.error().message().c_str());
        return 1;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    std::printf("%5d%% %9d %12lld %12.2f %12.2f %13.2f%%\n", percent, want,
                static_cast<long long>(fs::file_size(path)), median, ms.back(), median / 10.0);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace
}  // namespace calvane::multipull

int main(int argc, char** argv) { return calvane::multipull::Main(argc, argv); }
