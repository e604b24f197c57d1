/*
 * Raises real signals in the test process to check that the first cancels the context, later ones
 * are only counted, and release restores the default handlers. Only one notification may be
 * installed at a time, so each test resets its own before installing another.
 */
#include "platform/signals.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace calvane::platform {
namespace {

using namespace std::chrono_literals;

// A null new action makes sigaction report the current handler without changing it.
bool HandlerIsDefault(int signo) {
  struct sigaction cur = {};
  sigaction(signo, nullptr, &cur);
  return cur.sa_handler == SIG_DFL;
}

TEST(SignalContextTest, FirstSignalCancelsLaterOnesAreAbsorbed) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    auto s = SignalContext::Notify(Background());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE((*s)->ctx()->Done());
    raise(signo);
    ASSERT_TRUE((*s)->ctx()->WaitFor(5s));
    EXPECT_TRUE((*s)->ctx()->Err().Is(kErrCanceled));
    // A second signal must not take the process down while a command saves.
    raise(signo);
    raise(SIGINT);
    // Counting may lag behind raise, so this polls for up to 500 x 2 ms, one second. One signal
    // before the wait and two after it make 3.
    for (int i = 0; i < 500 && (*s)->received() < 3; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ((*s)->received(), 3);
    s->reset();
    EXPECT_TRUE(HandlerIsDefault(signo));
  }
}

TEST(SignalContextTest, OneAtATimeAndReleaseCancels) {
  auto parent = WithCancel(Background());
  auto s = SignalContext::Notify(parent.first);
  ASSERT_TRUE(s);
  EXPECT_FALSE(SignalContext::Notify(Background()));
  Ctx ctx = (*s)->ctx();
  parent.second();
  EXPECT_TRUE(ctx->WaitFor(5s)) << "parent cancellation flows down";
  s->reset();
  EXPECT_TRUE(HandlerIsDefault(SIGINT));
  EXPECT_TRUE(HandlerIsDefault(SIGTERM));
  auto again = SignalContext::Notify(Background());
  ASSERT_TRUE(again) << "released notification can be installed again";
  EXPECT_FALSE((*again)->ctx()->Done());
}

}  // namespace
}  // namespace calvane::platform
