#include "base/sync.h"

namespace calvane {

Result<void> CtxMutex::Lock(const Ctx& ctx) {
  if (ctx->Done()) return Fail(ctx->Err());
  {
    std::lock_guard lk(mu_);
    if (!locked_) {
      locked_ = true;
      return Ok();
    }
  }
  // The wake-up is registered and removed without mu_ held: a context that
  // has already ended runs it at once on this thread, and removing it waits
  // for a run on another thread, which needs mu_ to finish.
  CancelRegistration wake(ctx, [this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !locked_ || ctx->Done(); });
  if (ctx->Done()) {
    // An unlock that came at the same moment may have woken only this
    // waiter; pass it on.
    if (!locked_) cv_.notify_one();
    return Fail(ctx->Err());
  }
  locked_ = true;
  return Ok();
}

void CtxMutex::Unlock() {
  {
    std::lock_guard lk(mu_);
    locked_ = false;
  }
  cv_.notify_one();
}

}  // namespace calvane
