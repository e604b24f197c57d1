// Time in two kinds. Instant is monotonic: leases, cooldowns, stalls, timers
// and tickers measure on it, so a step of the wall clock moves none of them.
// Time is the wall clock, only for what goes on the wire, into files or to a
// person. Code that tests drive reads both through a TimeSource.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace calvane {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;
using Instant = Clock::time_point;

// Wall-clock time. The default value (the Unix epoch) stands for "never set"
// and is written as 0001-01-01T00:00:00Z.
using Time = std::chrono::system_clock::time_point;
inline bool IsZeroTime(Time t) { return t == Time{}; }
// The default Instant stands for "never".
inline bool IsZeroTime(Instant t) { return t == Instant{}; }

// The machine's monotonic time.
inline Instant Now() { return Clock::now(); }
// The machine's wall time.
inline Time WallNow() { return std::chrono::system_clock::now(); }

// The one shape in which clocks are handed in. Tests pass a clock they move
// by hand; everything else uses SystemClock().
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Instant Now() const = 0;
  virtual Time Wall() const = 0;
  // Waits on cv, whose mutex lock holds, until stop() holds or Now() reaches
  // deadline.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                         const std::function<bool()>& stop) const = 0;

  // The wall time of an instant near now, and back: for writing instants on
  // the wire. The zero value maps to the zero value.
  Time ToWall(Instant t) const;
  Instant FromWall(Time t) const;
};

// The machine's clocks. Lives for the whole program.
const TimeSource& SystemClock();

}  // namespace calvane
