#include "base/context.h"

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.h"

namespace calvane {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelFlowsDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  // Cancelling the middle of three contexts shows both directions: the grandchild ends with it,
  // the parent stays live until its own cancel.
  cancel_child();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_TRUE(grandchild->Err().Is(kErrCanceled));
  EXPECT_EQ(grandchild->Err().message(), "context canceled");
  cancel_parent();
  EXPECT_TRUE(parent->Done());
  EXPECT_FALSE(Background()->Done());
}

TEST(Context, DeadlineFiresCallbacksAndPropagates) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  auto [child, cancel_child] = WithCancel(ctx);
  std::atomic<int> fired{0};
  std::promise<void> ran;
  child->AddCancelCallback([&] {
    // A second set_value on the promise would throw, so only the first run sets it and the count
    // reveals a repeat.
    if (fired++ == 0) ran.set_value();
  });
  EXPECT_TRUE(child->WaitFor(30s));
  EXPECT_TRUE(child->Err().Is(kErrDeadlineExceeded));
  EXPECT_EQ(ctx->Err().message(), "context deadline exceeded");
  // The error is set before the callbacks run on the timer's thread.
  ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(fired.load(), 1);
  ASSERT_TRUE(child->Deadline().has_value());
  cancel();  // later cancels change nothing
  EXPECT_TRUE(ctx->Err().Is(kErrDeadlineExceeded));
}

// Whoever waits for the end of a context sees what its callbacks did,
// including a child's callbacks; a callback may wait on its own context.
TEST(Context, WaitersWakeAfterTheCallbacksRan) {
  // The waiter may reach Wait before or after cancel starts; in either order it must stay blocked
  // until both callbacks have finished.
  for (int round = 0; round < 3; round++) {
    auto [ctx, cancel] = WithCancel(Background());
    auto [child, cancel_child] = WithCancel(ctx);
    std::atomic<bool> waiter_back{false}, overlap{false}, child_ran{false};
    ctx->AddCancelCallback([&] {
      EXPECT_TRUE(ctx->WaitFor(1s));  // its own context: no self-wait
      // Give a waiter that woke too early the time to come back.
      for (int i = 0; i < 200 && !waiter_back; i++) std::this_thread::sleep_for(1ms);
      overlap = waiter_back.load();
    });
    child->AddCancelCallback([&] { child_ran = true; });
    std::thread waiter([&, c = ctx] {
      c->Wait();
      EXPECT_TRUE(child_ran.load());
      waiter_back = true;
    });
    cancel();
    waiter.join();
    EXPECT_FALSE(overlap.load()) << "round " << round;
    EXPECT_TRUE(child->WaitFor(0s));
  }
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [p, cp] = WithTimeout(Background(), 1h);
  auto [c, cc] = WithTimeout(p, 2h);
  // The child asks for 2h under a parent with 1h, so its deadline is cut to the parent's exact
  // time point.
  EXPECT_EQ(*c->Deadline(), *p->Deadline());
  // A deadline one second in the past ends the context at creation, so Err is set without any
  // wait.
  auto [expired, ce] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_TRUE(expired->Err().Is(kErrDeadlineExceeded));
}

TEST(Context, CallbackOnDoneContextRunsAtOnceAndRemovedNeverRuns) {
  auto [ctx, cancel] = WithCancel(Background());
  int removed_calls = 0;
  uint64_t id = ctx->AddCancelCallback([&] { removed_calls++; });
  ctx->RemoveCancelCallback(id);
  cancel();
  EXPECT_EQ(removed_calls, 0);
  int late = 0;
  ctx->AddCancelCallback([&] { late++; });
  // The counter is a plain int read at once, so the callback has to finish inside
  // AddCancelCallback.
  EXPECT_EQ(late, 1);
}

// Removing a callback that another thread's Cancel is running waits until it
// has returned, so whatever it captured may go right after; a callback that
// removes itself does not wait for itself.
TEST(Context, RemovingARunningCallbackWaitsUntilItReturns) {
  auto [ctx, cancel] = WithCancel(Background());
  std::latch entered(1);
  std::promise<void> remove_returned;
  auto remove_returned_future = remove_returned.get_future();
  std::atomic<bool> callback_returned{false};
  uint64_t id = ctx->AddCancelCallback([&] {
    entered.count_down();
    // A removal that does not wait comes back meanwhile; one that waits
    // leaves this bound to run out.
    (void)remove_returned_future.wait_for(1s);
    callback_returned = true;
  });
  std::jthread canceller([&] { cancel(); });
  entered.wait();
  ctx->RemoveCancelCallback(id);
  EXPECT_TRUE(callback_returned.load()) << "the removal came back while the callback ran";
  remove_returned.set_value();
  canceller.join();

  auto [own, cancel_own] = WithCancel(Background());
  uint64_t self = 0;
  bool ran = false;
  self = own->AddCancelCallback([&] {
    own->RemoveCancelCallback(self);
    ran = true;
  });
  cancel_own();
  EXPECT_TRUE(ran);
}

TEST(Context, ConcurrentCancelAndWaiters) {
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<std::jthread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 8; i++) waiters.emplace_back([&, c = ctx] {
    c->Wait();
    woke++;
  });
  std::jthread a([&] { cancel(); });
  std::jthread b([&, c = ctx] { c->Cancel(); });
  a.join();
  b.join();
  // The counter is declared after the waiters and destroyed before them, so they are joined here
  // and not left to the jthread destructors.
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woke.load(), 8);
}

TEST(Context, SleepContextReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // Far past the test's own limit: only the cancel can end it in time.
  auto r = SleepContext(ctx, 10min);
  EXPECT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrCanceled));
}

TEST(Timer, StopAndReset) {
  std::atomic<int> n{0};
  auto t = Timer::AfterFunc(1h, [&] { n++; });
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  EXPECT_FALSE(t->Reset(1ms));
  // A loaded machine (or Wine) may take a while to run the timer thread.
  EXPECT_TRUE(calvane::testing::Eventually([&] { return n.load() > 0; }, 60s));
  EXPECT_EQ(n.load(), 1);
}

}  // namespace
}  // namespace calvane
