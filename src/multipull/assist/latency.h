// A bounded record of how long requests took: log-linear buckets (eight per
// power of two, so a quantile is within about 9% of the true value) of
// atomic counters, cheap enough to take on every request of a long pull.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "base/timer.h"

namespace calvane::multipull {

class LatencyRecord {
 public:
  void Add(Duration d);
  int64_t Count() const { return count_.load(std::memory_order_relaxed); }
  // The q-quantile (0 < q <= 1) as the middle of its bucket; 0 with no samples.
  Duration Quantile(double q) const;
  // "N lease answers, median X ms, p99 Y ms" for what; "" with no samples.
  std::string Summary(const std::string& what) const;

 private:
  static constexpr int kSubBuckets = 8;
  static constexpr int kPowers = 40;  // microseconds up to 2^40, past any real wait
  static int Bucket(int64_t micros);
  static double BucketMiddle(int bucket);

  std::array<std::atomic<int64_t>, kSubBuckets * kPowers> buckets_{};
  std::atomic<int64_t> count_{0};
};

}  // namespace calvane::multipull
