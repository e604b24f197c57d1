// Range read throughput over a multi-gigabyte plan whose layers live in
// memory. Besides MiB/s it reports how many bytes the layer streams wrote per
// layer byte served, and how many of them landed outside the caller's buffer
// (a staging copy); the range reader should add none.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/sha256.h"
#include "tarplan/plan.h"

namespace calvane::tarplan {
namespace {

// kMiB is an integer here, so sizes and offsets stay exact; Report casts to double before dividing
// by it.
constexpr int64_t kMiB = 1048576;
constexpr int64_t kPatternBytes = kMiB;
constexpr size_t kCallerBufferBytes = 256 * 1024;
constexpr int64_t kChunkBytes = 8 * kMiB;

// Built once, on first use, and then shared by all streams. Layer contents thus cost one memcpy
// and no storage beyond 1 MiB, however large the plan is.
const std::vector<char>& Pattern() {
  static const std::vector<char> kP = [] {
    std::vector<char> v(kPatternBytes);
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<char>(i * 131 + 7);
    return v;
  }();
  return kP;
}

// The pointers mark the caller's buffer, so that buffer must not be resized or moved while the
// stats are in use. staged is a part of written, not an addition to it.
struct CopyStats {
  const char* buf_begin = nullptr;
  const char* buf_end = nullptr;
  int64_t written = 0;  // bytes the layer streams wrote
  int64_t staged = 0;   // of those, bytes written outside the caller's buffer
};

// Serves blob bytes from a repeating pattern straight into the given buffer.
class PatternStream : public ReadCloser {
 public:
  // skip is the first blob position served and end_ is exclusive: skip 100 with length 50 serves
  // bytes 100 to 149. The stats are held by reference and must outlive the stream.
  PatternStream(int64_t skip, int64_t length, CopyStats& stats) : pos_(skip), end_(skip + length), stats_(stats) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= end_) return Fail(kErrEOF);
    int64_t at = pos_ % kPatternBytes;
    // A read stops at the buffer's end, the range's end or the pattern's end, whichever is
    // nearest. At position 1048000 only 576 pattern bytes remain, so a 256 KiB buffer gets 576
    // bytes and the next read starts at pattern offset 0.
    size_t n = static_cast<size_t>(std::min({static_cast<int64_t>(buf.size()), end_ - pos_, kPatternBytes - at}));
    std::memcpy(buf.data(), Pattern().data() + at, n);
    stats_.written += static_cast<int64_t>(n);
    // A write counts as staged unless it lies wholly inside the caller's buffer.
    if (buf.data() < stats_.buf_begin || buf.data() + n > stats_.buf_end) stats_.staged += static_cast<int64_t>(n);
    pos_ += static_cast<int64_t>(n);
    return n;
  }
  Result<void> Close() override { return Ok(); }

 private:
  int64_t pos_, end_;
  CopyStats& stats_;
};

class SyntheticLayer : public oci::Layer {
 public:
  // The digest is made from the index, not from the contents, so no gigabytes are hashed and
  // layers of equal size still differ.
  SyntheticLayer(int64_t size, int index) : size_(size), digest_(Sha256Digest("layer " + std::to_string(index))) {}
  Result<std::string> Digest() const override { return digest_; }
  Result<int64_t> Size() const override { return size_; }
  Result<std::string> MediaType() const override { return std::string("application/vnd.oci.image.layer.v1.tar+gzip"); }
  Result<std::string> DiffID() const override { return digest_; }
  // Layer bytes come from the opener in Drain instead; anything that asks the layer itself for
  // them gets an error.
  Result<ReadCloserPtr> Compressed() const override { return Fail("not used"); }

 private:
  int64_t size_;
  std::string digest_;
};

class SyntheticImage : public oci::Image {
 public:
  // The config is one repeated character of the wanted length. ConfigName hashes those bytes and
  // ParsedManifest reports their length, so the three views of the config agree.
  SyntheticImage(std::vector<int64_t> sizes, int64_t config_bytes) : config_(static_cast<size_t>(config_bytes), '{') {
    for (size_t i = 0; i < sizes.size(); i++) layers_.push_back(std::make_shared<SyntheticLayer>(sizes[i], static_cast<int>(i)));
  }
  Result<std::string> ManifestDigest() const override { return Sha256Digest("synthetic"); }
  Result<std::string> ConfigName() const override { return Sha256Digest(config_); }
  Result<std::string> RawConfig() const override { return config_; }
  Result<oci::Manifest> ParsedManifest() const override {
    oci::Manifest m;
    m.config.size = static_cast<int64_t>(config_.size());
    // Dereferenced without a check because SyntheticLayer returns a value from both calls in every
    // case.
    for (const auto& l : layers_) m.layers.push_back({.size = *l->Size(), .digest = *l->Digest()});
    return m;
  }
  Result<std::vector<oci::LayerPtr>> Layers() const override { return layers_; }

 private:
  std::string config_;
  std::vector<oci::LayerPtr> layers_;
};

// About 3 GiB: large layers, odd sizes that leave padding, an empty layer.
const Plan& BigPlan() {
  // Built once and shared by the benchmarks, which fetch it before their timed loops, so building
  // is not measured.
  static const Plan kPlan = [] {
    std::vector<int64_t> sizes;
    // Tar pads file data to 512-byte blocks, and 4099 is 3 more than a multiple of 512. Layer 0
    // therefore ends on a block boundary, while layer 1 runs 3 bytes over and needs 509 bytes of
    // padding.
    for (int i = 0; i < 20; i++) sizes.push_back(150 * kMiB + i * 4099);
    sizes.push_back(0);
    sizes.push_back(777);
    SyntheticImage img(sizes, 3 * kMiB + 5);
    return *Build({"registry.example/bench/app:1", false}, "linux/amd64", img);
  }();
  return kPlan;
}

// served counts all archive bytes, layer_served only those from layers. layer_writes_per_byte is 1
// when each served layer byte was written once by a stream; with no layer bytes it is set to 0 to
// avoid dividing by zero.
void Report(benchmark::State& state, int64_t served, const CopyStats& stats, int64_t layer_served) {
  state.SetBytesProcessed(served);
  state.counters["MiB/s"] = benchmark::Counter(static_cast<double>(served) / kMiB, benchmark::Counter::kIsRate);
  state.counters["layer_writes_per_byte"] =
      layer_served ? static_cast<double>(stats.written) / static_cast<double>(layer_served) : 0;
  state.counters["staged_bytes"] = static_cast<double>(stats.staged);
}

// Sums the overlap of each layer's data with the range; end is inclusive, hence the + 1. For range
// 0 to 999 and a 777-byte layer at offset 512, that is min(1000, 1289) - 512 = 488. Layers outside
// the range would give a negative number, which max turns into 0.
int64_t LayerBytesIn(const Plan& plan, int64_t start, int64_t end) {
  int64_t n = 0;
  for (const auto& l : plan.layers) {
    n += std::max<int64_t>(0, std::min(end + 1, l.tar_data_offset + l.size) - std::max(start, l.tar_data_offset));
  }
  return n;
}

// Reads the inclusive range through buf and returns the bytes got, or -1 if it can't be opened.
// The loop ends on any read error, end of data included, so a caller that cares about a short
// range must compare the count, as BmWholeArchive does.
int64_t Drain(const Plan& plan, int64_t start, int64_t end, std::vector<char>& buf, CopyStats& stats) {
  // The layer argument is ignored because all layers share one pattern; only the position and
  // length matter.
  auto open = [&stats](const LayerPlan&, int64_t skip, int64_t length) -> Result<ReadCloserPtr> {
    return ReadCloserPtr(std::make_unique<PatternStream>(skip, length, stats));
  };
  auto r = plan.OpenRange(start, end, open);
  if (!r) return -1;
  int64_t got = 0;
  for (;;) {
    auto n = (*r)->Read(buf);
    if (!n) break;
    got += static_cast<int64_t>(*n);
  }
  (void)(*r)->Close();
  return got;
}

void BmWholeArchive(benchmark::State& state) {
  const Plan& plan = BigPlan();
  std::vector<char> buf(kCallerBufferBytes);
  CopyStats stats{buf.data(), buf.data() + buf.size()};
  int64_t served = 0, layer_served = 0;
  for (auto _ : state) {
    // The range end is inclusive, so the whole archive ends at total - 1.
    int64_t got = Drain(plan, 0, plan.total - 1, buf, stats);
    if (got != plan.total) state.SkipWithError("short archive");
    served += got;
    layer_served += LayerBytesIn(plan, 0, plan.total - 1);
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["total_GiB"] = static_cast<double>(plan.total) / (1024.0 * kMiB);
  Report(state, served, stats, layer_served);
}
BENCHMARK(BmWholeArchive)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The engine's access pattern: every 8 MiB chunk opened as its own range.
void BmChunks(benchmark::State& state) {
  const Plan& plan = BigPlan();
  std::vector<char> buf(kCallerBufferBytes);
  CopyStats stats{buf.data(), buf.data() + buf.size()};
  int64_t served = 0, layer_served = 0;
  for (auto _ : state) {
    for (int64_t off = 0; off < plan.total; off += kChunkBytes) {
      // The last chunk is cut at the archive's end. With a total of 20 MiB, the ranges would end
      // at 8 MiB - 1, 16 MiB - 1 and 20 MiB - 1.
      int64_t end = std::min(off + kChunkBytes, plan.total) - 1;
      served += Drain(plan, off, end, buf, stats);
      layer_served += LayerBytesIn(plan, off, end);
    }
  }
  Report(state, served, stats, layer_served);
}
BENCHMARK(BmChunks)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Header, config and zero runs only: the range reader's own copy path.
void BmPlanMemoryOnly(benchmark::State& state) {
  const Plan& plan = BigPlan();
  const int64_t end = plan.layers[0].tar_data_offset - 1;  // config header, 3 MiB config, padding, first header
  std::vector<char> buf(kCallerBufferBytes);
  CopyStats stats{buf.data(), buf.data() + buf.size()};
  int64_t served = 0;
  for (auto _ : state) served += Drain(plan, 0, end, buf, stats);
  // The range stops one byte before the first layer's data, so no layer bytes are served and 0 is
  // passed for them.
  Report(state, served, stats, 0);
}
BENCHMARK(BmPlanMemoryOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace calvane::tarplan
