/*
 * Implements the system time source and converts between monotonic and wall time by carrying the
 * distance from now across the two clocks.
 */
#include "base/clock.h"

namespace calvane {
namespace {

class MachineClock final : public TimeSource {
 public:
  Instant Now() const override { return Clock::now(); }
  Time Wall() const override { return std::chrono::system_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                 const std::function<bool()>& stop) const override {
    cv.wait_until(lock, deadline, stop);
  }
};

}  // namespace

Time TimeSource::ToWall(Instant t) const {
  if (IsZeroTime(t)) return Time{};
  // An instant 5 s ahead becomes wall time plus 5 s; a wall clock step between conversions changes
  // the result.
  return Wall() + std::chrono::duration_cast<Time::duration>(t - Now());
}

Instant TimeSource::FromWall(Time t) const {
  if (IsZeroTime(t)) return Instant{};
  return Now() + std::chrono::duration_cast<Instant::duration>(t - Wall());
}

const TimeSource& SystemClock() {
  static const MachineClock kClock;
  return kClock;
}

}  // namespace calvane
