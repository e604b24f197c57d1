// Cancellation contexts: a tree of cancel signals with deadlines and cancel
// callbacks, so that a blocked read can be woken instead of polled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"
#include "base/timer.h"

namespace calvane {

// "context canceled"
extern const Error kErrCanceled;
// "context deadline exceeded"
extern const Error kErrDeadlineExceeded;

class Context;
using Ctx = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const;
  // ErrCanceled, ErrDeadlineExceeded (or a custom cause) once done; empty before.
  Error Err() const;
  std::optional<Instant> Deadline() const;

  // Calls fn once when the context is cancelled; at once (on this thread) when
  // it already is. Returns an ID for RemoveCancelCallback. Callbacks run
  // outside the context's lock and must be short.
  uint64_t AddCancelCallback(std::function<void()> fn);
  // Unregisters a callback. When the callback is running on another thread,
  // waits for it to return, so its captures may be destroyed afterwards.
  void RemoveCancelCallback(uint64_t id);

  // Waits until the context is done and its cancel callbacks have run (a
  // child's cancellation among them), or d has passed. True when done.
  // Done() turns true first, before the callbacks run.
  bool WaitFor(Duration d) const;
  void Wait() const;

  // Cancels with the given error (ErrCanceled when empty). First call wins.
  void Cancel(Error err = Error());

 private:
  Context() = default;
  friend Ctx Background();
  friend std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent);
  friend std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Instant deadline);
  static Ctx NewChild(const Ctx& parent);
  bool WaitOver() const;  // with mu_ held

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  std::optional<Instant> deadline_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t next_cb_ = 0;
  bool fired_ = false;       // Cancel has run every callback
  uint64_t running_cb_ = 0;  // callback being run by Cancel, 0 when none
  std::thread::id running_thread_;
  Ctx parent_;
  uint64_t parent_cb_ = 0;
  std::shared_ptr<Timer> timer_;
};

// The root context: never cancelled.
Ctx Background();
std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent);
std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Instant deadline);
std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Duration timeout);

// Keeps a CancelFunc and calls it when destroyed.
class CancelGuard {
 public:
  explicit CancelGuard(CancelFunc f) : f_(std::move(f)) {}
  ~CancelGuard() {
    if (f_) f_();
  }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  CancelFunc f_;
};

// Registers a cancel callback for the lifetime of the object.
class CancelRegistration {
 public:
  CancelRegistration(Ctx ctx, std::function<void()> fn) : ctx_(std::move(ctx)) {
    id_ = ctx_->AddCancelCallback(std::move(fn));
  }
  ~CancelRegistration() { ctx_->RemoveCancelCallback(id_); }
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;

 private:
  Ctx ctx_;
  uint64_t id_;
};

// Sleeps for d unless ctx is cancelled first; returns ctx's error then.
Result<void> SleepContext(const Ctx& ctx, Duration d);

}  // namespace calvane
