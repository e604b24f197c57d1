/*
 * Checks a latency recorder that answers quantiles from buckets, so expected values are compared
 * with a tolerance instead of exactly. Samples go in through Add, and Count, Quantile and Summary
 * read them back, also after adds from several threads.
 */
#include "multipull/assist/latency.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace calvane::multipull {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Keeps fractions: 5 microseconds become 0.005.
double Ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(LatencyRecordTest, QuantilesLandWithinABucketOfTheTrueValue) {
  struct Case {
    const char* name;
    std::vector<Duration> samples;
    double q;
    double want_ms;
  } cases[] = {
      {"single sample", {milliseconds(3)}, 0.5, 3},
      {"below the first power of two", {microseconds(5), microseconds(5), microseconds(5)}, 0.99, 0.005},
      // 98 fast answers and two slow ones: the p99 is a slow one, the median a fast one.
      {"p99 sees the slow tail", [] {
         std::vector<Duration> v(98, microseconds(200));
         v.push_back(milliseconds(40));
         v.push_back(milliseconds(40));
         return v;
       }(), 0.99, 40},
      {"median of a spread", [] {
         std::vector<Duration> v;
         // Samples run from 10 to 10010 microseconds; the middle one of 1001 is the 501st, 5.01
         // ms.
         for (int i = 1; i <= 1001; ++i) v.push_back(microseconds(i * 10));
         return v;
       }(), 0.5, 5.01},
      {"hours stay in range", {std::chrono::hours(3)}, 0.5, 3 * 3600 * 1000.0},
  };
  for (const auto& c : cases) {
    LatencyRecord r;
    for (auto d : c.samples) r.Add(d);
    EXPECT_EQ(r.Count(), static_cast<int64_t>(c.samples.size())) << c.name;
    // Allows 9% for the bucket width, plus 0.001 ms for tiny values: 40 ms may be off by 3.601 ms.
    EXPECT_NEAR(Ms(r.Quantile(c.q)), c.want_ms, c.want_ms * 0.09 + 0.001) << c.name;
  }
}

TEST(LatencyRecordTest, SummaryNamesCountMedianAndP99OrNothing) {
  LatencyRecord r;
  EXPECT_EQ(r.Summary("lease answers"), "");
  EXPECT_EQ(r.Quantile(0.5), Duration::zero());
  for (int i = 0; i < 99; ++i) r.Add(microseconds(4));
  r.Add(milliseconds(1));
  // Of 100 samples, the 99th in order is still a 4 microsecond one, so the single slow sample does
  // not show.
  EXPECT_EQ(r.Summary("lease answers"), "100 lease answers, median 0.00 ms, p99 0.00 ms");
  r.Add(milliseconds(1));
  r.Add(milliseconds(1));
  // Now three of 102 are slow and p99 reaches them. It prints 0.99 for a 1 ms sample because a
  // bucket's value stands in for it.
  EXPECT_EQ(r.Summary("lease answers"), "102 lease answers, median 0.00 ms, p99 0.99 ms");
}

TEST(LatencyRecordTest, ConcurrentAddsAreAllCounted) {
  LatencyRecord r;
  {
    // The block's end destroys the vector, which joins the threads before anything is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&r, t] {
        for (int i = 0; i < 10000; ++i) r.Add(microseconds(100 * (t + 1)));
      });
    }
  }
  EXPECT_EQ(r.Count(), 40000);
  EXPECT_NEAR(Ms(r.Quantile(1.0)), 0.4, 0.4 * 0.09);
  // A quarter of the samples, 10000 of 40000, are 0.1 ms, so this quantile sits on the last of
  // them.
  EXPECT_NEAR(Ms(r.Quantile(0.25)), 0.1, 0.1 * 0.09);
}

}  // namespace
}  // namespace calvane::multipull
