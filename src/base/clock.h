// Wall-clock time: the type that records and wire formats carry, and the
// clock that reads it.
#pragma once

#include <chrono>

namespace calvane {

// Wall-clock time. The default value (the Unix epoch) stands for "never set"
// and is written as 0001-01-01T00:00:00Z.
using Time = std::chrono::system_clock::time_point;
inline bool IsZeroTime(Time t) { return t == Time{}; }
inline Time Now() { return std::chrono::system_clock::now(); }

}  // namespace calvane
