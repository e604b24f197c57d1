// Byte sources for tests: a reproducible pseudo-random pattern, and a reader
// that holds back its data at a gate until the test releases it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace calvane::testing {

// n bytes from a linear congruential generator; equal seeds give equal bytes.
inline std::string Pattern(int64_t n, uint32_t seed = 7) {
  std::string s(static_cast<size_t>(n), '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Serves data, but stops before byte `gate` until released; a blocked read
// wakes with ErrClosed when interrupted (as a request whose context ends).
class GateReader : public Reader {
 public:
  GateReader(std::string data, size_t gate) : data_(std::move(data)), gate_(gate) {}
  Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    if (pos_ >= gate_ && !released_) {
      at_gate_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ || interrupted_; });
    }
    if (interrupted_) return Fail(kErrClosed);
    if (pos_ >= data_.size()) return Fail(kErrEOF);
    const size_t limit = released_ ? data_.size() : gate_;
    const size_t n = std::min(buf.size(), limit - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void Interrupt() {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    cv_.notify_all();
  }
  bool WaitAtGate(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return at_gate_; });
  }
  size_t pos() {
    std::lock_guard lock(mu_);
    return pos_;
  }
  bool WaitInterrupted(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return interrupted_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  size_t gate_;
  size_t pos_ = 0;
  bool at_gate_ = false;
  bool released_ = false;
  bool interrupted_ = false;
};

}  // namespace calvane::testing
