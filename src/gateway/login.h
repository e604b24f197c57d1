// Password checks of control requests, kept from eating the gateway: a
// check is a deliberately slow hash, so failed logins are limited per user
// and per client address, and hashes run on a few threads of their own,
// taken in turn by client address, so one address trying passwords delays
// others' logins by a hash or two at most.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "gateway/users.h"

namespace calvane::gateway {

// Failed logins within the window, per user name and per client address;
// past either, logins are refused without a hash until the oldest failure
// leaves the window.
inline constexpr int kLoginFailuresPerUser = 10;
inline constexpr int kLoginFailuresPerAddress = 30;
inline constexpr auto kLoginFailureWindow = std::chrono::seconds(60);
// Checks waiting for a hash thread, per client address and in total.
inline constexpr int kLoginWaitingPerAddress = 8;
inline constexpr int kLoginWaitingTotal = 64;
// Hash threads: at most 2, fewer on a machine with fewer cores.
int DefaultLoginThreads();

struct LoginVerdict {
  enum class Kind { kPassed, kWrong, kLimited };
  Kind kind = Kind::kWrong;
  int retry_after = 0;  // seconds, for kLimited
  std::string reason;   // for kLimited
};

class LoginGuard {
 public:
  LoginGuard(std::shared_ptr<const UserTable> users, int threads, const TimeSource* clock = &SystemClock());
  ~LoginGuard();
  LoginGuard(const LoginGuard&) = delete;
  LoginGuard& operator=(const LoginGuard&) = delete;

  // address is the client's IP address (without its port).
  LoginVerdict Check(const std::string& address, std::string_view user, std::string_view password);

 private:
  struct Job {
    std::string address, user, password, key;
    std::shared_ptr<std::promise<bool>> done;
  };
  void Work();
  // With mu_ held: the seconds until key may fail again, 0 when it may now.
  int Blocked(std::map<std::string, std::deque<Instant>>& failures, const std::string& key, int limit, Instant now);
  void Prune(Instant now);

  std::shared_ptr<const UserTable> users_;
  const TimeSource* clock_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::map<std::string, std::deque<Instant>> user_failures_, address_failures_;
  std::map<std::string, std::deque<Job>> waiting_;     // by address
  std::deque<std::string> turn_;                       // addresses with jobs, next first
  std::map<std::string, std::shared_future<bool>> running_;  // by login key: one hash per login at a time
  int waiting_total_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace calvane::gateway
