// A scripted response body for watchdog and probe tests: each step waits a
// while and then delivers some bytes; an interrupt wakes a waiting read with
// "context canceled", as a real HTTP body does when its request is cancelled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"

namespace calvane::multipull::testing {

struct BodyStep {
  Duration delay{};
  std::string data;
};

class ScriptedBody : public ReadCloser {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool interrupted = false;
    int closes = 0;
    int interrupts = 0;
    void Interrupt() {
      std::lock_guard lk(mu);
      interrupted = true;
      interrupts++;
      cv.notify_all();
    }
  };

  // After the last step the body ends with end_error (ErrEOF by default).
  explicit ScriptedBody(std::vector<BodyStep> steps, Error end_error = kErrEOF)
      : steps_(std::move(steps)), end_(std::move(end_error)), shared_(std::make_shared<Shared>()) {}

  std::shared_ptr<Shared> shared() const { return shared_; }
  CancelFunc Canceller() const {
    auto s = shared_;
    return [s] { s->Interrupt(); };
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (pending_.empty()) {
      if (next_ >= steps_.size()) return Fail(end_);
      const BodyStep& step = steps_[next_++];
      std::unique_lock lk(shared_->mu);
      if (shared_->cv.wait_for(lk, step.delay, [&] { return shared_->interrupted; })) return Fail(kErrCanceled);
      pending_ = step.data;
      if (pending_.empty()) return Fail(end_);
    }
    size_t n = std::min(buf.size(), pending_.size());
    std::copy_n(pending_.data(), n, buf.data());
    pending_.erase(0, n);
    return n;
  }

  Result<void> Close() override {
    std::lock_guard lk(shared_->mu);
    shared_->closes++;
    return Ok();
  }

 private:
  std::vector<BodyStep> steps_;
  size_t next_ = 0;
  std::string pending_;
  Error end_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace calvane::multipull::testing
