/*
 * Answers one login at a time to its caller while the hashing happens on other threads. Check
 * queues a job and blocks on a shared future; a Work thread takes the job, hashes without the
 * lock, then records a failure and fulfils the promise. mu_ guards the maps, the queues and the
 * total. An address is in turn_ once exactly while its queue in waiting_ holds jobs, and both
 * sides keep that rule.
 */
#include "gateway/login.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace calvane::gateway {

namespace {

// Maps of failures are swept of old entries once they grow past this.
constexpr size_t kFailureKeysSweepAt = 4096;

void Cleanse(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

}  // namespace

int DefaultLoginThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(std::min(2u, cores));
}

LoginGuard::LoginGuard(std::shared_ptr<const UserTable> users, int threads, const TimeSource* clock)
    : users_(std::move(users)), clock_(clock) {
  // At least one thread, since with none a queued Check would wait forever.
  for (int i = 0; i < std::max(1, threads); i++) threads_.emplace_back([this] { Work(); });
}

LoginGuard::~LoginGuard() {
  {
    std::lock_guard lk(mu_);
    // Set under mu_, so a worker between testing the condition and going to sleep cannot miss the
    // notify.
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

int LoginGuard::Blocked(std::map<std::string, std::deque<Instant>>& failures, const std::string& key, int limit,
                        Instant now) {
  auto it = failures.find(key);
  if (it == failures.end()) return 0;
  auto& times = it->second;
  while (!times.empty() && now - times.front() >= kLoginFailureWindow) times.pop_front();
  if (times.empty()) {
    failures.erase(it);
    return 0;
  }
  if (static_cast<int>(times.size()) < limit) return 0;
  // Rounded up so a client that waits this long finds the oldest failure gone: 12.5 s after it,
  // 47.5 s are left and the answer is 48.
  auto left = std::chrono::ceil<std::chrono::seconds>(times.front() + kLoginFailureWindow - now);
  return std::max<int>(1, static_cast<int>(left.count()));
}

void LoginGuard::Prune(Instant now) {
  for (auto* m : {&user_failures_, &address_failures_}) {
    if (m->size() < kFailureKeysSweepAt) continue;
    std::erase_if(*m, [&](const auto& e) { return e.second.empty() || now - e.second.back() >= kLoginFailureWindow; });
  }
}

LoginVerdict LoginGuard::Check(const std::string& address, std::string_view user, std::string_view password) {
  // A login that passed a moment ago costs nothing and is never limited.
  if (users_->Remembered(user, password)) return {.kind = LoginVerdict::Kind::kPassed};
  std::shared_future<bool> result;
  {
    std::unique_lock lk(mu_);
    const auto now = clock_->Now();
    const std::string name(user);
    int wait = std::max(Blocked(user_failures_, name, kLoginFailuresPerUser, now),
                        Blocked(address_failures_, address, kLoginFailuresPerAddress, now));
    if (wait > 0) return {.kind = LoginVerdict::Kind::kLimited, .retry_after = wait, .reason = "too many failed logins"};
    std::string key = UserTable::LoginKey(user, password);
    if (auto r = running_.find(key); r != running_.end()) {
      result = r->second;  // the same login is being checked: share its answer
    } else {
      auto& queue = waiting_[address];
      if (static_cast<int>(queue.size()) >= kLoginWaitingPerAddress || waiting_total_ >= kLoginWaitingTotal) {
        // The lookup above created this queue if the address had none, so a refusal over the total
        // must take it out again.
        if (queue.empty()) waiting_.erase(address);
        return {.kind = LoginVerdict::Kind::kLimited, .retry_after = 1, .reason = "too many logins waiting"};
      }
      auto done = std::make_shared<std::promise<bool>>();
      result = done->get_future().share();
      running_[key] = result;
      // Only a first job adds the address; later ones ride on its turn.
      if (queue.empty()) turn_.push_back(address);
      queue.push_back(Job{address, name, std::string(password), key, done});
      waiting_total_++;
      wake_.notify_one();
    }
  }
  // Waits with mu_ released, because the worker needs it to finish the job.
  return {.kind = result.get() ? LoginVerdict::Kind::kPassed : LoginVerdict::Kind::kWrong};
}

void LoginGuard::Work() {
  std::unique_lock lk(mu_);
  for (;;) {
    wake_.wait(lk, [&] { return stop_ || !turn_.empty(); });
    if (stop_) {
      // Waiting checks end as failed logins, without a hash.
      for (auto& [address, queue] : waiting_) {
        for (auto& j : queue) {
          Cleanse(j.password);
          j.done->set_value(false);
        }
      }
      waiting_.clear();
      turn_.clear();
      return;
    }
    // Addresses take turns: the next job is the oldest of the address that
    // has waited longest for its turn.
    std::string address = turn_.front();
    turn_.pop_front();
    auto& queue = waiting_[address];
    // Moved out before the erase below, which destroys the queue. With three jobs of A and one of
    // B, the order is A, B, A, A.
    Job job = std::move(queue.front());
    queue.pop_front();
    waiting_total_--;
    if (queue.empty()) {
      waiting_.erase(address);
    } else {
      turn_.push_back(address);
    }
    lk.unlock();
    const bool ok = users_->Check(job.user, job.password);
    Cleanse(job.password);
    lk.lock();
    // The failure is recorded before mu_ is released, so a repeat of this login either shares the
    // running answer or meets the updated count.
    if (!ok) {
      const auto now = clock_->Now();
      user_failures_[job.user].push_back(now);
      address_failures_[job.address].push_back(now);
      Prune(now);
    }
    running_.erase(job.key);
    job.done->set_value(ok);
  }
}

}  // namespace calvane::gateway
