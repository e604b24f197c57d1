#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

namespace calvane {
namespace {

using namespace std::chrono_literals;

// Runs fn on its own thread; a call that does not return within the bound is
// a deadlock, and the thread cannot be joined, so the binary ends at once.
template <typename F>
void WithinBound(const char* what, F fn, std::chrono::seconds bound = 60s) {
  auto done = std::async(std::launch::async, fn);
  if (done.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not return: deadlock";
    std::_Exit(1);
  }
  done.get();
}

TEST(CtxMutexTest, AnEndedContextFailsAtOnceFreeOrHeld) {
  WithinBound("lock with an ended context", [] {
    CtxMutex mu;
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    for (bool held : {false, true}) {
      SCOPED_TRACE(held);
      CtxLock holder(mu);
      if (held) {
        ASSERT_TRUE(holder.Lock(Background()));
      }
      auto r = mu.Lock(ctx);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(kErrCanceled));
    }
    // Nothing is left held.
    EXPECT_TRUE(mu.Lock(Background()));
    mu.Unlock();
  });
}

TEST(CtxMutexTest, AWaiterGivesUpWhenItsContextEndsAndTheNextOneGetsTheLock) {
  WithinBound("waiters", [] {
    CtxMutex mu;
    ASSERT_TRUE(mu.Lock(Background()));
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<bool> second{false};
    std::jthread patient([&] {
      CtxLock l(mu);
      second = l.Lock(Background()).has_value();
    });
    auto impatient = std::async(std::launch::async, [&, c = ctx] { return mu.Lock(c); });
    cancel();
    auto r = impatient.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrCanceled));
    EXPECT_FALSE(second.load());
    mu.Unlock();
    patient.join();
    EXPECT_TRUE(second.load());
  });
}

TEST(CtxMutexTest, DeadlineEndsTheWait) {
  WithinBound("deadline", [] {
    CtxMutex mu;
    ASSERT_TRUE(mu.Lock(Background()));
    auto [ctx, cancel] = WithTimeout(Background(), 50ms);
    auto r = mu.Lock(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrDeadlineExceeded));
    mu.Unlock();
    cancel();
  });
}

// A cancel that lands while the holder unlocks: every round ends with the
// waiter holding the lock or failing with the context's error, never hung,
// and the mutex free afterwards. The rounds are bounded.
TEST(CtxMutexTest, CancelRacingUnlockNeverHangs) {
  static constexpr int kRounds = 1000;
  WithinBound("cancel racing unlock", [] {
    CtxMutex mu;
    int got = 0, gave_up = 0;
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(mu.Lock(Background()));
      auto [ctx, cancel] = WithCancel(Background());
      std::atomic<bool> go{false};
      std::jthread unlocker([&] {
        while (!go.load()) std::this_thread::yield();
        mu.Unlock();
      });
      std::jthread canceller([&, cancel = cancel] {
        while (!go.load()) std::this_thread::yield();
        cancel();
      });
      go = true;
      auto r = mu.Lock(ctx);
      if (r) {
        ++got;
        mu.Unlock();
      } else {
        ++gave_up;
        EXPECT_TRUE(r.error().Is(kErrCanceled));
      }
      unlocker.join();
      canceller.join();
    }
    EXPECT_EQ(got + gave_up, kRounds);
    ASSERT_TRUE(mu.Lock(Background()));
    mu.Unlock();
  });
}

// Many tasks, some of them cancelled: the lock is never held twice.
TEST(CtxMutexTest, MutualExclusionUnderCancellation) {
  WithinBound("exclusion", [] {
    CtxMutex mu;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          auto [ctx, cancel] = WithCancel(Background());
          if ((i + t) % 3 == 0) cancel();
          CtxLock l(mu);
          if (!l.Lock(ctx)) continue;
          if (inside.fetch_add(1) != 0) ++overlaps;
          std::this_thread::yield();
          inside.fetch_sub(1);
        }
      });
    }
    tasks.clear();
    EXPECT_EQ(overlaps.load(), 0);
  });
}

}  // namespace
}  // namespace calvane
