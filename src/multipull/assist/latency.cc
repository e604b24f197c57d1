#include "multipull/assist/latency.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>

namespace calvane::multipull {

// Values below kSubBuckets microseconds have a bucket each; above, each power
// of two is split into kSubBuckets equal parts.
int LatencyRecord::Bucket(int64_t micros) {
  if (micros < kSubBuckets) return static_cast<int>(std::max<int64_t>(micros, 0));
  const int p = std::bit_width(static_cast<uint64_t>(micros)) - 1;  // >= 3
  const int sub = static_cast<int>((micros >> (p - 3)) & (kSubBuckets - 1));
  return std::min((p - 2) * kSubBuckets + sub, kSubBuckets * kPowers - 1);
}

double LatencyRecord::BucketMiddle(int bucket) {
  if (bucket < kSubBuckets) return bucket;
  const int p = bucket / kSubBuckets + 2;
  const int sub = bucket % kSubBuckets;
  const double width = static_cast<double>(int64_t{1} << (p - 3));
  return (kSubBuckets + sub) * width + width / 2;
}

void LatencyRecord::Add(Duration d) {
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  buckets_[Bucket(micros)].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

Duration LatencyRecord::Quantile(double q) const {
  int64_t total = 0;
  for (const auto& b : buckets_) total += b.load(std::memory_order_relaxed);
  if (total == 0) return Duration::zero();
  // The smallest value that at least q of the samples do not exceed.
  const auto rank = std::max<int64_t>(1, static_cast<int64_t>(q * static_cast<double>(total) + 0.999999));
  int64_t seen = 0;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    seen += buckets_[i].load(std::memory_order_relaxed);
    if (seen >= rank) {
      return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::micro>(BucketMiddle(static_cast<int>(i))));
    }
  }
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::micro>(BucketMiddle(static_cast<int>(buckets_.size()) - 1)));
}

std::string LatencyRecord::Summary(const std::string& what) const {
  const int64_t n = Count();
  if (n == 0) return "";
  auto ms = [](Duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  return fmt::format("{} {}, median {:.2f} ms, p99 {:.2f} ms", n, what, ms(Quantile(0.5)), ms(Quantile(0.99)));
}

}  // namespace calvane::multipull
