// One-shot timers that can be re-armed and stopped. All timers share one
// background thread; callbacks run on it and must be short (cancel a context,
// close a body, notify a condition variable).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"

namespace calvane {

class Timer {
 public:
  // Starts a timer that calls fn once after d.
  static std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Prevents the pending firing. True when the timer was pending. A callback
  // already running is not waited for.
  bool Stop();
  // Re-arms the timer to fire after d. True when it was pending.
  bool Reset(Duration d);

 private:
  Timer() = default;
  uint64_t id_ = 0;
  std::function<void()> fn_;
  friend class TimerQueue;
};

}  // namespace calvane
