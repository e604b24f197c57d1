// A context that ends a test's wait on its own: a fault that would make the
// code under test wait forever fails the test with a deadline instead of
// hanging until the test runner's time-out.
#pragma once

#include "base/context.h"

namespace calvane::testing {

class BoundedContext {
 public:
  explicit BoundedContext(Duration limit = std::chrono::seconds(60)) {
    auto [ctx, cancel] = WithTimeout(Background(), limit);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~BoundedContext() { cancel_(); }
  BoundedContext(const BoundedContext&) = delete;
  BoundedContext& operator=(const BoundedContext&) = delete;
  const Ctx& ctx() const { return ctx_; }
  operator const Ctx&() const { return ctx_; }

 private:
  Ctx ctx_;
  CancelFunc cancel_;
};

}  // namespace calvane::testing
