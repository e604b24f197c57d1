// What happens to one request: the head read before httplib sees it, the
// body as a pull Reader (Content-Length or chunked), the handler's answer
// handed to httplib; and the small helpers handlers use.
#include "http/server_request.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/text.h"
#include "platform/net.h"

namespace calvane::http {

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

namespace detail {

namespace {

// Headers httplib adds to every request for its own handlers.
constexpr std::string_view kInjectedHeaders[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};
constexpr size_t kMethodLimitBytes = 16;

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

bool IsMalformedRequestStatus(int status) {
  return status == 400 || status == 411 || status == 413 || status == 414 || status == 431;
}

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

void AdaptRequest(Conn& c, const Ctx& ctx, const Handler& handler, const httplib::Request& hreq,
                  httplib::Response& res) {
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

}  // namespace detail

}  // namespace calvane::http
