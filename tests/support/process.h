// Test helpers: child processes started and stopped by PID, free loopback
// ports, temporary folders that remove themselves.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace calvane::testing {

// A child process; stopped (SIGTERM, then SIGKILL after 3 s) when destroyed.
class Process {
 public:
  Process() = default;
  // Starts argv[0] (searched on PATH) with argv. env entries are added to (or
  // replace) the inherited environment. stdout and stderr go to log_path
  // (or /dev/null when empty). cwd, when set, is the child's working folder.
  static Process Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                       const std::string& log_path = "", const std::string& cwd = "");
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  ~Process();

  pid_t pid() const { return pid_; }
  bool running();
  void Stop();
  // Waits for exit; returns the exit code (128+signal when killed), -1 on time-out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs a command to completion; returns exit code and captures stdout+stderr.
struct RunResult {
  int code = -1;
  std::string output;
};
RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(120));

// A free TCP port on 127.0.0.1, bound and released: another program may take
// it before it is used, so daemons are started with StartOnFreePort and dead
// addresses come from ClosedPort.
int FreePort();

// A daemon that must be told its port up front. launch(port) starts it on a
// fresh free port; a start that does not end with this very process
// listening there (the daemon failed, or another program took the port
// first) is stopped and tried again on another port, a few times.
struct StartedDaemon {
  Process proc;
  int port = 0;
};
std::optional<StartedDaemon> StartOnFreePort(const std::function<Process(int port)>& launch, std::string* error,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Whether process pid holds a socket listening on port (any local address).
bool ListensOn(pid_t pid, int port);

// A loopback port that refuses every connection while this object lives: it
// is bound (so no other program gets it) but never listens.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};
// "127.0.0.1:port" of a new ClosedPort that stays bound until the test
// program ends.
std::string ClosedLoopbackAddress();
// Waits until 127.0.0.1:port accepts connections.
bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Whether an executable is on PATH.
bool HaveTool(const std::string& name);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& data);

}  // namespace calvane::testing
