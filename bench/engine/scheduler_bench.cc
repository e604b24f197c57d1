// Lease + Complete throughput of one scheduler: a 100 000-chunk table served
// to 64 lanes over three gateways, every lane keeping one lease in flight as
// a real pull does. Prints ops/s (one op = one Lease and its Complete).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "multipull/engine/scheduler.h"

namespace calvane::multipull {
namespace {

constexpr int kChunks = 100000;
constexpr int kLanes = 64;
constexpr int64_t kChunkBytes = 8 * 1024 * 1024;
const std::vector<std::string> kGateways = {"gw-a", "gw-b", "oci:registry"};

SchedulerPtr Fresh() {
  auto s = NewScheduler({.total = int64_t{kChunks} * kChunkBytes,
                         .gateway_ids = kGateways,
                         .priorities = {{"gw-a", 1}, {"gw-b", 1}, {"oci:registry", 2}},
                         .chunk_size = kChunkBytes});
  if (!s) {
    std::fprintf(stderr, "scheduler: %s\n", s.error().message().c_str());
    std::abort();
  }
  (*s)->ObserveGatewaySpeed("gw-a", 40e6);
  (*s)->ObserveGatewaySpeed("gw-b", 30e6);
  return *s;
}

LeaseRequest LaneRequest(int lane) {
  LeaseRequest r;
  r.lane_key = "local/lane#" + std::to_string(lane);
  r.ready_gateways = kGateways;
  r.gateway_speeds = {{"gw-a", 20e6 + lane}, {"gw-b", 25e6}};
  return r;
}

// One thread drives all 64 lanes in turn.
void BmLeaseComplete(benchmark::State& state) {
  std::vector<LeaseRequest> reqs;
  for (int i = 0; i < kLanes; ++i) reqs.push_back(LaneRequest(i));
  SchedulerPtr s = Fresh();
  std::vector<std::string> held(kLanes);
  int lane = 0;
  int64_t ops = 0;
  for (auto _ : state) {
    if (!held[lane].empty()) {
      auto c = s->Complete(held[lane]);
      benchmark::DoNotOptimize(c);
      held[lane].clear();
    }
    auto t = s->Lease(reqs[lane]);
    if (t) {
      held[lane] = t->id;
    } else if (s->Done()) {
      state.PauseTiming();
      s = Fresh();
      std::fill(held.begin(), held.end(), std::string());
      state.ResumeTiming();
    }
    ++ops;
    lane = (lane + 1) % kLanes;
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
}
BENCHMARK(BmLeaseComplete);

// Many threads share one scheduler, as workers and assist handlers do.
std::atomic<SchedulerPtr> g_shared;
std::atomic<bool> g_refreshing{false};

void BmLeaseCompleteContended(benchmark::State& state) {
  if (state.thread_index() == 0) g_shared.store(Fresh());
  const int lanes_per_thread = kLanes / state.threads();
  std::vector<LeaseRequest> reqs;
  for (int i = 0; i < lanes_per_thread; ++i) reqs.push_back(LaneRequest(state.thread_index() * lanes_per_thread + i));
  std::vector<std::string> held(reqs.size());
  size_t lane = 0;
  int64_t ops = 0;
  for (auto _ : state) {
    SchedulerPtr s = g_shared.load();
    if (!held[lane].empty()) {
      benchmark::DoNotOptimize(s->Complete(held[lane]));
      held[lane].clear();
    }
    auto t = s->Lease(reqs[lane]);
    if (t) {
      held[lane] = t->id;
    } else if (s->Done() && !g_refreshing.exchange(true)) {
      g_shared.store(Fresh());
      g_refreshing = false;
    }
    ++ops;
    lane = (lane + 1) % reqs.size();
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) g_shared.store(nullptr);
}
BENCHMARK(BmLeaseCompleteContended)->Threads(8)->Threads(64)->UseRealTime();

// The tail: nothing pending, so every lease is a backup decision over 64
// live leases; the backup is given up again so the state stays the same.
void BmTailBackupLease(benchmark::State& state) {
  std::vector<LeaseRequest> reqs;
  for (int i = 0; i < kLanes; ++i) reqs.push_back(LaneRequest(i));
  SchedulerPtr s = Fresh();
  std::vector<int> done;
  for (int i = 0; i < kChunks - kLanes; ++i) done.push_back(i);
  (void)s->Restore(done);
  for (int i = 0; i < kLanes; ++i) (void)s->Lease(reqs[static_cast<size_t>(i)]);
  int lane = 0;
  int64_t ops = 0;
  for (auto _ : state) {
    auto t = s->Lease(reqs[static_cast<size_t>(lane)]);
    if (t) (void)s->Fail(t->id);
    ++ops;
    lane = (lane + 1) % kLanes;
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
}
BENCHMARK(BmTailBackupLease);

}  // namespace
}  // namespace calvane::multipull
