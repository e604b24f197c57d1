// Real proxies on loopback for tests (tinyproxy, microsocks, stunnel in front
// of tinyproxy) and a target server that records what reached it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace httplib {
class Server;
}

namespace calvane::testing {

// A self-signed certificate for "localhost" and 127.0.0.1, made by openssl.
struct TestCert {
  std::string cert_file;
  std::string key_file;
};
// Fails (nullopt, message in *error) when openssl is missing or fails.
std::optional<TestCert> MakeTestCert(const std::filesystem::path& dir, const std::string& name, std::string* error);

// Waits until the file at path contains needle.
bool WaitForFileText(const std::filesystem::path& path, const std::string& needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A daemon started on a free loopback port in its own temporary folder,
// stopped by PID when destroyed.
class LoopbackDaemon {
 public:
  int port() const { return port_; }
  // The daemon's log so far ("" before it writes one).
  std::string Log() const;
  const std::filesystem::path& log_path() const { return log_; }

 protected:
  // Starts argv_for(port) with output to log_path() on a free port, which
  // becomes port() once the daemon listens there.
  bool Launch(const std::function<std::vector<std::string>(int port)>& argv_for, std::string* error);

  TempDir dir_;
  std::filesystem::path log_;
  Process proc_;
  int port_ = 0;
};

// tinyproxy: an HTTP proxy that adds a Via header to what it forwards and
// logs every CONNECT.
class Tinyproxy : public LoopbackDaemon {
 public:
  struct Options {
    std::vector<int> connect_ports;  // ports allowed for CONNECT (empty: tinyproxy's default, all)
    std::string user, password;      // BasicAuth when user is set: 407 without credentials
  };
  static std::unique_ptr<Tinyproxy> Start(const Options& opts, std::string* error);
  std::string url() const;  // "http://127.0.0.1:PORT"
};

// microsocks: a SOCKS5 proxy whose log names every destination it connects
// to ("connected to HOST:PORT"), so socks5 and socks5h can be told apart.
class Microsocks : public LoopbackDaemon {
 public:
  struct Options {
    std::string user, password;
  };
  static std::unique_ptr<Microsocks> Start(const Options& opts, std::string* error);
  std::string url(const std::string& scheme = "socks5") const;  // "socks5://127.0.0.1:PORT"
};

// stunnel terminating TLS on a loopback port and passing the bytes on to
// 127.0.0.1:backend_port: with tinyproxy behind it, an HTTPS proxy.
class StunnelTLSFront : public LoopbackDaemon {
 public:
  static std::unique_ptr<StunnelTLSFront> Start(int backend_port, const TestCert& cert, std::string* error);
  std::string url() const;  // "https://localhost:PORT"
};

// An HTTP or HTTPS server on 127.0.0.1 that answers every GET with 200 and
// the body "hello from target" and records each request.
class RecordingTarget {
 public:
  struct Seen {
    std::string path;
    std::string via;  // the Via header, set by HTTP proxies
    std::string remote_addr;
  };
  // cert == nullptr: plain HTTP.
  static std::unique_ptr<RecordingTarget> Start(const TestCert* cert, std::string* error);
  ~RecordingTarget();
  int port() const { return port_; }
  // "http://HOST:PORT" or "https://HOST:PORT".
  std::string url(const std::string& host = "127.0.0.1") const;
  std::vector<Seen> seen() const;

 private:
  RecordingTarget() = default;
  std::unique_ptr<httplib::Server> server_;
  std::jthread thread_;
  bool tls_ = false;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace calvane::testing
