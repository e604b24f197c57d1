#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <tuple>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/text.h"
#include "http/proxy_env.h"
#include "platform/net.h"
#include "platform/socket.h"

namespace calvane::http {

const Error kErrResponseHeaderTimeout = Error::Sentinel("timeout awaiting response headers");

std::string StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

namespace {

// libcurl hands the write callback up to this much per call. The engine
// reads 128 KiB at a time: a larger buffer only moved the surplus through
// the overflow copy and cost memory in every stream.
constexpr long kCurlBufferSizeBytes = 128 * 1024;
constexpr long kUploadBufferSizeBytes = 256 * 1024;
// Upper bound of one wait in the pump; cancellation and the header deadline
// wake it earlier.
constexpr int kPumpWaitMaxMillis = 1000;
// Longest wait, on close, for a fully read body's transfer to finish.
constexpr int kFinishDeliveredMillis = 100;
// A body that arrives slower than the reader takes it would cost a wake-up,
// a poll and a short write per network packet. After a read that found less
// than it asked for, the next one first waits until about what it asks for
// (up to kBatchBytes) should be in the socket, judged from the body's own
// rate so far, at most kBatchWaitMax.
// The kernel grows the receive buffer for a reader that drains it in bursts,
// so the sender is not held up meanwhile.
constexpr size_t kBatchBytes = 128 * 1024;
// Reads for less than this (or the body's last bytes) never wait.
constexpr size_t kBatchMinBytes = 16 * 1024;
constexpr auto kBatchWaitMax = std::chrono::milliseconds(40);
constexpr auto kBatchWaitMin = std::chrono::microseconds(500);

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// The method as transfer errors spell it: "Get", "Post", "Put".
std::string MethodWord(std::string_view method) {
  std::string m = ToLower(method);
  if (!m.empty()) m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

// A share handle: connection cache, TLS sessions and, unless pinned, DNS.
// Kept alive by every request that uses it, so CloseIdleConnections can
// retire it while transfers are still running.
class Share {
 public:
  explicit Share(bool share_dns) {
    h_ = curl_share_init();
    curl_share_setopt(h_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(h_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(h_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(h_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(h_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (share_dns) curl_share_setopt(h_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Share() { curl_share_cleanup(h_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return h_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mu_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<Share*>(self)->mu_[Index(data)].unlock(); }
  static size_t Index(curl_lock_data d) { return static_cast<size_t>(d) % CURL_LOCK_DATA_LAST; }

  CURLSH* h_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu_;
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(SlistPtr& list, const std::string& s) {
  curl_slist* n = curl_slist_append(list.get(), s.c_str());
  if (n) {
    (void)list.release();
    list.reset(n);
  }
}

}  // namespace

// One request: the easy handle, its private multi handle and the pump state.
// Used only on the calling thread, except `canceled`, which the context's
// cancel callback sets before waking the multi handle.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { Finish(); }

  Ctx ctx;
  std::shared_ptr<Share> share;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool attached = false;
  uint64_t cancel_id = 0;
  bool have_cancel = false;
  std::atomic<bool> canceled{false};
  std::atomic<bool> closing{false};  // Close called on another thread during a Read
  // Ends a batching wait early on cancel or close.
  std::mutex nap_mu;
  std::condition_variable nap_cv;

  std::string method;
  std::string url_text;
  SlistPtr headers;
  SlistPtr resolve;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string proxy_shown;  // the request's proxy without its password; empty when direct
  const DialCheck* dial_check = nullptr;
  std::string dial_host;
  int dial_port = 0;
  Error dial_refused;  // the last address the check refused

  // Request body.
  Reader* body = nullptr;
  int64_t body_length = -1;
  int64_t body_sent = 0;
  bool upload_done = false;
  Error upload_err;

  // Response head.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> head;  // the current head's fields
  bool headers_done = false;
  Instant header_deadline{};
  bool header_timer_armed = false;

  // Body delivery: dst is the caller's buffer during a Read; what does not
  // fit goes to overflow (one buffer, drained before the next pump).
  char* dst = nullptr;
  size_t dst_cap = 0;
  size_t dst_len = 0;
  std::string overflow;
  size_t overflow_pos = 0;
  bool paused = false;

  bool done = false;
  CURLcode result = CURLE_OK;

  // Body bytes handed to the reader, against the declared length (-1 unknown).
  int64_t expected_body = -1;
  int64_t delivered = 0;
  // Pumped reads: when the first brought data, and whether the last one
  // found less than kBatchBytes, at what time.
  Instant first_data_at{};
  bool last_read_short = false;
  Instant last_read_at{};

  // Called from any thread after setting canceled or closing.
  void Wake() {
    { std::lock_guard lock(nap_mu); }
    nap_cv.notify_all();
    curl_multi_wakeup(multi);
  }

  // How long the next read should let bytes gather before pumping: zero on
  // fast links, for small reads and near the body's end.
  Clock::duration BatchWait(size_t want, Instant now) const {
    if (!last_read_short || done || expected_body < 0 || delivered <= 0) return {};
    // A reader that fills its buffer asks for the rest of it: wait for that.
    const int64_t target = std::min<int64_t>(
        {static_cast<int64_t>(want), static_cast<int64_t>(kBatchBytes), expected_body - delivered});
    if (target < static_cast<int64_t>(kBatchMinBytes)) return {};
    const Clock::duration flowing = now - first_data_at;
    const double secs = std::chrono::duration<double>(flowing).count();
    if (secs <= 0) return {};
    const double rate = static_cast<double>(delivered) / secs;
    const auto fill = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(target) / rate));
    // A source that paused and then runs fast is misjudged as slow for a
    // while; a wait never adds more than an eighth to the body's time.
    const auto wait = std::min({fill, Clock::duration(kBatchWaitMax), flowing / 8}) - (now - last_read_at);
    return wait < kBatchWaitMin ? Clock::duration{} : wait;
  }

  void Nap(Clock::duration d) {
    std::unique_lock lock(nap_mu);
    nap_cv.wait_for(lock, d, [this] {
      return canceled.load(std::memory_order_acquire) || closing.load(std::memory_order_acquire);
    });
  }

  // A body read exactly to its declared length is often closed before
  // libcurl has marked the transfer done (range readers never ask for the end
  // of stream). Removing it then would close the connection; letting the
  // transfer finish hands the connection back to the pool.
  void FinishDelivered() {
    if (done || !multi || !easy || expected_body < 0 || delivered != expected_body) return;
    if (overflow_pos < overflow.size()) return;
    const auto deadline = Now() + std::chrono::milliseconds(kFinishDeliveredMillis);
    while (!done && Now() < deadline) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) return;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          done = true;
          result = msg->data.result;
        }
      }
      if (done || running == 0) return;
      curl_multi_poll(multi, nullptr, 0, 10, nullptr);
    }
  }

  void Finish() {
    if (have_cancel) {
      ctx->RemoveCancelCallback(cancel_id);
      have_cancel = false;
    }
    if (multi && easy && attached) curl_multi_remove_handle(multi, easy);
    attached = false;
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
    if (multi) curl_multi_cleanup(multi);
    multi = nullptr;
    share.reset();
  }

  Error Wrapped(const Error& cause) const {
    return Error::Wrap(MethodWord(method) + " " + Quote(url_text), cause);
  }

  Error CancelError() const {
    Error e = ctx->Err();
    return e ? e : kErrCanceled;
  }

  Error CurlError() const {
    if (upload_err) return Wrapped(upload_err);
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    long connect_code = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (connect_code >= 300) {
      // Keep the proxy's own words: callers look for proxy-authentication wording.
      std::string reason = StatusText(static_cast<int>(connect_code));
      if (!reason.empty()) text += " (" + reason + ")";
    }
    TransportError te{.curl_code = static_cast<int>(result),
                      .timeout = result == CURLE_OPERATION_TIMEDOUT,
                      .proxy = proxy_shown};
    if (dial_refused && result == CURLE_COULDNT_CONNECT) {
      te.refused = true;
      te.no_connection = true;
      return Wrapped(Error::WithPayload(dial_refused.message(), te, dial_refused));
    }
    const bool proxied = !proxy_shown.empty();
    curl_off_t connect_us = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_us);
    te.no_connection = connect_us == 0 && (result == CURLE_COULDNT_CONNECT || result == CURLE_OPERATION_TIMEDOUT ||
                                           result == (proxied ? CURLE_COULDNT_RESOLVE_PROXY : CURLE_COULDNT_RESOLVE_HOST));
    // A proxy that sent no answer of its own, not even to CONNECT, is the
    // one to name: the target was never asked.
    te.proxy_down = proxied && connect_code == 0 && (te.no_connection || te.timeout);
    if (result == CURLE_PARTIAL_FILE) {
      return Wrapped(Error::WithPayload(text, te, kErrUnexpectedEOF));
    }
    Error e = Wrapped(Error::WithPayload(text, te));
    if (te.proxy_down) return Error::Wrap("proxy " + proxy_shown + " does not answer", e);
    return e;
  }

  static curl_socket_t OnOpenSocket(void* self, curlsocktype, curl_sockaddr* a) {
    auto* t = static_cast<Transfer*>(self);
    if (auto ok = (*t->dial_check)(t->dial_host, t->dial_port, a->addr); !ok) {
      t->dial_refused = ok.error();
      return CURL_SOCKET_BAD;
    }
    return static_cast<curl_socket_t>(platform::OpenSocket(a->family, a->socktype, a->protocol));
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    static_cast<Transfer*>(self)->Header(std::string_view(data, size * n));
    return size * n;
  }

  void Header(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      // The end of a head; interim (1xx) answers are followed by another.
      if (status >= 200) headers_done = true;
      return;
    }
    if (line.starts_with("HTTP/")) {
      // A new status line starts a new head (after 100 Continue, for example).
      head.clear();
      auto sp = line.find(' ');
      status = 0;
      if (sp != std::string_view::npos) {
        auto code = line.substr(sp + 1, 3);
        if (auto v = ParseInt64(code)) status = static_cast<int>(*v);
      }
      return;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // Obsolete line folding: the line continues the previous value.
      if (!head.empty()) head.back().second += " " + TrimSpaceCopy(line);
      return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name(TrimSpace(line.substr(0, colon)));
    std::string value(TrimSpace(line.substr(colon + 1)));
    head.emplace_back(std::move(name), std::move(value));
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* self) {
    return static_cast<Transfer*>(self)->Write(data, size * n);
  }

  size_t Write(const char* data, size_t len) {
    size_t room = dst ? dst_cap - dst_len : 0;
    if (room == 0 || overflow_pos < overflow.size()) {
      // No room: libcurl keeps the data and hands it again after unpausing.
      paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    size_t take = std::min(room, len);
    std::memcpy(dst + dst_len, data, take);
    dst_len += take;
    if (take < len) {
      overflow.assign(data + take, len - take);
      overflow_pos = 0;
    }
    return len;
  }

  static size_t OnRead(char* buf, size_t size, size_t n, void* self) {
    return static_cast<Transfer*>(self)->ReadBody(buf, size * n);
  }

  size_t ReadBody(char* buf, size_t len) {
    if (!body || upload_done) return 0;
    if (body_length >= 0) len = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), body_length - body_sent));
    if (len == 0) {
      upload_done = true;
      return 0;
    }
    auto r = body->Read(std::span<char>(buf, len));
    if (!r) {
      if (r.error().Is(kErrEOF)) {
        upload_done = true;
        return 0;
      }
      upload_err = r.error();
      return CURL_READFUNC_ABORT;
    }
    body_sent += static_cast<int64_t>(*r);
    // libcurl stops asking once the declared length is sent.
    if (body_length >= 0 && body_sent >= body_length) upload_done = true;
    return *r;
  }

  // Drives the transfer until pred() holds, the transfer ends, the context is
  // cancelled or the response-header deadline passes.
  template <typename Pred>
  Result<void> Pump(Pred pred) {
    for (;;) {
      if (closing.load(std::memory_order_acquire)) return Fail(kErrClosed);
      if (canceled.load(std::memory_order_acquire) || ctx->Done()) return Fail(CancelError());
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return Fail(Wrapped(Error::New(curl_multi_strerror(mc))));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          done = true;
          result = msg->data.result;
        }
      }
      if (pred() || done) return Ok();
      int wait = kPumpWaitMaxMillis;
      if (!headers_done) {
        if (!header_timer_armed && RequestSent()) {
          header_deadline = Now() + response_header_timeout;
          header_timer_armed = true;
        }
        if (header_timer_armed) {
          auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(header_deadline - Now()).count();
          if (left_ms <= 0) return Fail(Wrapped(kErrResponseHeaderTimeout));
          wait = static_cast<int>(std::min<int64_t>(wait, left_ms + 1));
        }
      }
      mc = curl_multi_poll(multi, nullptr, 0, wait, nullptr);
      if (mc != CURLM_OK) return Fail(Wrapped(Error::New(curl_multi_strerror(mc))));
    }
  }

  // Whether the request has gone out, so the wait for the answer starts:
  // the body fully read, or the head sent for a request without body.
  bool RequestSent() {
    if (body) return upload_done;
    long sent = 0;
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent);
    return sent > 0;
  }

  std::chrono::milliseconds response_header_timeout{30000};
};

namespace {

// The response body: pulls bytes from the transfer into the caller's buffer.
// Reads come from one thread at a time; Close may come from any thread (a
// stall watchdog's timer) and then ends a running Read instead of freeing
// the transfer under it.
class Body : public ReadCloser {
 public:
  explicit Body(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  ~Body() override { (void)Close(); }

  Result<size_t> Read(std::span<char> buf) override {
    Transfer* t;
    {
      std::lock_guard lock(mu_);
      if (!t_ || close_requested_) return Fail(kErrClosed);
      reading_ = true;
      t = t_.get();
    }
    auto r = ReadLocked(*t, buf);
    std::unique_ptr<Transfer> dead;
    {
      std::lock_guard lock(mu_);
      reading_ = false;
      if (close_requested_) dead = std::move(t_);
    }
    if (dead && !r) return Fail(kErrClosed);
    return r;
  }

  Result<void> Close() override {
    std::unique_ptr<Transfer> dead;
    {
      std::lock_guard lock(mu_);
      if (!t_) return Ok();
      close_requested_ = true;
      if (reading_) {
        // The reader frees the transfer when it returns.
        t_->closing.store(true, std::memory_order_release);
        t_->Wake();
        return Ok();
      }
      dead = std::move(t_);
    }
    dead->FinishDelivered();
    return Ok();
  }

 private:
  // Only the reading thread touches the transfer here.
  Result<size_t> ReadLocked(Transfer& t, std::span<char> buf) {
    if (buf.empty()) return 0;
    if (t.overflow_pos < t.overflow.size()) {
      size_t n = std::min(buf.size(), t.overflow.size() - t.overflow_pos);
      std::memcpy(buf.data(), t.overflow.data() + t.overflow_pos, n);
      t.overflow_pos += n;
      t.delivered += static_cast<int64_t>(n);
      if (t.overflow_pos == t.overflow.size()) {
        t.overflow.clear();
        t.overflow_pos = 0;
      }
      return n;
    }
    if (err_) return Fail(err_);
    t.dst = buf.data();
    t.dst_cap = buf.size();
    t.dst_len = 0;
    if (t.paused) {
      t.paused = false;
      // Unpausing may deliver the held data into dst right away.
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
    Result<void> r = Ok();
    if (t.dst_len == 0 && !t.done) {
      if (auto wait = t.BatchWait(buf.size(), Now()); wait > Clock::duration::zero()) t.Nap(wait);
      r = t.Pump([&] { return t.dst_len > 0; });
    }
    size_t n = t.dst_len;
    t.dst = nullptr;
    t.dst_cap = t.dst_len = 0;
    if (n > 0) {
      const auto now = Now();
      if (t.delivered == 0) t.first_data_at = now;
      t.last_read_short = n < buf.size();
      t.last_read_at = now;
    }
    t.delivered += static_cast<int64_t>(n);
    if (n > 0) return n;
    if (!r) {
      err_ = r.error();
      return Fail(err_);
    }
    if (t.done) {
      err_ = t.result == CURLE_OK ? kErrEOF : t.CurlError();
      return Fail(err_);
    }
    return Fail(kErrEOF);
  }

  std::mutex mu_;
  std::unique_ptr<Transfer> t_;  // guarded by mu_
  bool reading_ = false;         // guarded by mu_
  bool close_requested_ = false; // guarded by mu_
  Error err_;                    // reading thread only
};

}  // namespace

// ---- Headers ----

void Headers::Add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return EqualFold(e.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (EqualFold(e.first, name)) return e.second;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (EqualFold(e.first, name)) out.push_back(e.second);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return EqualFold(e.first, name); });
}

// ---- Client ----

struct Client::Impl {
  TransportOptions opts;
  std::mutex mu;
  std::shared_ptr<Share> share;         // guarded by mu
  std::shared_ptr<Share> pinned_share;  // for requests with resolve overrides; guarded by mu

  std::shared_ptr<Share> ShareFor(bool pinned) {
    std::lock_guard lock(mu);
    auto& s = pinned ? pinned_share : share;
    // A pinned request keeps its resolve entries out of the shared DNS
    // cache, so they never leak into unpinned requests.
    if (!s) s = std::make_shared<Share>(!pinned);
    return s;
  }
};

Client::Client(TransportOptions opts) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->opts = std::move(opts);
}

Client::~Client() = default;

const TransportOptions& Client::options() const { return impl_->opts; }

void Client::CloseIdleConnections() {
  // The retired shares close their idle connections once the requests that
  // still use them are gone.
  std::lock_guard lock(impl_->mu);
  impl_->share.reset();
  impl_->pinned_share.reset();
}

namespace {

// The request's own fields on the transfer, the target checked for a scheme
// this client speaks. Error texts name the URL without its password.
Result<URL> BeginTransfer(Transfer& t, const Ctx& ctx, const Request& req, const TransportOptions& o) {
  t.ctx = ctx;
  t.method = req.method.empty() ? "GET" : ToUpper(req.method);
  t.url_text = req.url;
  t.response_header_timeout = o.response_header_timeout;

  auto target = ParseURL(req.url);
  if (!target) return Fail(t.Wrapped(target.error()));
  if (target->has_password) t.url_text = target->Redacted();
  if (target->scheme != "http" && target->scheme != "https") {
    return Fail(t.Wrapped(Error::New("unsupported protocol scheme " + Quote(target->scheme))));
  }
  if (ctx->Done()) return Fail(t.Wrapped(t.CancelError()));
  return target;
}

// The proxy this request goes through; "" goes direct.
Result<std::string> ChooseProxy(const Transfer& t, const TransportOptions& o, const URL& target) {
  std::string proxy;
  switch (o.proxy_mode) {
    case ProxyMode::kNone:
      break;
    case ProxyMode::kFixed:
      proxy = o.proxy_url;
      break;
    case ProxyMode::kEnvironment: {
      auto p = ProxyFromEnvironment(target);
      if (!p) return Fail(t.Wrapped(p.error()));
      if (*p) proxy = **p;
      break;
    }
  }
  return proxy;
}

// The handle's callbacks and fixed behaviour: no signals, no redirects
// followed, the head and body delivered to the transfer.
void SetHandleBasics(Transfer& t, const std::string& url) {
  CURL* e = t.easy;
  Transfer* tp = &t;
  curl_easy_setopt(e, CURLOPT_SHARE, t.share->get());
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kCurlBufferSizeBytes);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, tp);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, tp);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// Time-outs, keep-alive, the connection pool and the HTTP version.
void SetTransportLimits(Transfer& t, const TransportOptions& o, const URL& target, const std::string& proxy) {
  CURL* e = t.easy;
  bool tls_phase = target.scheme == "https" || proxy.starts_with("https://");
  auto connect_ms = o.connect_timeout + (tls_phase ? o.tls_handshake_timeout : std::chrono::milliseconds(0));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms.count()));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(o.expect_continue_timeout.count()));
  long keepalive_s = std::max<long>(1, static_cast<long>(o.tcp_keepalive.count() / 1000));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keepalive_s);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keepalive_s);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, std::max<long>(1, static_cast<long>(o.idle_conn_timeout.count() / 1000)));
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, static_cast<long>(o.max_idle_conns));
  curl_multi_setopt(t.multi, CURLMOPT_MAXCONNECTS, static_cast<long>(o.max_idle_conns));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (o.dial_check) {
    t.dial_check = &o.dial_check;
    t.dial_host = target.host;
    auto port = ParseInt64(target.port);
    t.dial_port = port ? static_cast<int>(*port) : (target.scheme == "https" ? 443 : 80);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  }
}

// TLS: the target's checks may be off; an HTTPS proxy's never are.
void SetTLSChecks(CURL* e, const TransportOptions& o) {
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, o.insecure_skip_verify ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, o.insecure_skip_verify ? 0L : 2L);
  // A trust file replaces the system store: libcurl's built-in certificate
  // folder would otherwise still be searched beside it.
  if (!o.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!o.proxy_ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, o.proxy_ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  }
}

// An empty proxy also stops libcurl from reading the environment itself.
// A chosen proxy is used for every request: libcurl would otherwise apply the
// environment's NO_PROXY to it on its own (the environment route has already
// applied it in ChooseProxy).
void SetProxy(CURL* e, const std::string& proxy) {
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.empty() ? "*" : "");
}

// The method, and the request body streamed from req.body.
void SetMethodAndBody(Transfer& t, const Request& req) {
  CURL* e = t.easy;
  const std::string& m = t.method;
  if (req.body) {
    t.body = req.body;
    t.body_length = req.content_length;
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSizeBytes);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.content_length));
    if (m != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "POST" || m == "PUT" || m == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
}

// The caller's headers, basic credentials and IP pins.
void SetHeadersAndAuth(Transfer& t, const Request& req) {
  CURL* e = t.easy;
  for (const auto& [name, value] : req.headers.entries()) {
    // "Name;" is libcurl's way to send a header with an empty value.
    Append(t.headers, value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl adds these on its own; a request only carries them when asked.
  if (!req.headers.Has("Expect")) Append(t.headers, "Expect:");
  if (!req.headers.Has("Accept")) Append(t.headers, "Accept:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers.get());

  if (req.basic_auth) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(e, CURLOPT_USERNAME, req.basic_auth->first.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, req.basic_auth->second.c_str());
  }
  for (const auto& r : req.resolve) Append(t.resolve, r);
  if (t.resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve.get());
}

// Hands the handle to its multi handle and lets the context's cancellation
// wake the pump.
Result<void> StartTransfer(Transfer& t, const Ctx& ctx) {
  if (curl_multi_add_handle(t.multi, t.easy) != CURLM_OK) return Fail(t.Wrapped(Error::New("cannot start transfer")));
  t.attached = true;
  Transfer* tp = &t;
  t.cancel_id = ctx->AddCancelCallback([tp] {
    tp->canceled.store(true, std::memory_order_release);
    tp->Wake();
  });
  t.have_cancel = true;
  return Ok();
}

// Sends the request (with its body) and pumps until the response head is in.
Result<void> AwaitResponseHead(Transfer& t, const Ctx& ctx) {
  Transfer* tp = &t;
  auto pumped = t.Pump([tp] { return tp->headers_done; });
  if (!pumped) {
    bool canceled = tp->canceled.load(std::memory_order_acquire) || ctx->Done();
    return Fail(canceled ? t.Wrapped(t.CancelError()) : pumped.error());
  }
  if (!t.headers_done) {
    if (t.done && t.result != CURLE_OK) return Fail(t.CurlError());
    return Fail(t.Wrapped(Error::New("server closed the connection before answering")));
  }
  return Ok();
}

std::string ProtocolName(CURL* e) {
  long ver = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &ver);
  switch (ver) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2";
    case CURL_HTTP_VERSION_3: return "HTTP/3";
    default: return "HTTP/1.1";
  }
}

// The status, head and declared body length; the body reader takes over the
// transfer.
Response BuildResponse(std::unique_ptr<Transfer> t) {
  CURL* e = t->easy;
  const std::string& m = t->method;
  Response resp;
  resp.status = t->status;
  resp.proto = ProtocolName(e);
  char* ip = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) resp.remote_ip = ip;
  for (auto& [name, value] : t->head) resp.headers.Add(std::move(name), std::move(value));
  bool chunked = Contains(ToLower(resp.headers.Get("Transfer-Encoding")), "chunked");
  if (auto cl = ParseInt64(TrimSpace(resp.headers.Get("Content-Length"))); cl && !chunked && *cl >= 0) {
    resp.content_length = *cl;
  }
  if (m == "HEAD" || resp.status == 204 || resp.status == 304) {
    if (m != "HEAD") resp.content_length = 0;
  }
  t->expected_body = resp.content_length;
  resp.body = std::make_unique<Body>(std::move(t));
  return resp;
}

}  // namespace

Result<Response> Client::Do(const Ctx& ctx, const Request& req) {
  const TransportOptions& o = impl_->opts;
  auto t = std::make_unique<Transfer>();
  auto target = BeginTransfer(*t, ctx, req, o);
  if (!target) return Fail(target.error());
  auto proxy = ChooseProxy(*t, o, *target);
  if (!proxy) return Fail(proxy.error());

  t->share = impl_->ShareFor(!req.resolve.empty());
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (!t->easy || !t->multi) return Fail(t->Wrapped(Error::New("out of memory")));
  SetHandleBasics(*t, req.url);
  SetTransportLimits(*t, o, *target, *proxy);
  SetTLSChecks(t->easy, o);
  SetProxy(t->easy, *proxy);
  if (!proxy->empty()) t->proxy_shown = RedactPasswordText(*proxy);
  SetMethodAndBody(*t, req);
  SetHeadersAndAuth(*t, req);

  if (auto started = StartTransfer(*t, ctx); !started) return Fail(started.error());
  if (auto head = AwaitResponseHead(*t, ctx); !head) return Fail(head.error());
  return BuildResponse(std::move(t));
}

Result<void> DialTCP(const Ctx& ctx, std::string_view host_port, std::chrono::milliseconds timeout) {
  GlobalInit();
  const std::string what = "dial tcp " + std::string(host_port);
  if (ctx->Done()) return Fail(Error::Wrap(what, ctx->Err()));
  Transfer t;
  t.ctx = ctx;
  t.method = "GET";
  t.url_text = "http://" + std::string(host_port) + "/";
  t.easy = curl_easy_init();
  t.multi = curl_multi_init();
  if (!t.easy || !t.multi) return Fail(Error::Wrap(what, Error::New("out of memory")));
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, t.url_text.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  if (auto started = StartTransfer(t, ctx); !started) return Fail(started.error());
  // Connect-only transfers are done once connected.
  if (auto pumped = t.Pump([] { return false; }); !pumped) {
    return Fail(Error::Wrap(what, ctx->Done() ? t.CancelError() : pumped.error()));
  }
  if (t.result == CURLE_OK) return Ok();
  return Fail(Error::Wrap(what, t.CurlError().cause()));
}

}  // namespace calvane::http
