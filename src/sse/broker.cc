/*
 * Passes events from publishers to per-topic subscribers and keeps each topic's last event for
 * those who join later. Publish stores the event and offers it to each queue under the broker's
 * lock; subscribers take events out under their queue's own lock. The order is therefore broker
 * lock first, queue lock second, and code holding a queue's lock must not call into the broker.
 * Format turns an event into its wire text separately.
 */
#include "sse/broker.h"

namespace calvane::sse {

std::optional<Event> Subscription::TryReceive() {
  std::lock_guard lock(mu_);
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

Subscription::Wait Subscription::Next(const Ctx& ctx, Duration d, Event* out) {
  // The cancel callback takes mu_ before notifying, so a cancellation that
  // lands between the check and the wait is not lost.
  CancelRegistration reg(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  // Declared after the registration, so this lock is released first on return and a cancel
  // callback still running can get mu_.
  std::unique_lock lock(mu_);
  // Fixed once, so wake-ups without an event do not lengthen the wait.
  auto deadline = Now() + d;
  while (true) {
    // Events are checked before the closed flag, so a closed queue still hands out what it holds.
    if (!events_.empty()) {
      if (out) *out = std::move(events_.front());
      events_.pop_front();
      return Wait::kEvent;
    }
    if (closed_) return Wait::kClosed;
    if (ctx->Done()) return Wait::kCanceled;
    // A time-out counts only if nothing arrived meanwhile; otherwise the loop goes round and
    // returns the real reason.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && events_.empty() && !closed_ &&
        !ctx->Done()) {
      return Wait::kTimeout;
    }
  }
}

size_t Subscription::Pending() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

bool Subscription::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Subscription::Offer(const Event& e) {
  std::lock_guard lock(mu_);
  // With 16 events waiting, the 17th is refused and the older ones stay.
  if (closed_ || events_.size() >= kSubscriberQueueEvents) return false;
  events_.push_back(e);
  cv_.notify_all();
  return true;
}

void Subscription::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::pair<std::shared_ptr<Subscription>, Broker::Unsubscribe> Broker::Subscribe(const std::string& topic) {
  auto sub = std::make_shared<Subscription>();
  {
    std::lock_guard lock(mu_);
    subscribers_[topic].insert(sub);
    // Registering and replaying under one lock means a concurrent Publish comes wholly before or
    // after, so its event is neither lost nor delivered twice.
    if (auto it = last_.find(topic); it != last_.end()) sub->Offer(it->second);
  }
  // Captures the broker by plain pointer, so the broker must outlive this function. The weak
  // pointer keeps the function from prolonging the queue's life.
  Unsubscribe unsubscribe = [this, topic, weak = std::weak_ptr<Subscription>(sub)] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(mu_);
    if (auto it = subscribers_.find(topic); it != subscribers_.end()) {
      it->second.erase(s);
      if (it->second.empty()) subscribers_.erase(it);
    }
    s->Close();
  };
  return {sub, std::move(unsubscribe)};
}

void Broker::Publish(const std::string& topic, std::string name, std::optional<Json> data) {
  std::lock_guard lock(mu_);
  // Stays after the last subscriber leaves, so a later one still starts with it.
  Event& last = last_[topic];
  last = Event{std::move(name), std::move(data)};
  if (auto it = subscribers_.find(topic); it != subscribers_.end()) {
    for (const auto& s : it->second) s->Offer(last);
  }
}

size_t Broker::Subscribers(const std::string& topic) const {
  std::lock_guard lock(mu_);
  auto it = subscribers_.find(topic);
  return it == subscribers_.end() ? 0 : it->second.size();
}

bool Broker::HasTopic(const std::string& topic) const {
  std::lock_guard lock(mu_);
  return subscribers_.contains(topic);
}

std::optional<Event> Broker::Last(const std::string& topic) const {
  std::lock_guard lock(mu_);
  auto it = last_.find(topic);
  if (it == last_.end()) return std::nullopt;
  return it->second;
}

Result<std::string> Format(std::string_view name, const std::optional<Json>& data) {
  std::string json = data ? EncodeJSON(*data) : "null";
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  out += json;
  out += "\n\n";
  return out;
}

}  // namespace calvane::sse
