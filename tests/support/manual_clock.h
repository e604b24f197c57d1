// A clock that tests move by hand. Its instant and wall time start at the
// machine's (or stand where given) and only move when the test says:
// Advance moves both, StepWall only the wall time, as an operator or a time
// daemon would. Waits re-check every few real milliseconds, so an Advance
// wakes them.
#pragma once

#include <chrono>
#include <mutex>

#include "base/clock.h"

namespace calvane::testing {

class ManualClock final : public TimeSource {
 public:
  ManualClock() : now_(calvane::Now()), wall_(calvane::WallNow()) {}
  ManualClock(Instant now, Time wall) : now_(now), wall_(wall) {}

  Instant Now() const override {
    std::lock_guard lock(mu_);
    ++reads_;
    return now_;
  }
  Time Wall() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                 const std::function<bool()>& stop) const override {
    using namespace std::chrono_literals;
    while (!stop() && Now() < deadline) cv.wait_for(lock, 5ms, stop);
  }

  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<Time::duration>(d);
  }
  void StepWall(Duration d) {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<Time::duration>(d);
  }
  // How often Now() was read: once a loop has, its tickers count from then.
  int Reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  mutable std::mutex mu_;
  Instant now_;
  Time wall_;
  mutable int reads_ = 0;
};

}  // namespace calvane::testing
