// Helpers for end-to-end pulls with the built calvane-client: a controlled
// environment for the child, a bounded run, and a TCP relay in front of a
// server that can throttle, count and damage what it passes on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/registry_fixture.h"

namespace calvane::testing {

// The child's environment on top of the inherited one: every CALVANE_
// setting and every proxy variable blanked, HOME, the config and the cache
// folders inside home (so no real deployment file is read), the local blob
// store off (a test that pulls twice sees the network both times unless it
// asks for the store: CALVANE_CACHE="" in extra, or -cache), then extra.
std::map<std::string, std::string> ClientEnv(const std::string& home,
                                             const std::map<std::string, std::string>& extra = {});

struct ClientResult {
  int code = -1;       // -1 when it had to be killed after the time limit
  std::string output;  // stdout and stderr together
};

// Runs the client to completion within timeout.
ClientResult RunClientBinary(const std::string& binary, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60));

// An OCI image of layers of incompressible bytes (sizes as given, so chunk
// counts are predictable).
TestImage SampleImage(const std::string& arch, std::vector<size_t> sizes);
std::vector<std::string> DiffIDs(const TestImage& img);
// skopeo reads the archive, names the image's layers by their diff IDs and
// its architecture, and copies it into an OCI layout whose layers still hash
// to them. Failures are gtest failures.
void ExpectArchiveOf(const std::filesystem::path& archive, const TestImage& image);

// Where the entries of a ustar archive sit, in archive order.
struct TarEntry {
  std::string name;
  int64_t header = 0;  // offset of its header block
  int64_t size = 0;
};
std::vector<TarEntry> TarEntries(const std::string& tar);

// Every TCP connection to port() is joined to 127.0.0.1:target_port. Bytes
// from the target are passed on at most bytes_per_second per connection (0:
// unlimited) and counted; with corrupt_at set, the first connection whose
// answer stream reaches that many bytes has that byte flipped, once.
class TcpRelay {
 public:
  explicit TcpRelay(int target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  // Cuts every connection and refuses new ones, as a relay that went away;
  // the port stays this relay's own.
  void Stop();
  // Listens on the same port again; false when it cannot.
  bool Start();
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  std::atomic<int64_t> bytes_per_second{0};
  std::atomic<int64_t> corrupt_at{-1};
  std::atomic<int64_t> downstream_bytes{0};  // target to client, all connections
  std::atomic<int64_t> upstream_bytes{0};    // client to target, all connections
  std::atomic<int> corrupted{0};
  std::atomic<int> connections{0};  // accepted and joined, all runs
  // Set: each new connection is accepted and reset at once, and counted in
  // resets (a relay that takes calls but cannot reach its target).
  std::atomic<bool> reset_new{false};
  std::atomic<int> resets{0};

 private:
  void AcceptLoop();
  void Pump(int from, int to, bool downstream);

  int target_port_;
  int listen_fd_ = -1;
  int holder_fd_ = -1;  // holds the port while stopped
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace calvane::testing
