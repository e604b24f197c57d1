// Talks to a running browser interface as a page would: follows the entry
// link once for the session cookie, then sends requests with the right Host
// and Origin unless a test overrides them.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/text.h"
#include "http/client.h"
#include "http/url.h"

namespace calvane::clientui {

struct UiAnswer {
  int status = 0;
  http::Headers headers;
  std::string body;
};

class UiClient {
 public:
  explicit UiClient(int port) : port_(port), client_(http::TransportOptions{}) {}

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://" + host(); }
  const std::string& cookie() const { return cookie_; }
  void set_cookie(std::string c) { cookie_ = std::move(c); }

  // GET /open/TOKEN; keeps the cookie it sets.
  UiAnswer Open(const std::string& token) {
    auto a = Send("GET", "/open/" + token, "", {});
    auto set = a.headers.Get("Set-Cookie");
    cookie_ = set.substr(0, set.find(';'));
    return a;
  }

  // extra headers replace the defaults (Host, Origin and Content-Type for
  // POST, Cookie); an empty value removes one.
  UiAnswer Send(const std::string& method, const std::string& path, const std::string& form,
                const std::vector<std::pair<std::string, std::string>>& extra) {
    http::Request req;
    req.method = method;
    req.url = "http://" + host() + path;
    req.headers.Set("Host", host());
    if (method == "POST") {
      req.headers.Set("Origin", origin());
      req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    }
    if (!cookie_.empty()) req.headers.Set("Cookie", cookie_);
    for (const auto& [k, v] : extra) {
      req.headers.Del(k);
      if (!v.empty()) req.headers.Set(k, v);
    }
    StringReader body(form);
    if (method == "POST") {
      req.body = &body;
      req.content_length = static_cast<int64_t>(form.size());
    }
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
    CancelGuard guard(cancel);
    UiAnswer a;
    auto resp = client_.Do(ctx, req);
    if (!resp) {
      a.body = resp.error().message();
      return a;
    }
    a.status = resp->status;
    a.headers = resp->headers;
    if (method != "HEAD") {
      auto text = ReadAll(*resp->body, 16 << 20);
      if (text) a.body = *text;
    }
    return a;
  }
  UiAnswer Get(const std::string& path) { return Send("GET", path, "", {}); }
  UiAnswer Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<std::string> parts;
    for (const auto& [k, v] : fields) parts.push_back(http::QueryEscape(k) + "=" + http::QueryEscape(v));
    return Send("POST", path, Join(parts, "&"), {});
  }

  // An open event stream; Next returns the next "state" event's JSON text.
  class Events {
   public:
    Events(UiClient& c) {
      http::Request req;
      req.url = "http://" + c.host() + "/events";
      req.headers.Set("Cookie", c.cookie_);
      auto r = c.client_.Do(ctx_, req);
      if (r) resp_ = std::move(*r);
    }
    ~Events() { cancel_(); }
    int status() const { return resp_.status; }
    // "" at the end of the stream.
    std::string Next() {
      while (true) {
        auto end = buf_.find("\n\n");
        if (end != std::string::npos) {
          std::string ev = buf_.substr(0, end);
          buf_.erase(0, end + 2);
          auto data = ev.find("data: ");
          if (ev.starts_with("event: state\n") && data != std::string::npos) return ev.substr(data + 6);
          continue;
        }
        if (!resp_.body) return "";
        char chunk[4096];
        auto n = resp_.body->Read(chunk);
        if (!n) return "";
        buf_.append(chunk, *n);
      }
    }

   private:
    std::pair<Ctx, CancelFunc> pair_ = WithTimeout(Background(), std::chrono::seconds(120));
    Ctx ctx_ = pair_.first;
    CancelFunc cancel_ = pair_.second;
    http::Response resp_;
    std::string buf_;
  };

 private:
  int port_;
  http::Client client_;
  std::string cookie_;
};

}  // namespace calvane::clientui
