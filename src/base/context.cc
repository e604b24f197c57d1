/*
 * Passes cancellation and deadlines down a tree of contexts. A child keeps its parent alive and
 * registers a callback there, so cancelling the parent cancels the child before the parent's own
 * waiters wake. Cancel records the error first, then runs the callbacks with mu_ released, then
 * sets fired_; Done can therefore be true while Wait still blocks.
 */
#include "base/context.h"

#include <vector>

namespace calvane {

const Error kErrCanceled = Error::Sentinel("context canceled");
const Error kErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

Context::~Context() {
  if (parent_ && parent_cb_) parent_->RemoveCancelCallback(parent_cb_);
  if (timer_) timer_->Stop();
}

bool Context::Done() const {
  std::lock_guard lk(mu_);
  return static_cast<bool>(err_);
}

Error Context::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

std::optional<Instant> Context::Deadline() const {
  std::lock_guard lk(mu_);
  return deadline_;
}

uint64_t Context::AddCancelCallback(std::function<void()> fn) {
  std::unique_lock lk(mu_);
  if (err_) {
    // Released first because the callback may lock this context again, as a child's does through
    // Err(). The 0 returned means there is nothing to remove.
    lk.unlock();
    fn();
    return 0;
  }
  uint64_t id = ++next_cb_;
  callbacks_.emplace(id, std::move(fn));
  return id;
}

void Context::RemoveCancelCallback(uint64_t id) {
  if (id == 0) return;
  std::unique_lock lk(mu_);
  callbacks_.erase(id);
  // Once this returns, the callback is no longer running on another thread, so what it uses can be
  // freed. A callback that removes itself skips the wait, which would never end.
  if (running_cb_ == id && running_thread_ != std::this_thread::get_id()) {
    cv_.wait(lk, [&] { return running_cb_ != id; });
  }
}

// A callback that waits on its own context must not wait for itself.
bool Context::WaitOver() const {
  return fired_ || (err_ && running_cb_ != 0 && running_thread_ == std::this_thread::get_id());
}

bool Context::WaitFor(Duration d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return WaitOver(); });
}

void Context::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return WaitOver(); });
}

void Context::Cancel(Error err) {
  if (!err) err = kErrCanceled;
  std::unique_lock lk(mu_);
  // The first error stays; a later call returns at once, even while callbacks are still running.
  if (err_) return;
  err_ = err;
  // Waiters wake only after the callbacks, so code waiting for the end of a
  // context sees their effects. Callbacks run one at a time, outside the
  // lock, so a callback may touch this context (or a child's).
  while (!callbacks_.empty()) {
    auto it = callbacks_.begin();
    uint64_t id = it->first;
    auto fn = std::move(it->second);
    callbacks_.erase(it);
    running_cb_ = id;
    running_thread_ = std::this_thread::get_id();
    lk.unlock();
    fn();
    lk.lock();
    running_cb_ = 0;
    cv_.notify_all();
  }
  fired_ = true;
  cv_.notify_all();
  // Stopped after unlocking, since the timer's own callback takes mu_ through Cancel.
  auto timer = std::move(timer_);
  lk.unlock();
  if (timer) timer->Stop();
}

Ctx Background() {
  static Ctx bg(new Context());
  return bg;
}

Ctx Context::NewChild(const Ctx& parent) {
  Ctx c(new Context());
  c->parent_ = parent;
  {
    std::lock_guard lk(parent->mu_);
    c->deadline_ = parent->deadline_;
  }
  // A weak pointer keeps the parent's callback from prolonging the child's life. While the child
  // can be locked it holds the parent, so parent_raw is valid.
  std::weak_ptr<Context> weak = c;
  c->parent_cb_ = parent->AddCancelCallback([weak, parent_raw = parent.get()] {
    if (auto child = weak.lock()) child->Cancel(parent_raw->Err());
  });
  return c;
}

std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent) {
  Ctx c = Context::NewChild(parent);
  std::weak_ptr<Context> weak = c;
  return {c, [weak] {
            if (auto child = weak.lock()) child->Cancel(kErrCanceled);
          }};
}

std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Instant deadline) {
  Ctx c = Context::NewChild(parent);
  std::weak_ptr<Context> weak = c;
  bool expired = false;
  {
    std::lock_guard lk(c->mu_);
    // A child cannot outlast its parent: with 5 s left there, asking for 10 s keeps 5 s.
    if (!c->deadline_ || deadline < *c->deadline_) c->deadline_ = deadline;
    expired = *c->deadline_ <= Now();
    if (!expired && !c->err_) {
      c->timer_ = Timer::AfterFunc(*c->deadline_ - Now(), [weak] {
        if (auto child = weak.lock()) child->Cancel(kErrDeadlineExceeded);
      });
    }
  }
  // Called outside the block above because Cancel locks mu_ itself.
  if (expired) c->Cancel(kErrDeadlineExceeded);
  return {c, [weak] {
            if (auto child = weak.lock()) child->Cancel(kErrCanceled);
          }};
}

std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Duration timeout) {
  return WithDeadline(parent, Now() + timeout);
}

Result<void> SleepContext(const Ctx& ctx, Duration d) {
  // True means the context ended before d passed.
  if (ctx->WaitFor(d)) return Fail(ctx->Err());
  return Ok();
}

}  // namespace calvane
