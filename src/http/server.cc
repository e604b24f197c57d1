// The only file that includes httplib.h (it is heavy to compile).
#include "http/server.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "http/request_head.h"
#include "platform/errors.h"
#include "platform/net.h"
#include "platform/signals.h"
#include "platform/socket.h"

namespace calvane::http {

const Error kErrBodyReadTimeout = Error::Sentinel("read request body: i/o timeout");
const Error kErrBodyInterrupted = Error::Sentinel("read request body: interrupted");

namespace {

constexpr size_t kStreamBufferBytes = 16 * 1024;
constexpr int kListenBacklog = 512;
// After an answer that left part of the request body unread, the rest is
// read and dropped for up to this long before closing, so the client sees
// the answer instead of a reset.
constexpr int kLingerMillis = 1000;
// httplib writes "Keep-Alive: timeout=..., max=N"; connections are not cut
// after N requests here, so N only has to be large.
constexpr size_t kKeepAliveMaxCount = 100000;
// Headers httplib adds to every request for its own handlers.
constexpr std::string_view kInjectedHeaders[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};
// Request headers hidden from httplib so that it neither slices nor
// compresses answers on its own; handlers still see them.
const std::vector<std::string_view> kStashedHeaders = {"Range", "Accept-Encoding"};
// The answer to a connection beyond the limit (or one whose thread could not
// be started), sent without a thread of its own.
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 20\r\nConnection: close\r\n\r\nserver is too busy\r\n";
// Unanswered probes before the system drops a kept-alive connection.
constexpr int kKeepAliveProbes = 9;
// What a plain-HTTP request on a TLS port gets instead of a TLS alert that
// its sender would not understand.
constexpr std::string_view kPlainOnTlsAnswer =
    "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "Client sent an HTTP request to an HTTPS server.\n";
// The first byte of every TLS connection: a handshake record.
constexpr unsigned char kTlsHandshakeRecord = 0x16;

using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;
using SslCtxPtr = std::shared_ptr<SSL_CTX>;

// The first queued OpenSSL error as text, the queue emptied.
std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  std::string out = reason ? reason : e ? "error " + std::to_string(e) : "unknown error";
  ERR_clear_error();
  return out;
}

// Only HTTP/1.1 is spoken; a client that offers h2 first still gets it.
int SelectHttp11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                 void*) {
  static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kHttp11, sizeof kHttp11, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

Result<SslCtxPtr> NewTlsContext(const ServerOptions& opts) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Fail("tls: " + SslErrorText());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_alpn_select_cb(ctx.get(), SelectHttp11, nullptr);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), opts.tls_cert_file.c_str()) != 1) {
    return Fail("load TLS certificate " + opts.tls_cert_file + ": " + SslErrorText());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), opts.tls_key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail("load TLS key " + opts.tls_key_file + ": " + SslErrorText());
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Fail("TLS key " + opts.tls_key_file + " does not match certificate " + opts.tls_cert_file);
  }
  return ctx;
}

// A socket that can no longer carry data.
constexpr short kPollFailed = platform::kPollErr | platform::kPollHup | platform::kPollInvalid;

int PollMillis(std::chrono::milliseconds d) {
  if (d.count() <= 0) return -1;
  return static_cast<int>(std::min<int64_t>(d.count(), INT32_MAX));
}

// httplib's request processing is reachable only from a subclass.
class Engine : public httplib::Server {
 public:
  bool Process(httplib::Stream& strm, bool close, bool& closed, const std::function<void(httplib::Request&)>& setup) {
    return process_request(strm, close, closed, setup);
  }
  // httplib stops streamed answers once its listening socket is invalid; the
  // listener is ours, so this only flags "serving" or "closing".
  void SetServing(bool on) { svr_sock_ = on ? 0 : INVALID_SOCKET; }
};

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

  void BeginHead(Clock::time_point deadline) {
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
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(head_deadline_ - Clock::now()).count();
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
  Clock::time_point head_deadline_{};
  std::chrono::milliseconds write_timeout_{0};
  mutable bool timed_out_ = false;
  mutable bool interrupted_ = false;
};

// The request body straight from the connection: Content-Length bytes, or
// chunked transfer coding decoded here (httplib only offers a push-style
// reader, which would need a second thread to become a pull Reader).
class BodyReader : public Reader {
 public:
  BodyReader(ConnStream& s, int64_t length, bool chunked, const std::atomic<bool>& interrupted)
      : s_(s), left_(length), chunked_(chunked), interrupted_(interrupted) {
    if (!chunked_ && left_ <= 0) done_ = true;
  }

  bool finished() const { return done_; }

  Result<size_t> Read(std::span<char> buf) override {
    if (err_) return Fail(err_);
    // Bytes already buffered would otherwise still be handed out.
    if (interrupted_.load()) return Fail(err_ = kErrBodyInterrupted);
    if (buf.empty()) return 0;
    if (done_) return Fail(kErrEOF);
    if (chunked_ && left_ == 0) {
      auto r = NextChunk();
      if (!r) return Fail(err_ = r.error());
      if (done_) return Fail(kErrEOF);
    }
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), left_));
    ssize_t n = s_.read(buf.data(), want);
    if (n <= 0) return Fail(err_ = ReadError());
    left_ -= n;
    if (left_ == 0) {
      if (chunked_) {
        // Each chunk ends with CRLF.
        std::string crlf;
        if (!ReadLine(crlf) || !crlf.empty()) return Fail(err_ = Error::New("malformed chunked encoding"));
      } else {
        done_ = true;
      }
    }
    return static_cast<size_t>(n);
  }

 private:
  Error ReadError() const {
    if (s_.interrupted()) return kErrBodyInterrupted;
    if (s_.timed_out()) return kErrBodyReadTimeout;
    return kErrUnexpectedEOF;
  }

  bool ReadLine(std::string& line) {
    line.clear();
    char c;
    for (;;) {
      if (s_.read(&c, 1) != 1) return false;
      if (c == '\n') break;
      line += c;
      if (line.size() > 4096) return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }

  Result<void> NextChunk() {
    std::string line;
    if (!ReadLine(line)) return Fail(ReadError());
    auto semi = line.find(';');
    std::string hex = TrimSpaceCopy(line.substr(0, semi));
    char* end = nullptr;
    errno = 0;
    long long n = hex.empty() ? -1 : std::strtoll(hex.c_str(), &end, 16);
    if (n < 0 || errno != 0 || *end != '\0') return Fail(Error::New("malformed chunked encoding"));
    if (n == 0) {
      // Trailers end with an empty line.
      do {
        if (!ReadLine(line)) return Fail(ReadError());
      } while (!line.empty());
      done_ = true;
      return Ok();
    }
    left_ = n;
    return Ok();
  }

  ConnStream& s_;
  int64_t left_;
  bool chunked_;
  const std::atomic<bool>& interrupted_;
  bool done_ = false;
  Error err_;
};

// Statuses that say the request itself could not be read as sent.
bool IsMalformedRequestStatus(int status) {
  return status == 400 || status == 411 || status == 413 || status == 414 || status == 431;
}

constexpr size_t kMethodLimitBytes = 16;

// Reads one request head, through the empty line that ends it, into raw
// (empty lines before it are dropped). False when the client closed or the
// head's time ran out first; a head over the limit is cut there and handed
// on whole, for the check to refuse.
bool ReadHead(ConnStream& strm, std::string& raw) {
  raw.clear();
  char c;
  bool in_method = true;
  while (raw.size() <= kHeadLimitBytes) {
    if (strm.read(&c, 1) != 1) return false;
    if (raw.empty() && (c == '\r' || c == '\n')) continue;
    raw += c;
    // Every method is a short upper-case word: anything else (a TLS hello
    // sent to a plain port, say) is refused now instead of when the head's
    // time runs out.
    if (in_method) {
      if (c == ' ') {
        in_method = false;
      } else if (c < 'A' || c > 'Z' || raw.size() > kMethodLimitBytes) {
        return true;
      }
    }
    if (c == '\n' && (raw.ends_with("\n\n") || raw.ends_with("\n\r\n"))) return true;
  }
  return true;
}

void WriteRefusal(ConnStream& strm, const HeadCheck& check) {
  std::string body = check.message + "\n";
  std::string answer = "HTTP/1.1 " + std::to_string(check.status) + " " + std::string(ReasonPhrase(check.status)) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                       "Connection: close\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)strm.write(answer.data(), answer.size());
}

}  // namespace

// ---- helpers and router ----

void WriteError(ServerResponse& resp, int status, std::string_view message) {
  resp.status = status;
  resp.headers.Del("Content-Length");
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  resp.body = std::string(message) + "\n";
  resp.stream = nullptr;
  resp.stream_length = -1;
}

void NotFound(ServerResponse& resp) { WriteError(resp, 404, "404 page not found"); }

void Router::Handle(std::string method, std::string path, Handler h) {
  routes_.push_back(Route{ToUpper(method), std::move(path), false, std::move(h)});
}

void Router::HandlePrefix(std::string method, std::string prefix, Handler h) {
  routes_.push_back(Route{ToUpper(method), std::move(prefix), true, std::move(h)});
}

void Router::operator()(ServerRequest& req, ServerResponse& resp) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (!r.method.empty() && r.method != req.method()) continue;
    if (!r.prefix) {
      if (r.path == req.path()) {
        best = &r;
        break;
      }
    } else if (req.path().starts_with(r.path) && (!best || best->path.size() < r.path.size())) {
      best = &r;
    }
  }
  if (!best) return NotFound(resp);
  best->handler(req, resp);
}

// ---- server ----

namespace {

struct Conn {
  uint64_t id = 0;
  platform::SocketFd fd = platform::kNoSocket;
  platform::Waker wake;  // readable while the body read is interrupted
  std::thread thread;
  // Guarded by Server::Impl::mu.
  bool busy = false;
  bool hup_reported = false;
  bool evicted = false;
  Clock::time_point last_active;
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

thread_local Conn* tl_conn = nullptr;

class RequestView : public ServerRequest {
 public:
  RequestView(const httplib::Request& r, Conn& c, Ctx ctx) : r_(r), c_(c), ctx_(std::move(ctx)) {
    {
      std::lock_guard lock(c.body_mu);
      seq_ = c.request_seq;
    }
    for (const auto& [k, v] : r.headers) {
      bool injected = std::any_of(std::begin(kInjectedHeaders), std::end(kInjectedHeaders),
                                  [&](std::string_view n) { return EqualFold(n, k); });
      if (!injected) headers_.Add(k, v);
    }
    for (const auto& [k, v] : c.stashed) headers_.Add(k, v);
    chunked_ = Contains(ToLower(headers_.Get("Transfer-Encoding")), "chunked");
    auto cl = headers_.Has("Content-Length") ? ParseInt64(TrimSpace(headers_.Get("Content-Length"))) : std::nullopt;
    length_ = chunked_ || !cl || *cl < 0 ? -1 : *cl;
    remote_ = platform::JoinHostPort(r.remote_addr, std::to_string(r.remote_port));
    body_.emplace(*c.stream, length_ < 0 ? 0 : length_, chunked_, c.body_interrupted);
  }

  const std::string& method() const override { return r_.method; }
  const std::string& path() const override { return r_.path; }
  const std::string& target() const override { return r_.target; }
  std::string Query(std::string_view name) const override {
    auto it = r_.params.find(std::string(name));
    return it == r_.params.end() ? "" : it->second;
  }
  const Headers& headers() const override { return headers_; }
  int64_t content_length() const override { return length_; }
  const std::string& remote_addr() const override { return remote_; }
  const Ctx& ctx() const override { return ctx_; }
  Reader& body() override { return *body_; }
  void InterruptBody() override {
    std::lock_guard lock(c_.body_mu);
    if (c_.request_seq != seq_ || c_.body_interrupted) return;
    c_.body_interrupted = true;
    c_.wake.Signal();
  }
  bool body_finished() const { return body_->finished(); }

 private:
  const httplib::Request& r_;
  Conn& c_;
  uint64_t seq_ = 0;
  Ctx ctx_;
  Headers headers_;
  bool chunked_ = false;
  int64_t length_ = -1;
  std::string remote_;
  std::optional<BodyReader> body_;
};

class SinkWriter : public StreamWriter {
 public:
  SinkWriter(httplib::DataSink& sink, ConnStream& strm, Ctx ctx) : sink_(sink), strm_(strm), ctx_(std::move(ctx)) {}
  Result<void> Write(std::string_view data) override {
    if (ctx_->Done()) return Fail(ctx_->Err());
    if (data.empty()) return Ok();
    if (!sink_.write(data.data(), data.size())) return Fail(Error::New("write response: connection lost"));
    written_ += static_cast<int64_t>(data.size());
    return Ok();
  }
  Result<void> Flush() override { return Ok(); }
  void SetWriteTimeout(std::chrono::milliseconds d) override { strm_.SetWriteTimeout(d); }
  const Ctx& ctx() const override { return ctx_; }
  int64_t written() const { return written_; }

 private:
  httplib::DataSink& sink_;
  ConnStream& strm_;
  Ctx ctx_;
  int64_t written_ = 0;
};

}  // namespace

struct Server::Impl {
  ServerOptions opts;
  Handler handler;
  Engine engine;
  platform::SocketFd listen_fd = platform::kNoSocket;
  platform::Waker stop;   // readable once stopping; never drained
  platform::Waker watch;  // wakes the disconnect watcher
  std::string addr;
  int port = 0;
  Ctx base_ctx;
  CancelFunc base_cancel;
  Ctx serving;  // ends when accepting does, with the listener's error
  SslCtxPtr tls;  // null: plain HTTP

  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;  // guarded by mu
  std::vector<std::shared_ptr<Conn>> finished;     // guarded by mu; threads to join
  uint64_t next_id = 0;                            // guarded by mu
  size_t evicted = 0;                              // guarded by mu; closed, thread still ending
  std::atomic<bool> stopping{false};
  std::atomic<bool> watcher_stop{false};
  bool stopped = false;  // guarded by mu
  std::thread acceptor;
  std::thread watcher;

  ~Impl() { platform::CloseSocket(listen_fd); }

  void Setup() {
    engine.set_keep_alive_timeout(std::max<time_t>(1, static_cast<time_t>(opts.idle_timeout.count() / 1000)));
    engine.set_keep_alive_max_count(kKeepAliveMaxCount);
    engine.SetServing(true);
    // httplib's own error answers (a head it still would not read) end the
    // connection too.
    engine.set_logger([](const httplib::Request&, const httplib::Response& res) {
      if (tl_conn && !tl_conn->dispatched && res.status >= 400) tl_conn->must_close = true;
    });
    engine.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      Dispatch(req, res);
      return httplib::Server::HandlerResponse::Handled;
    });
    acceptor = std::thread([this] { AcceptLoop(); });
    watcher = std::thread([this] { WatchLoop(); });
  }

  void Dispatch(const httplib::Request& hreq, httplib::Response& res) {
    Conn& c = *tl_conn;
    c.dispatched = true;
    Ctx ctx;
    {
      std::lock_guard lock(mu);
      auto [child, cancel] = WithCancel(base_ctx);
      ctx = child;
      c.cancel = cancel;
      c.busy = true;
      c.hup_reported = false;
    }
    watch.Signal();
    c.stream->BeginBody();
    RequestView req(hreq, c, ctx);
    ServerResponse resp;
    if (handler) {
      handler(req, resp);
    } else {
      NotFound(resp);
    }
    // After a request that could not be read as sent, or whose body is still
    // on the wire, nothing that follows on the connection can be trusted.
    if (!req.body_finished() || IsMalformedRequestStatus(resp.status)) {
      c.must_close = true;
      if (!EqualFold(hreq.get_header_value("Connection"), "close")) resp.headers.Set("Connection", "close");
    }
    res.status = resp.status;
    std::string content_type = resp.headers.Get("Content-Type");
    for (const auto& [k, v] : resp.headers.entries()) {
      if (EqualFold(k, "Content-Length")) continue;
      if (resp.stream && EqualFold(k, "Content-Type")) continue;
      res.set_header(k, v);
    }
    if (!resp.stream) {
      res.body = std::move(resp.body);
      return;
    }
    auto fn = std::make_shared<std::function<Result<void>(StreamWriter&)>>(std::move(resp.stream));
    ConnStream* strm = c.stream;
    if (resp.stream_length >= 0) {
      int64_t total = resp.stream_length;
      auto called = std::make_shared<bool>(false);
      res.set_content_provider(
          static_cast<size_t>(total), content_type,
          [fn, strm, ctx, called, total](size_t, size_t, httplib::DataSink& sink) {
            // httplib calls again while bytes are missing; one call writes all.
            if (*called) return false;
            *called = true;
            SinkWriter w(sink, *strm, ctx);
            auto r = (*fn)(w);
            return r.has_value() && w.written() == total;
          });
    } else {
      res.set_chunked_content_provider(content_type, [fn, strm, ctx](size_t, httplib::DataSink& sink) {
        SinkWriter w(sink, *strm, ctx);
        if (!(*fn)(w)) return false;
        sink.done();
        return true;
      });
    }
  }

  void AcceptLoop() {
    for (;;) {
      platform::PollItem p[2] = {{listen_fd, platform::kPollIn}, {stop.fd(), platform::kPollIn}};
      int r = platform::PollSockets(p, 2, 1000);
      Reap();
      if (stopping.load()) return;
      // A broken listener reports only a failure, which accept then names;
      // waiting for it to become readable would spin.
      if (r <= 0 || !(p[0].revents & (platform::kPollIn | kPollFailed))) continue;
      platform::Accepted a = platform::AcceptSocket(listen_fd);
      if (a.err && !a.temporary) {
        // Open connections are still served until Shutdown or Close.
        serving->Cancel(Error::Wrap("accept tcp " + addr, a.err));
        return;
      }
      if (a.fd == platform::kNoSocket) {
        if (a.temporary) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      SetSocketOptions(a.fd);
      Admit(a.fd);
    }
  }

  void SetSocketOptions(platform::SocketFd fd) const {
    int secs = opts.keep_alive.count() <= 0
                   ? 0
                   : static_cast<int>(std::clamp<int64_t>(opts.keep_alive.count() / 1000, 1, 32767));
    platform::SetStreamOptions(fd, secs, kKeepAliveProbes);
  }

  // Starts a connection's thread, or answers 503 when the limit is reached
  // with every connection inside a request, or when no thread can be had.
  void Admit(platform::SocketFd fd) {
    auto wake = platform::Waker::Create();
    if (!wake) return Refuse(fd);
    std::unique_lock lock(mu);
    if (opts.max_connections > 0 && !MakeRoomLocked()) {
      lock.unlock();
      return Refuse(fd);
    }
    std::shared_ptr<Conn> c;
    try {
      c = std::make_shared<Conn>();
      c->fd = fd;
      c->wake = std::move(*wake);
      c->last_active = Clock::now();
      c->id = ++next_id;
      conns[c->id] = c;
      c->thread = std::thread([this, c] { ServeConn(c); });
    } catch (const std::exception&) {
      // No thread, or no memory for its record (std::bad_alloc): this
      // connection is refused, the server goes on.
      if (c) {
        conns.erase(c->id);
        c->fd = platform::kNoSocket;
      }
      lock.unlock();
      Refuse(fd);
    }
  }

  // With mu held: true when one more connection may start, after closing the
  // connection that has waited longest for a request if that is needed.
  // Closed connections still count until their threads end, up to twice the
  // limit, so the thread count stays bounded.
  bool MakeRoomLocked() {
    const size_t limit = static_cast<size_t>(opts.max_connections);
    if (conns.size() - evicted < limit) return true;
    if (conns.size() >= 2 * limit) return false;
    Conn* oldest = nullptr;
    for (const auto& [id, c] : conns) {
      if (c->busy || c->evicted || c->fd == platform::kNoSocket) continue;
      if (!oldest || c->last_active < oldest->last_active) oldest = c.get();
    }
    if (!oldest) return false;
    oldest->evicted = true;
    ++evicted;
    platform::ShutdownSocket(oldest->fd, platform::ShutdownHow::kBoth);
    return true;
  }

  // Answers 503 and closes, dropping whatever the client already sent. A
  // TLS client could not read a plain answer: it is only closed.
  void Refuse(platform::SocketFd fd) const {
    if (!tls) (void)platform::SocketSend(fd, kBusyAnswer.data(), kBusyAnswer.size(), true);
    platform::ShutdownSocket(fd, platform::ShutdownHow::kWrite);
    char buf[4096];
    while (platform::SocketRecv(fd, buf, sizeof buf, true) > 0) {
    }
    platform::CloseSocket(fd);
  }

  void Reap() {
    std::vector<std::shared_ptr<Conn>> done;
    {
      std::lock_guard lock(mu);
      done.swap(finished);
    }
    for (auto& c : done) {
      if (c->thread.joinable()) c->thread.join();
    }
  }

  // The TLS handshake within its own limit, on the connection's thread, so a
  // client that stalls in it holds no more than an idle connection does.
  // Null when it failed, timed out or the server stops; a plain HTTP
  // request is told in plain text what went wrong.
  SslPtr Handshake(platform::SocketFd fd) {
    SslPtr none(nullptr, SSL_free);
    const auto deadline = Clock::now() + opts.tls_handshake_timeout;
    auto wait = [&](short events) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      platform::PollItem p[2] = {{fd, events}, {stop.fd(), platform::kPollIn}};
      int r = platform::PollSockets(p, 2, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
      return r > 0 && !(p[1].revents & platform::kPollIn) &&
             (p[0].revents & (events | platform::kPollHup | platform::kPollErr)) != 0;
    };
    if (!wait(platform::kPollIn)) return none;
    unsigned char first = 0;
    if (platform::SocketRecv(fd, &first, 1, false, true) != 1) return none;
    if (first != kTlsHandshakeRecord) {
      if (first >= 'A' && first <= 'Z') {
        (void)platform::SocketSend(fd, kPlainOnTlsAnswer.data(), kPlainOnTlsAnswer.size(), true);
        Linger(fd);
      }
      return none;
    }
    if (!platform::SetSocketNonBlocking(fd)) return none;
    SslPtr ssl(SSL_new(tls.get()), SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), static_cast<int>(fd)) != 1) return none;
    for (;;) {
      int r = SSL_accept(ssl.get());
      if (r == 1) return ssl;
      int e = SSL_get_error(ssl.get(), r);
      bool again = e == SSL_ERROR_WANT_READ    ? wait(platform::kPollIn)
                   : e == SSL_ERROR_WANT_WRITE ? wait(platform::kPollOut)
                                               : false;
      if (!again) {
        ERR_clear_error();
        return none;
      }
    }
  }

  void ServeConn(std::shared_ptr<Conn> c) {
    tl_conn = c.get();
    SslPtr ssl(nullptr, SSL_free);
    if (tls) {
      // OpenSSL writes to the socket without MSG_NOSIGNAL: a peer that is
      // gone must cost an error here, not the process.
      platform::BlockBrokenPipeInThread();
      ssl = Handshake(c->fd);
    }
    if (!tls || ssl) ServeRequests(*c, ssl.get());
    EndConn(c);
  }

  void ServeRequests(Conn& conn, SSL* ssl) {
    Conn* c = &conn;
    ConnStream strm(c->fd, c->wake.fd(), opts, ssl);
    c->stream = &strm;
    bool first = true;
    while (!stopping.load()) {
      if (!strm.Buffered()) {
        platform::PollItem p[2] = {{c->fd, platform::kPollIn}, {stop.fd(), platform::kPollIn}};
        int r = platform::PollSockets(p, 2, PollMillis(first ? opts.read_header_timeout : opts.idle_timeout));
        if (r <= 0 || (p[1].revents & platform::kPollIn) || !(p[0].revents & (platform::kPollIn | platform::kPollHup))) {
          break;
        }
      }
      first = false;
      strm.BeginHead(Clock::now() + opts.read_header_timeout);
      std::string raw;
      if (!ReadHead(strm, raw)) break;
      HeadCheck check = CheckRequestHead(raw, kStashedHeaders);
      if (check.status != 0) {
        WriteRefusal(strm, check);
        c->must_close = true;
        break;
      }
      c->stashed = std::move(check.stashed);
      c->dispatched = false;
      strm.Unread(std::move(check.head));
      bool closed = false;
      bool ok = engine.Process(strm, stopping.load(), closed, nullptr);
      CancelFunc cancel;
      {
        std::lock_guard lock(mu);
        cancel = std::move(c->cancel);
        c->cancel = nullptr;
        c->busy = false;
        c->last_active = Clock::now();
      }
      if (cancel) cancel();
      EndBody(*c);
      watch.Signal();
      if (!ok || closed || c->must_close || strm.timed_out()) break;
    }
    c->stream = nullptr;
    // One close_notify, not waited on: the connection ends either way.
    if (strm.tls_usable()) SSL_shutdown(ssl);
    ERR_clear_error();
  }

  void EndConn(const std::shared_ptr<Conn>& c) {
    if (c->must_close) Linger(c->fd);
    platform::ShutdownSocket(c->fd, platform::ShutdownHow::kBoth);
    std::lock_guard lock(mu);
    platform::CloseSocket(c->fd);
    c->wake = platform::Waker();
    c->fd = platform::kNoSocket;
    c->stream = nullptr;
    if (c->evicted) --evicted;
    conns.erase(c->id);
    finished.push_back(c);
    cv.notify_all();
  }

  // Later interrupts belong to no request; a pending one is cleared.
  static void EndBody(Conn& c) {
    std::lock_guard lock(c.body_mu);
    ++c.request_seq;
    if (!c.body_interrupted) return;
    c.body_interrupted = false;
    c.wake.Drain();
  }

  // Half-closes and drops what the client still sends, until it closes too,
  // the server stops or the time is up.
  void Linger(platform::SocketFd fd) {
    platform::ShutdownSocket(fd, platform::ShutdownHow::kWrite);
    auto deadline = Clock::now() + std::chrono::milliseconds(kLingerMillis);
    char buf[16384];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return;
      platform::PollItem p[2] = {{fd, platform::kPollIn}, {stop.fd(), platform::kPollIn}};
      if (platform::PollSockets(p, 2, static_cast<int>(left)) <= 0 || (p[1].revents & platform::kPollIn)) return;
      if (platform::SocketRecv(fd, buf, sizeof buf, false) <= 0) return;
    }
  }

  // Cancels a request's context when its client hangs up while the handler runs.
  void WatchLoop() {
    std::vector<platform::PollItem> fds;
    std::vector<uint64_t> ids;
    while (!watcher_stop.load()) {
      fds.assign(1, platform::PollItem{watch.fd(), platform::kPollIn});
      ids.assign(1, 0);
      {
        std::lock_guard lock(mu);
        for (const auto& [id, c] : conns) {
          if (c->busy && !c->hup_reported && c->fd != platform::kNoSocket) {
            fds.push_back(platform::PollItem{c->fd, platform::kPollPeerClosed});
            ids.push_back(id);
          }
        }
      }
      int r = platform::PollSockets(fds.data(), fds.size(), 1000);
      if (r <= 0) continue;
      if (fds[0].revents & platform::kPollIn) watch.Drain();
      std::vector<CancelFunc> to_cancel;
      {
        std::lock_guard lock(mu);
        for (size_t i = 1; i < fds.size(); ++i) {
          if (!(fds[i].revents & (platform::kPollPeerClosed | platform::kPollHup | platform::kPollErr))) continue;
          auto it = conns.find(ids[i]);
          if (it == conns.end() || !it->second->busy || it->second->hup_reported) continue;
          it->second->hup_reported = true;
          if (it->second->cancel) to_cancel.push_back(it->second->cancel);
        }
      }
      for (auto& f : to_cancel) f();
    }
  }

  void BeginStop() {
    if (stopping.exchange(true)) return;
    stop.Signal();
    if (acceptor.joinable()) acceptor.join();
    serving->Cancel();
  }

  void ForceClose() {
    engine.SetServing(false);
    base_cancel();
    std::lock_guard lock(mu);
    for (const auto& [id, c] : conns) {
      if (c->fd != platform::kNoSocket) platform::ShutdownSocket(c->fd, platform::ShutdownHow::kBoth);
    }
  }

  void Finish() {
    std::vector<std::shared_ptr<Conn>> rest;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return conns.empty(); });
      rest.swap(finished);
      stopped = true;
    }
    for (auto& c : rest) {
      if (c->thread.joinable()) c->thread.join();
    }
    watcher_stop = true;
    watch.Signal();
    if (watcher.joinable()) watcher.join();
    base_cancel();
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

std::string Server::Addr() const { return impl_->addr; }
int Server::Port() const { return impl_->port; }
const Ctx& Server::Serving() const { return impl_->serving; }

Result<void> Server::Shutdown(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  s.BeginStop();
  bool timed_out;
  {
    std::unique_lock lock(s.mu);
    if (s.stopped) return Ok();
    timed_out = !s.cv.wait_for(lock, limit, [&] { return s.conns.empty(); });
  }
  if (timed_out) s.ForceClose();
  s.Finish();
  if (timed_out) return Fail(kErrDeadlineExceeded);
  return Ok();
}

void Server::Close() {
  Impl& s = *impl_;
  s.BeginStop();
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return;
  }
  s.ForceClose();
  s.Finish();
}

Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr, Handler handler, ServerOptions opts) {
  std::string a(addr);
  std::string host, port;
  auto colon = a.rfind(':');
  if (colon == std::string::npos) return Fail("listen tcp " + a + ": missing port in address");
  host = a.substr(0, colon);
  port = a.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Built as a string: g++ 12 warns falsely on assigning a literal here.
  if (port.empty()) port = std::string(1, '0');

  auto impl = std::make_unique<Impl>();
  if (!opts.tls_cert_file.empty() || !opts.tls_key_file.empty()) {
    if (opts.tls_cert_file.empty() || opts.tls_key_file.empty()) return Fail("TLS needs a certificate and a key file");
    auto tls = NewTlsContext(opts);
    if (!tls) return Fail(tls.error());
    impl->tls = std::move(*tls);
  }
  impl->opts = opts;
  impl->handler = std::move(handler);

  // No host: every interface, IPv6 and IPv4 together where the system has IPv6.
  std::vector<std::string> candidates = host.empty() ? std::vector<std::string>{"::", "0.0.0.0"}
                                                     : std::vector<std::string>{host};
  Error last;
  for (const auto& h : candidates) {
    auto fd = platform::ListenTCP(h, port, a, kListenBacklog, host.empty());
    if (fd) {
      impl->listen_fd = *fd;
      last = Error();
      break;
    }
    last = fd.error();
    // A taken port is taken on the IPv4 fallback as well.
    if (platform::IsPortTaken(last)) break;
  }
  if (impl->listen_fd == platform::kNoSocket) return Fail(last);

  std::string bound = platform::SocketLocalAddress(impl->listen_fd, &impl->port);
  impl->addr = platform::JoinHostPort(bound, std::to_string(impl->port));
  auto stop = platform::Waker::Create();
  if (!stop) return Fail(stop.error());
  auto watch = platform::Waker::Create();
  if (!watch) return Fail(watch.error());
  impl->stop = std::move(*stop);
  impl->watch = std::move(*watch);
  auto [ctx, cancel] = WithCancel(Background());
  impl->base_ctx = ctx;
  impl->base_cancel = cancel;
  impl->serving = WithCancel(Background()).first;
  impl->Setup();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace calvane::http
