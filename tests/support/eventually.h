// Waiting on a condition in tests: polled every 10 ms up to a generous
// bound, so a loaded machine is only slower, never failing.
#pragma once

#include <chrono>
#include <thread>

namespace calvane::testing {

template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace calvane::testing
