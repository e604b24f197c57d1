/*
 * Turns the bytes of accepted loopback sockets into requests for a handler and sends back what the
 * handler writes. Request reads go through one buffer per connection, so bytes that arrive past a
 * head or body stay there for the next read. The accept loop records each descriptor and thread
 * under a mutex, and the destructor works through those lists to end the connections.
 */
#include "http/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/text.h"

namespace calvane::http::testing {

std::string RawRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool Conn::Fill() {
  char tmp[65536];
  pollfd p{fd_, POLLIN, 0};
  // Ten seconds of silence counts the same as a closed peer, so a stuck client ends the read
  // instead of hanging the test.
  if (poll(&p, 1, 10000) <= 0) return false;
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

bool Conn::ReadHead(RawRequest& out) {
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return false;
  }
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  auto lines = Split(head, "\r\n");
  auto first = Fields(lines[0]);
  if (first.size() < 2) return false;
  out = RawRequest{};
  out.method = first[0];
  out.target = first[1];
  for (size_t i = 1; i < lines.size(); ++i) {
    auto c = lines[i].find(':');
    if (c == std::string::npos) continue;
    out.headers.emplace_back(lines[i].substr(0, c), TrimSpaceCopy(lines[i].substr(c + 1)));
  }
  return true;
}

bool Conn::ReadRequest(RawRequest& out) {
  if (!ReadHead(out)) return false;
  // Must go out before the body is read: a client that sent Expect may hold the body back until it
  // sees this.
  if (ToLower(out.Header("Expect")) == "100-continue") Write("HTTP/1.1 100 Continue\r\n\r\n");
  if (ToLower(out.Header("Transfer-Encoding")) == "chunked") {
    for (;;) {
      size_t e;
      while ((e = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return false;
      }
      size_t n = std::stoul(buf_.substr(0, e), nullptr, 16);
      buf_.erase(0, e + 2);
      // The extra 2 is the CRLF after the data: for "4\r\nabcd\r\n", n is 4, six bytes are awaited
      // and erased, and four join the body.
      while (buf_.size() < n + 2) {
        if (!Fill()) return false;
      }
      out.body += buf_.substr(0, n);
      buf_.erase(0, n + 2);
      if (n == 0) return true;
    }
  }
  auto cl = ParseInt64(out.Header("Content-Length")).value_or(0);
  while (buf_.size() < static_cast<size_t>(cl)) {
    if (!Fill()) return false;
  }
  out.body = buf_.substr(0, static_cast<size_t>(cl));
  buf_.erase(0, static_cast<size_t>(cl));
  return true;
}

bool Conn::Write(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error return instead of SIGPIPE.
    ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool Conn::WaitClosed(int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      char tmp[4096];
      if (::recv(fd_, tmp, sizeof tmp, 0) <= 0) return true;
    }
  }
  return false;
}

FakeServer::FakeServer(Handler h) : handler_(std::move(h)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one, which getsockname reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeServer::~FakeServer() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined first so that neither list grows afterwards. Shutting the sockets down then wakes
  // handlers blocked in recv, and descriptors are closed only once no thread uses them.
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
}

std::string FakeServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeServer::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    connections_++;
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      Conn c(fd);
      handler_(c);
      ::shutdown(fd, SHUT_WR);
    });
  }
}

// Each line in extra_headers must end in CRLF, as the blank line follows directly.
std::string Answer(int status, const std::string& body, const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra_headers + "\r\n" + body;
}

}  // namespace calvane::http::testing
