// The server's connections: the listener and admission (one thread per
// connection, the connection limit, 503 beyond it), TLS, keep-alive and
// lingering, the disconnect watcher and the orderly stop. What happens to
// one request is in server_request.cc.
#include "http/server.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "http/request_head.h"
#include "http/server_conn.h"
#include "http/server_request.h"
#include "platform/errors.h"
#include "platform/net.h"
#include "platform/signals.h"
#include "platform/socket.h"

namespace calvane::http {

using namespace detail;

const Error kErrBodyReadTimeout = Error::Sentinel("read request body: i/o timeout");
const Error kErrBodyInterrupted = Error::Sentinel("read request body: interrupted");

namespace {

constexpr int kListenBacklog = 512;
// After an answer that left part of the request body unread, the rest is
// read and dropped for up to this long before closing, so the client sees
// the answer instead of a reset.
constexpr int kLingerMillis = 1000;
// httplib writes "Keep-Alive: timeout=..., max=N"; connections are not cut
// after N requests here, so N only has to be large.
constexpr size_t kKeepAliveMaxCount = 100000;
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
    AdaptRequest(c, ctx, handler, hreq, res);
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
      c->last_active = Now();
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
    const auto deadline = Now() + opts.tls_handshake_timeout;
    auto wait = [&](short events) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Now()).count();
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
      strm.BeginHead(Now() + opts.read_header_timeout);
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
        c->last_active = Now();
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
    auto deadline = Now() + std::chrono::milliseconds(kLingerMillis);
    char buf[16384];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Now()).count();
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
