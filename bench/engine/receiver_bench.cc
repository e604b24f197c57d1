// Receiver figures, each next to a system tool doing the same work in the
// same run:
//   - part-file writes of 8 MiB chunks from 16 concurrent in-memory streams,
//     flushed to disk at the end, against dd with conv=fsync;
//   - verifyLayers over one layer, and over eight layers at once, against
//     openssl dgst -sha256 of the same file.
// Usage: engine_receiver_bench [MiB to write, default 512] [folder, default $TMPDIR or /tmp]
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "multipull/engine/receiver.h"
#include "multipull/engine/scheduler.h"

namespace calvane::multipull {
namespace {

constexpr int64_t kChunkBytes = 8 * 1024 * 1024;
constexpr int kStreams = 16;
constexpr double kMiB = 1024.0 * 1024.0;

using Seconds = std::chrono::duration<double>;

// Hands out one chunk's bytes from a shared pattern, the way a socket body
// fills the caller's buffer.
class PatternReader : public Reader {
 public:
  PatternReader(const std::string& pattern, int64_t length) : pattern_(pattern), left_(length) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return Fail(kErrEOF);
    const size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    const size_t at = static_cast<size_t>(pos_ % static_cast<int64_t>(pattern_.size()));
    const size_t first = std::min(n, pattern_.size() - at);
    std::memcpy(buf.data(), pattern_.data() + at, first);
    if (first < n) std::memcpy(buf.data() + first, pattern_.data(), n - first);
    pos_ += static_cast<int64_t>(n);
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  const std::string& pattern_;
  int64_t left_;
  int64_t pos_ = 0;
};

// Runs argv without a shell; returns the wall time, or a negative value on failure.
double RunTimed(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

void Print(const char* what, int64_t bytes, double seconds) {
  std::printf("%-44s %10.1f MiB/s  (%.0f MiB in %.3f s)\n", what, static_cast<double>(bytes) / kMiB / seconds,
              static_cast<double>(bytes) / kMiB, seconds);
}

int Main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 512;
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path base = argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp");
  const int64_t total = std::max<int64_t>(1, mib / 8) * kChunkBytes;
  std::string folder_template = (base / "calvane-receiver-bench-XXXXXX").string();
  if (!mkdtemp(folder_template.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path folder = folder_template;
  const std::string part = (folder / "bench.part").string();
  const std::string dd_out = (folder / "dd.out").string();

  std::string pattern(kChunkBytes + 4093, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 2654435761u) >> 13);

  auto sched = NewScheduler({.total = total, .gateway_ids = {"mem"}, .chunk_size = kChunkBytes});
  if (!sched) return std::fprintf(stderr, "%s\n", sched.error().message().c_str()), 1;
  auto rcv = NewReceiver(part, total, *sched);
  if (!rcv) return std::fprintf(stderr, "%s\n", rcv.error().message().c_str()), 1;

  std::atomic<int> failures{0};
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> streams;
    for (int i = 0; i < kStreams; ++i) {
      streams.emplace_back([&, i] {
        LeaseRequest req{"local/mem#" + std::to_string(i), {"mem"}, {}, {}};
        while (!(*sched)->Done()) {
          auto t = (*sched)->Lease(req);
          if (!t) return;  // nothing pending: the other streams finish the tail
          PatternReader body(pattern, t->length);
          if (!(*rcv)->Receive(Background(), t->id, body)) ++failures;
        }
      });
    }
  }
  if (auto r = (*rcv)->Sync(); !r) return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
  const double recv_seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  if (failures > 0 || !(*sched)->Done()) return std::fprintf(stderr, "receive failed\n"), 1;

  const double dd_seconds = RunTimed({"dd", "if=/dev/zero", "of=" + dd_out, "bs=8M",
                                      "count=" + std::to_string(total / kChunkBytes), "conv=fsync", "status=none"});
  std::printf("part file writes, %d streams of 8 MiB chunks, fsync at the end\n", kStreams);
  Print("  receiver", total, recv_seconds);
  if (dd_seconds > 0) {
    Print("  dd bs=8M conv=fsync", total, dd_seconds);
    std::printf("  receiver / dd: %.0f%%\n", 100.0 * dd_seconds / recv_seconds);
  }
  std::filesystem::remove(dd_out);

  // Verification over the file just written (in the page cache for both).
  Sha256 whole;
  {
    std::string buf(1 << 20, '\0');
    FILE* f = std::fopen(part.c_str(), "rb");
    size_t n;
    while (f && (n = std::fread(buf.data(), 1, buf.size(), f)) > 0) whole.Update(std::string_view(buf.data(), n));
    if (f) std::fclose(f);
  }
  const std::vector<LayerInfo> one = {{whole.FinishDigest(), total, 0}};
  auto t0 = std::chrono::steady_clock::now();
  auto v1 = (*rcv)->VerifyLayers(Background(), one);
  const double one_seconds = Seconds(std::chrono::steady_clock::now() - t0).count();
  if (!v1 || !v1->empty()) return std::fprintf(stderr, "verify of one layer failed\n"), 1;

  // Eight layers: digests are not checked here, only the hashing rate.
  std::vector<LayerInfo> eight;
  const int64_t part8 = total / 8;
  for (int i = 0; i < 8; ++i) eight.push_back({"sha256:none", part8, i * part8});
  t0 = std::chrono::steady_clock::now();
  auto v8 = (*rcv)->VerifyLayers(Background(), eight);
  const double eight_seconds = Seconds(std::chrono::steady_clock::now() - t0).count();
  if (!v8) return std::fprintf(stderr, "verify of eight layers failed\n"), 1;

  const double ssl_seconds = RunTimed({"sh", "-c", "openssl dgst -sha256 \"$0\" >/dev/null", part});
  std::printf("layer verification (SHA-256 over the part file)\n");
  Print("  verifyLayers, one layer", total, one_seconds);
  Print("  verifyLayers, eight layers", part8 * 8, eight_seconds);
  if (ssl_seconds > 0) {
    Print("  openssl dgst -sha256", total, ssl_seconds);
    std::printf("  one layer / openssl: %.0f%%\n", 100.0 * ssl_seconds / one_seconds);
  }

  (void)(*rcv)->Close();
  std::filesystem::remove_all(folder);
  return 0;
}

}  // namespace
}  // namespace calvane::multipull

int main(int argc, char** argv) { return calvane::multipull::Main(argc, argv); }
