// Helpers for queue tests: waiting on the queue through its broker.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "clientui/queue.h"

namespace calvane::clientui {

// Waits until pred (called under the queue's lock) holds, re-checking on
// every broker event; false after limit.
inline bool WaitQueue(Queue& q, const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  auto [sub, unsubscribe] = q.broker().Subscribe(kTopic);
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool ok = false;
  while (true) {
    {
      std::lock_guard lock(q.mu());
      if (pred()) {
        ok = true;
        break;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // The bound on each wait only guards against a missed wake-up.
    sub->Next(Background(), std::chrono::milliseconds(200));
  }
  unsubscribe();
  return ok;
}

// The task with id, or null; call under the queue's lock.
inline std::shared_ptr<Task> FindTask(Queue& q, const std::string& id) {
  for (const auto& t : q.HistoryLocked().tasks) {
    if (t->id == id) return t;
  }
  return nullptr;
}

inline std::string StateOf(Queue& q, const std::string& id) {
  std::lock_guard lock(q.mu());
  auto t = FindTask(q, id);
  return t ? t->state : "(gone)";
}

}  // namespace calvane::clientui
