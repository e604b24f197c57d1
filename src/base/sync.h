// A mutex whose waiters give up when their context ends, so a task queued
// behind another task's slow network call can still be cancelled.
//
//   CtxLock lock(mu);
//   if (auto r = lock.Lock(ctx); !r) return Fail(r.error());
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace calvane {

class CtxMutex {
 public:
  // Takes the mutex, or fails with ctx's error once ctx has ended (also when
  // it had ended before the call, even if the mutex is free: a cancelled
  // caller starts no new work).
  Result<void> Lock(const Ctx& ctx);
  void Unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool locked_ = false;
};

// Unlocks a CtxMutex on every way out.
class CtxLock {
 public:
  explicit CtxLock(CtxMutex& m) : m_(m) {}
  ~CtxLock() { Unlock(); }
  CtxLock(const CtxLock&) = delete;
  CtxLock& operator=(const CtxLock&) = delete;

  Result<void> Lock(const Ctx& ctx) {
    auto r = m_.Lock(ctx);
    if (r) held_ = true;
    return r;
  }
  void Unlock() {
    if (held_) m_.Unlock();
    held_ = false;
  }
  bool held() const { return held_; }

 private:
  CtxMutex& m_;
  bool held_ = false;
};

}  // namespace calvane
