// A scripted HTTP/1.1 server on raw sockets for client tests: each accepted
// connection runs the test's handler on its own thread, so a case can answer,
// stall, trickle or hang up exactly where it wants.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace calvane::http::testing {

struct RawRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value of a header (case-insensitive), "" when absent.
  std::string Header(const std::string& name) const;
};

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  // Reads one request (head and body by Content-Length or chunked); false
  // when the peer closed or sent garbage.
  bool ReadRequest(RawRequest& out);
  // Reads only the head; the body is left unread.
  bool ReadHead(RawRequest& out);
  bool Write(const std::string& s);
  // Waits until the peer closes (or up to ms); true when it did.
  bool WaitClosed(int ms);
  int fd() const { return fd_; }

 private:
  bool Fill();
  int fd_;
  std::string buf_;
};

class FakeServer {
 public:
  using Handler = std::function<void(Conn&)>;
  explicit FakeServer(Handler h);
  ~FakeServer();
  int port() const { return port_; }
  std::string URL(const std::string& path = "/") const;
  int connections() const { return connections_.load(); }

 private:
  void AcceptLoop();
  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;
  std::thread acceptor_;
};

// "HTTP/1.1 <status> ...\r\n" with Content-Length and the given headers.
std::string Answer(int status, const std::string& body, const std::string& extra_headers = "");

}  // namespace calvane::http::testing
