// The HTTP client of one lane, on libcurl. A Client is a libcurl share handle
// (connections, DNS, TLS sessions) plus the lane's transport settings.
// Requests run on the calling thread: Do returns once the response headers
// are in, and the body is a pull Reader fed straight from the socket.
#pragma once


#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "http/url.h"

// The system's socket address (from its socket headers, which this header
// leaves out so that they reach only the files that use them).
struct sockaddr;

namespace calvane::http {

using namespace std::chrono_literals;

// Ordered header list with case-insensitive names.
class Headers {
 public:
  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

enum class ProxyMode {
  kNone,         // direct connections
  kEnvironment,  // HTTPS_PROXY / HTTP_PROXY / NO_PROXY per request, direct when they do not cover it
  kFixed,        // every request through proxy_url (http, https, socks5, socks5h)
};

// Asked before each connection with the request's host and port (the URL's,
// or the scheme's default) and the address about to be dialled; an error
// refuses that address, and nothing is sent to it.
using DialCheck = std::function<Result<void>(std::string_view host, int port, const sockaddr& addr)>;

struct TransportOptions {
  ProxyMode proxy_mode = ProxyMode::kNone;
  std::string proxy_url;              // for kFixed
  bool insecure_skip_verify = false;  // target TLS checks off; an HTTPS proxy's certificate is still checked
  std::string ca_file;                // trust for targets instead of the whole system store; empty: system store
  std::string proxy_ca_file;          // trust for an HTTPS proxy instead of the system store; empty: system store

  std::chrono::milliseconds connect_timeout = 15s;
  std::chrono::milliseconds tls_handshake_timeout = 15s;
  std::chrono::milliseconds response_header_timeout = 30s;
  std::chrono::milliseconds expect_continue_timeout = 1s;
  std::chrono::milliseconds tcp_keepalive = 30s;
  std::chrono::milliseconds idle_conn_timeout = 90s;
  int max_idle_conns = 32;
  int max_idle_conns_per_host = 8;  // kept for callers; libcurl has no per-host idle cap
  bool http2 = true;
  // Empty: every address may be dialled. Applies to the first hop, so with a
  // proxy it sees the proxy's address.
  DialCheck dial_check;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Streamed request body, not owned; read on the calling thread. It must
  // outlive the response body (libcurl may still read it after Do returns).
  Reader* body = nullptr;
  // Declared body length; -1 sends the body chunked (HTTP/1.1).
  int64_t content_length = -1;
  std::optional<std::pair<std::string, std::string>> basic_auth;
  // IP pins in libcurl's resolve form "host:port:address"; TLS and the Host
  // header keep the name.
  std::vector<std::string> resolve;
};

struct Response {
  int status = 0;
  std::string proto;  // "HTTP/1.1", "HTTP/2"
  Headers headers;
  int64_t content_length = -1;  // -1 when unknown
  std::string remote_ip;        // the peer the request went to (proxy or target)
  // Never null on success. Reads honour the request's context: cancelling it
  // wakes a blocked Read promptly. Close (or destroying it) ends the request;
  // Close may come from another thread while a Read is blocked, which then
  // returns ErrClosed.
  ReadCloserPtr body;
};

// "timeout awaiting response headers"
extern const Error kErrResponseHeaderTimeout;

// The reason phrase of a status code ("Not Found"), "" when unknown.
std::string StatusText(int code);

// Payload of a failed transfer (As<TransportError>()): libcurl's result code
// and whether it was one of libcurl's own time-outs (connect, handshake).
struct TransportError {
  int curl_code = 0;
  bool timeout = false;
  // No connection to the first hop (the proxy when there is one) was made:
  // refused, unreachable, unknown name, or out of time while connecting.
  bool no_connection = false;
  // The request's proxy never answered; the message then names it.
  bool proxy_down = false;
  // The dial check refused every address of the host.
  bool refused = false;
  std::string proxy;  // the request's proxy without its password; "" when direct
};

// Opens a TCP connection to host_port ("host:port", "[v6]:port") within
// timeout and closes it at once, sending nothing: whether a server, a proxy
// say, takes connections there. The error carries a TransportError.
Result<void> DialTCP(const Ctx& ctx, std::string_view host_port, std::chrono::milliseconds timeout);

class Client {
 public:
  explicit Client(TransportOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req and returns when the response headers have arrived. Redirects
  // are never followed: a 3xx is returned as it is.
  Result<Response> Do(const Ctx& ctx, const Request& req);
  void CloseIdleConnections();
  const TransportOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace calvane::http
