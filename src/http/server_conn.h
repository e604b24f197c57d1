// One connection of the HTTP server as the server's files share it: the
// socket stream httplib reads and writes (plain or TLS, under the head, body
// and write limits) and the connection's record. Only http/server*.cc
// include it.
#pragma once

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "http/server.h"
#include "platform/socket.h"

namespace calvane::http::detail {

inline constexpr size_t kStreamBufferBytes = 16 * 1024;

// A socket that can no longer carry data.
inline constexpr short kPollFailed = platform::kPollErr | platform::kPollHup | platform::kPollInvalid;

inline int PollMillis(std::chrono::milliseconds d) {
  if (d.count() <= 0) return -1;
  return static_cast<int>(std::min<int64_t>(d.count(), INT32_MAX));
}

// One connection's socket for httplib: reads through a small buffer (httplib
// reads the head a byte at a time), with the head's deadline, the body's
// silence limit and the write limit of the options. With a TLS session the
// socket is non-blocking and every read and write goes through it, waiting
// under the same limits whenever the session wants the socket.
class ConnStream : public httplib::Stream {
 public:
  // wake_fd becomes readable to interrupt body reads.
  ConnStream(platform::SocketFd fd, platform::SocketFd wake_fd, const ServerOptions& opts, SSL* ssl = nullptr)
      : fd_(fd), wake_fd_(wake_fd), opts_(opts), ssl_(ssl) {}

  void BeginHead(Instant deadline) {
    head_ = true;
    timed_out_ = false;
    interrupted_ = false;
    head_deadline_ = deadline;
  }
  void BeginBody() { head_ = false; }
  bool Buffered() const { return pending_pos_ < pending_.size() || pos_ < len_ || (ssl_ && SSL_pending(ssl_) > 0); }
  // Bytes read next, before what is still on the connection.
  void Unread(std::string data) {
    pending_ = std::move(data);
    pending_pos_ = 0;
  }
  // False once the TLS session failed, when no close_notify may be sent.
  bool tls_usable() const { return ssl_ && !tls_broken_; }
  void SetWriteTimeout(std::chrono::milliseconds d) { write_timeout_ = d; }
  bool timed_out() const { return timed_out_; }
  bool interrupted() const { return interrupted_; }

  bool is_readable() const override { return Buffered() || WaitReadable(); }
  bool is_writable() const override {
    platform::PollItem p{fd_, platform::kPollOut | platform::kPollPeerClosed};
    if (platform::PollSockets(&p, 1, PollMillis(WriteLimit())) <= 0) return false;
    return (p.revents & (kPollFailed | platform::kPollPeerClosed)) == 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (pending_pos_ < pending_.size()) {
      size_t n = std::min(size, pending_.size() - pending_pos_);
      std::memcpy(ptr, pending_.data() + pending_pos_, n);
      pending_pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (pos_ < len_) {
      size_t n = std::min(size, len_ - pos_);
      std::memcpy(ptr, buf_ + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!Buffered() && !WaitReadable()) return -1;
    if (size >= sizeof buf_) return Recv(ptr, size);
    ssize_t n = Recv(buf_, sizeof buf_);
    if (n <= 0) return n;
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return read(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (ssl_) return TlsWrite(ptr, size);
    size_t off = 0;
    while (off < size) {
      platform::PollItem p{fd_, platform::kPollOut};
      int r = platform::PollSockets(&p, 1, PollMillis(WriteLimit()));
      if (r <= 0 || (p.revents & kPollFailed)) return -1;
      int64_t n = platform::SocketSend(fd_, ptr + off, size - off, true);
      if (n < 0) {
        if (platform::IsRetryableSocketError(platform::LastSocketError())) continue;
        return -1;
      }
      off += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = platform::SocketPeerAddress(fd_, &port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = platform::SocketLocalAddress(fd_, &port);
  }
  socket_t socket() const override { return static_cast<socket_t>(fd_); }

 private:
  std::chrono::milliseconds WriteLimit() const {
    return write_timeout_.count() > 0 ? write_timeout_ : opts_.write_timeout;
  }

  bool WaitReadable() const {
    int timeout = -1;
    if (head_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(head_deadline_ - Now()).count();
      if (left <= 0) {
        timed_out_ = true;
        return false;
      }
      timeout = static_cast<int>(std::min<int64_t>(left, INT32_MAX));
    } else {
      timeout = PollMillis(opts_.read_timeout);
    }
    // Heads are never interrupted: a stale wake-up belongs to the last body.
    platform::PollItem p[2] = {{fd_, platform::kPollIn}, {wake_fd_, platform::kPollIn}};
    const size_t n = head_ ? 1 : 2;
    int r = platform::PollSockets(p, n, timeout);
    if (r == 0) timed_out_ = true;
    if (n == 2 && (p[1].revents & platform::kPollIn)) {
      interrupted_ = true;
      return false;
    }
    return r > 0;
  }

  ssize_t Recv(char* ptr, size_t size) {
    if (ssl_) return TlsRead(ptr, size);
    for (;;) {
      int64_t n = platform::SocketRecv(fd_, ptr, size, false);
      if (n < 0 && platform::LastSocketError() == EINTR) continue;
      return static_cast<ssize_t>(n);
    }
  }

  // Waits for the socket to take more bytes within the write limit.
  bool WaitWritable() const {
    platform::PollItem p{fd_, platform::kPollOut};
    int r = platform::PollSockets(&p, 1, PollMillis(WriteLimit()));
    return r > 0 && !(p.revents & kPollFailed);
  }

  enum class TlsStep { kRetry, kClosed, kFailed };

  // After a read or write that moved nothing: wait for what the session
  // wants within the limits, or say why the connection is over.
  TlsStep TlsWait(int rc, bool reading) {
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ:
        return (reading ? WaitReadable() : WaitReadableFor(WriteLimit())) ? TlsStep::kRetry : TlsStep::kFailed;
      case SSL_ERROR_WANT_WRITE:
        return WaitWritable() ? TlsStep::kRetry : TlsStep::kFailed;
      case SSL_ERROR_ZERO_RETURN:
        return TlsStep::kClosed;
      default:
        tls_broken_ = true;
        ERR_clear_error();
        return TlsStep::kFailed;
    }
  }

  // 0 after the peer's close_notify, -1 on an error or a limit.
  ssize_t TlsRead(char* ptr, size_t size) {
    const int want = static_cast<int>(std::min<size_t>(size, INT32_MAX));
    for (;;) {
      int n = SSL_read(ssl_, ptr, want);
      if (n > 0) return n;
      switch (TlsWait(n, true)) {
        case TlsStep::kRetry:
          continue;
        case TlsStep::kClosed:
          return 0;
        case TlsStep::kFailed:
          return -1;
      }
    }
  }

  ssize_t TlsWrite(const char* ptr, size_t size) {
    size_t off = 0;
    while (off < size) {
      const int want = static_cast<int>(std::min<size_t>(size - off, INT32_MAX));
      int n = SSL_write(ssl_, ptr + off, want);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (TlsWait(n, false) != TlsStep::kRetry) return -1;
    }
    return static_cast<ssize_t>(size);
  }

  bool WaitReadableFor(std::chrono::milliseconds d) const {
    platform::PollItem p{fd_, platform::kPollIn};
    return platform::PollSockets(&p, 1, PollMillis(d)) > 0;
  }

  platform::SocketFd fd_;
  platform::SocketFd wake_fd_;
  const ServerOptions& opts_;
  SSL* ssl_;
  bool tls_broken_ = false;
  std::string pending_;
  size_t pending_pos_ = 0;
  char buf_[kStreamBufferBytes];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool head_ = true;
  Instant head_deadline_{};
  std::chrono::milliseconds write_timeout_{0};
  mutable bool timed_out_ = false;
  mutable bool interrupted_ = false;
};

// A connection's record: the socket, its thread and the state the accept
// loop, the disconnect watcher and the connection's own thread share.
struct Conn {
  uint64_t id = 0;
  platform::SocketFd fd = platform::kNoSocket;
  platform::Waker wake;  // readable while the body read is interrupted
  std::thread thread;
  // Guarded by Server::Impl::mu.
  bool busy = false;
  bool hup_reported = false;
  bool evicted = false;
  Instant last_active;
  CancelFunc cancel;
  // Which request an InterruptBody belongs to; guarded by body_mu.
  std::mutex body_mu;
  uint64_t request_seq = 0;
  std::atomic<bool> body_interrupted{false};  // written under body_mu
  // Used on the connection's own thread only.
  ConnStream* stream = nullptr;
  std::vector<std::pair<std::string, std::string>> stashed;
  bool must_close = false;
  bool dispatched = false;  // the request reached the handler
};

// The connection the calling thread serves (set by that thread).
inline thread_local Conn* tl_conn = nullptr;

}  // namespace calvane::http::detail
