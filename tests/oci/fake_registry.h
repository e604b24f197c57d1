// A scripted in-memory registry behind a Transport, for unit tests of the
// registry client. Answers are looked up by "METHOD URL" (query included).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/io.h"
#include "oci/transport.h"

namespace calvane::oci::fake {

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

inline http::Response MakeResponse(const Answer& a) {
  http::Response r;
  r.status = a.status;
  for (const auto& [k, v] : a.headers) r.headers.Add(k, v);
  r.content_length = static_cast<int64_t>(a.body.size());
  r.body = std::make_unique<StringReader>(a.body);
  return r;
}

class Server {
 public:
  // A fixed answer for a URL.
  void Set(const std::string& url, Answer a) {
    std::lock_guard l(mu_);
    answers_[url] = std::move(a);
  }
  // A computed answer for a URL.
  void Handle(const std::string& url, std::function<Answer(const http::Request&)> fn) {
    std::lock_guard l(mu_);
    handlers_[url] = std::move(fn);
  }
  std::vector<http::Request> requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }
  int Count(const std::string& url) const {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& r : requests_) n += r.url == url;
    return n;
  }
  TransportPtr transport() {
    return TransportFunc([this](const Ctx&, const http::Request& req) -> Result<http::Response> {
      std::function<Answer(const http::Request&)> fn;
      Answer a{404, {}, ""};
      {
        std::lock_guard l(mu_);
        requests_.push_back(req);
        if (auto h = handlers_.find(req.url); h != handlers_.end()) {
          fn = h->second;
        } else if (auto it = answers_.find(req.url); it != answers_.end()) {
          a = it->second;
        } else if (refuse_unknown_) {
          return Fail("dial " + req.url + ": connection refused");
        }
      }
      if (fn) a = fn(req);
      return MakeResponse(a);
    });
  }
  // Unknown URLs fail like an unreachable host instead of answering 404.
  void RefuseUnknown() { refuse_unknown_ = true; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::function<Answer(const http::Request&)>> handlers_;
  std::vector<http::Request> requests_;
  bool refuse_unknown_ = false;
};

}  // namespace calvane::oci::fake
