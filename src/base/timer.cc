#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace calvane {

// Timer entries keyed by (deadline, sequence); each timer knows its current
// key through a generation number so Stop/Reset are O(log n).
class TimerQueue {
 public:
  static TimerQueue& Get() {
    static TimerQueue* q = new TimerQueue();  // never destroyed: timers may outlive statics
    return *q;
  }

  uint64_t Add(Duration d, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    uint64_t id = ++next_id_;
    Arm(id, d, std::move(fn));
    return id;
  }

  // False means nothing was pending: Loop has already taken the callback, which may still be
  // running, or an earlier Stop removed it.
  bool Stop(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    entries_.erase(it->second);
    by_id_.erase(it);
    return true;
  }

  bool Reset(uint64_t id, Duration d, const std::function<void()>& fn) {
    std::lock_guard lk(mu_);
    bool was = false;
    auto it = by_id_.find(id);
    if (it != by_id_.end()) {
      entries_.erase(it->second);
      by_id_.erase(it);
      was = true;
    }
    Arm(id, d, fn);
    return was;
  }

 private:
  using Key = std::pair<Instant, uint64_t>;
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };

  // thread_ is declared last, so the mutex, condition and maps exist before Loop uses them.
  TimerQueue() : thread_([this] { Loop(); }) { thread_.detach(); }

  void Arm(uint64_t id, Duration d, std::function<void()> fn) {
    Key k{Now() + d, ++seq_};
    auto it = entries_.emplace(k, Entry{id, std::move(fn)}).first;
    by_id_[id] = k;
    // The loop sleeps until the first deadline; only a new first one
    // needs to wake it.
    if (it == entries_.begin()) cv_.notify_one();
  }

  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = entries_.begin();
      auto now = Now();
      if (first->first.first > now) {
        // Copy: the entry may be erased while we wait.
        const Instant due = first->first.first;
        cv_.wait_until(lk, due);
        continue;
      }
      Entry e = std::move(first->second);
      by_id_.erase(e.id);
      entries_.erase(first);
      lk.unlock();
      e.fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, Entry> entries_;
  std::map<uint64_t, Key> by_id_;
  uint64_t next_id_ = 0;
  uint64_t seq_ = 0;
  std::thread thread_;
};

std::shared_ptr<Timer> Timer::AfterFunc(Duration d, std::function<void()> fn) {
  std::shared_ptr<Timer> t(new Timer());
  // Kept in the Timer as well, because Reset arms the same callback again after it has run.
  t->fn_ = std::move(fn);
  t->id_ = TimerQueue::Get().Add(d, t->fn_);
  return t;
}

Timer::~Timer() { TimerQueue::Get().Stop(id_); }

bool Timer::Stop() { return TimerQueue::Get().Stop(id_); }

bool Timer::Reset(Duration d) { return TimerQueue::Get().Reset(id_, d, fn_); }

}  // namespace calvane
