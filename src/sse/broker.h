// The in-process publish and subscribe hub behind the browser interface's
// event stream, and the text form of one server-sent event.
//
// Publishing never waits: every subscriber has a small bounded queue and an
// event that does not fit is dropped for that subscriber only. Subscribers
// treat events as wake-ups, so one event of a burst getting through is enough.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace calvane::sse {

// Room of each subscriber's queue, in events.
inline constexpr size_t kSubscriberQueueEvents = 16;

struct Event {
  std::string name;
  std::optional<Json> data;  // none is written as null
};

// One subscriber's bounded queue. Only the broker puts events into it and
// closes it.
class Subscription {
 public:
  enum class Wait { kEvent, kTimeout, kClosed, kCanceled };

  // Takes the oldest event without waiting.
  std::optional<Event> TryReceive();
  // Waits up to d for an event, the end of the queue or the end of ctx.
  // kEvent stores the event in *out when out is not null.
  Wait Next(const Ctx& ctx, Duration d, Event* out = nullptr);
  size_t Pending() const;
  bool Closed() const;

 private:
  friend class Broker;
  bool Offer(const Event& e);
  void Close();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool closed_ = false;
};

class Broker {
 public:
  using Unsubscribe = std::function<void()>;

  // The new queue (already holding the topic's last event, if any) and the
  // function that ends the subscription; call it exactly once.
  std::pair<std::shared_ptr<Subscription>, Unsubscribe> Subscribe(const std::string& topic);
  // Records the event as the topic's last and offers it to every subscriber.
  void Publish(const std::string& topic, std::string name, std::optional<Json> data = std::nullopt);

  // For tests: subscribers of a topic and its last event.
  size_t Subscribers(const std::string& topic) const;
  bool HasTopic(const std::string& topic) const;
  std::optional<Event> Last(const std::string& topic) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::shared_ptr<Subscription>>> subscribers_;
  std::map<std::string, Event> last_;
};

// "event: NAME\ndata: JSON\n\n" with the data as compact JSON (null when none).
Result<std::string> Format(std::string_view name, const std::optional<Json>& data);

}  // namespace calvane::sse
