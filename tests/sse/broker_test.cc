/*
 * Tests the event broker and the text format of its events. Publish goes to the subscribers of a
 * topic and replaces that topic's last event, which a new subscriber receives first. Subscribers
 * read through TryReceive or the blocking Next, and the function returned by Subscribe ends the
 * subscription.
 */
#include "sse/broker.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace calvane::sse {
namespace {

using namespace std::chrono_literals;

TEST(BrokerTest, LateSubscriberGetsOnlyTheLastEventAndTopicsComeAndGo) {
  Broker b;
  b.Publish("ui", "change");
  b.Publish("ui", "progress", Json{{"n", 2}});
  // An event on another topic must not replace the last one of "ui".
  b.Publish("other", "change");

  auto [sub, unsubscribe] = b.Subscribe("ui");
  ASSERT_EQ(sub->Pending(), 1u);
  auto e = sub->TryReceive();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "progress");
  EXPECT_EQ(e->data, (Json{{"n", 2}}));
  EXPECT_FALSE(sub->TryReceive());

  EXPECT_EQ(b.Subscribers("ui"), 1u);
  unsubscribe();
  EXPECT_TRUE(sub->Closed());
  EXPECT_FALSE(b.HasTopic("ui")) << "an empty set is removed";
  // A closed subscription answers at once instead of using up the 10 seconds.
  EXPECT_EQ(sub->Next(Background(), 10s), Subscription::Wait::kClosed);

  // The last event outlives the subscribers.
  auto [again, unsubscribe_again] = b.Subscribe("ui");
  auto replay = again->TryReceive();
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->name, "progress");
  unsubscribe_again();
}

TEST(BrokerTest, FullQueueDropsForThatSubscriberOnlyAndPublishNeverWaits) {
  Broker b;
  auto [stalled, u1] = b.Subscribe("ui");
  auto [reader, u2] = b.Subscribe("ui");
  // 17 is one more than the queue holds. The reader empties its queue on each pass and so misses
  // nothing, while the stalled one overflows on the last.
  for (int i = 1; i <= 17; i++) {
    b.Publish("ui", "e" + std::to_string(i));
    auto got = reader->TryReceive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, "e" + std::to_string(i));
  }
  // The stalled subscriber keeps the first 16; the 17th is still the last event.
  ASSERT_EQ(stalled->Pending(), kSubscriberQueueEvents);
  for (int i = 1; i <= 16; i++) EXPECT_EQ(stalled->TryReceive()->name, "e" + std::to_string(i));
  EXPECT_FALSE(stalled->TryReceive());
  EXPECT_EQ(b.Last("ui")->name, "e17");

  // Many publishers against one subscriber that never reads: they all finish.
  std::vector<std::jthread> pubs;
  std::atomic<int> done{0};
  for (int t = 0; t < 4; t++) {
    pubs.emplace_back([&] {
      for (int i = 0; i < 1000; i++) b.Publish("ui", "change");
      done++;
    });
  }
  // Destroying the jthreads joins them, so the count is final below; a Publish that blocked would
  // hang here.
  pubs.clear();
  EXPECT_EQ(done.load(), 4);
  // The queue was emptied above, so the 4000 events refill it to 16 and the other 3984 are
  // dropped.
  EXPECT_EQ(stalled->Pending(), kSubscriberQueueEvents);
  u1();
  u2();
}

TEST(BrokerTest, NextWakesOnEventCancelAndTimeout) {
  Broker b;
  auto [sub, unsubscribe] = b.Subscribe("ui");
  // The event may come before or after Next begins to wait; the queue makes both orders end in
  // kEvent.
  std::jthread pub([&] { b.Publish("ui", "change"); });
  Event e;
  EXPECT_EQ(sub->Next(Background(), 60s, &e), Subscription::Wait::kEvent);
  EXPECT_EQ(e.name, "change");
  pub.join();

  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([&] { cancel(); });
  // The only event has been taken, so nothing but the cancellation can end this wait early.
  EXPECT_EQ(sub->Next(ctx, 60s), Subscription::Wait::kCanceled);
  canceller.join();

  EXPECT_EQ(sub->Next(Background(), 1ms), Subscription::Wait::kTimeout);
  unsubscribe();
}

// A raw newline would split the data field, so it must stay escaped inside the JSON string.
// Missing data is sent as null, and the blank line ends the event.
TEST(FormatTest, Table) {
  struct Case {
    std::string name;
    std::optional<Json> data;
    std::string want;
  } cases[] = {
      {"state", Json{{"Revision", 3}, {"ID", "<a&b>"}, {"Stopping", false}},
       "event: state\ndata: {\"Revision\":3,\"ID\":\"\\u003ca\\u0026b\\u003e\",\"Stopping\":false}\n\n"},
      {"change", std::nullopt, "event: change\ndata: null\n\n"},
      {"x", Json("two\nlines"), "event: x\ndata: \"two\\nlines\"\n\n"},
  };
  for (const auto& c : cases) {
    auto got = Format(c.name, c.data);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace calvane::sse
