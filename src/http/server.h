// The HTTP/1.1 server: cpp-httplib parses requests and writes answers, this
// wrapper owns the listener and the connections (one thread each, plain or
// TLS), so that every request gets a context that is cancelled when its
// client goes away or the server shuts down, and a request body that is a
// pull Reader read straight from the socket.
//
//   http::Router router;
//   router.Handle("POST", "/session/x/join", [](http::ServerRequest& req, http::ServerResponse& resp) { ... });
//   auto srv = http::Server::Listen("127.0.0.1:0", router, {});
//   ... (*srv)->Addr() ...
//   (*srv)->Shutdown(3s);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "http/client.h"

namespace calvane::http {

using namespace std::chrono_literals;

struct ServerOptions {
  // From the first byte of a request to the end of its head.
  std::chrono::milliseconds read_header_timeout = 15s;
  // Longest silence while a handler reads the body; 0: no limit.
  std::chrono::milliseconds read_timeout = 0ms;
  // Longest wait for one write to make progress; 0: no limit.
  std::chrono::milliseconds write_timeout = 0ms;
  // A kept-alive connection waits this long for its next request.
  std::chrono::milliseconds idle_timeout = 90s;
  // Connections served at once (one thread each); 0: no limit. At the limit
  // a newcomer takes the place of the connection that has waited longest for
  // a request; when every connection is inside a request, the newcomer is
  // answered 503 and closed.
  int max_connections = 256;
  // TCP keep-alive probes after this much silence on a connection, so a
  // peer that vanished is noticed; 0: off.
  std::chrono::milliseconds keep_alive = 15s;
  // PEM files of the certificate chain and its private key: when both are
  // set every connection speaks TLS (1.2 or newer) and Listen fails on
  // files that do not load or do not match.
  std::string tls_cert_file;
  std::string tls_key_file;
  // From accept to the end of the TLS handshake (the request head's limit
  // starts after it).
  std::chrono::milliseconds tls_handshake_timeout = 10s;
};

// "read request body: i/o timeout": the body stayed silent for read_timeout.
extern const Error kErrBodyReadTimeout;
// "read request body: interrupted": ServerRequest::InterruptBody was called.
extern const Error kErrBodyInterrupted;

class ServerRequest {
 public:
  virtual ~ServerRequest() = default;
  virtual const std::string& method() const = 0;
  // The decoded path ("/session/abc/tasks/x").
  virtual const std::string& path() const = 0;
  // The request target as sent (path and query, still escaped).
  virtual const std::string& target() const = 0;
  // The first decoded value of a query parameter, "" when absent.
  virtual std::string Query(std::string_view name) const = 0;
  virtual const Headers& headers() const = 0;
  // The declared Content-Length; -1 when the body is chunked or not declared.
  virtual int64_t content_length() const = 0;
  // The peer as "ip:port" ("[::1]:5000" for IPv6).
  virtual const std::string& remote_addr() const = 0;
  // Cancelled when the client disconnects or the server is closed.
  virtual const Ctx& ctx() const = 0;
  // The body, streamed from the connection as it arrives; ErrEOF at its end,
  // ErrUnexpectedEOF when the client stops early. What a handler leaves
  // unread is not drained: the connection is closed after the answer.
  // Fails with ErrBodyReadTimeout after read_timeout of silence.
  virtual Reader& body() = 0;
  // Makes a body Read that is blocked now, or comes later, fail at once with
  // ErrBodyInterrupted. Safe to call from any thread while the handler runs;
  // the connection is closed after the answer unless the body had already
  // been read to its end. (A client that goes away ends the body by itself.)
  virtual void InterruptBody() = 0;
};

// Where a streamed answer goes; every Write is sent at once.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual Result<void> Write(std::string_view data) = 0;
  // Writes are unbuffered; kept so callers can say what they mean.
  virtual Result<void> Flush() = 0;
  // Limit of each following write (0: the server's write_timeout).
  virtual void SetWriteTimeout(std::chrono::milliseconds d) = 0;
  // The request's context.
  virtual const Ctx& ctx() const = 0;
};

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is produced by this function after the head has been
  // sent, on the request's thread; an error drops the connection.
  std::function<Result<void>(StreamWriter&)> stream;
  // The streamed body's length; -1 sends it chunked.
  int64_t stream_length = -1;
};

using Handler = std::function<void(ServerRequest&, ServerResponse&)>;

// A plain-text answer of message and a line feed, with
// "Content-Type: text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
void WriteError(ServerResponse& resp, int status, std::string_view message);
// 404 "404 page not found".
void NotFound(ServerResponse& resp);

// Method-and-path routing: exact paths first, then the longest matching
// prefix; a route with an empty method takes every method. Anything else is
// answered by NotFound (also a known path with another method).
class Router {
 public:
  void Handle(std::string method, std::string path, Handler h);
  void HandlePrefix(std::string method, std::string prefix, Handler h);
  void operator()(ServerRequest& req, ServerResponse& resp) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    Handler handler;
  };
  std::vector<Route> routes_;
};

class Server {
 public:
  // Listens on "host:port" (":8080" and "" host mean every interface; port 0
  // picks a free one) and serves on background threads until Shutdown or
  // Close. A taken port fails with the errno kept, so
  // platform::IsPortTaken(err) recognises it.
  static Result<std::unique_ptr<Server>> Listen(std::string_view addr, Handler handler, ServerOptions opts = {});
  ~Server();  // Close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address, "127.0.0.1:41234" or "[::]:8080".
  std::string Addr() const;
  int Port() const;

  // Ends when the server stops taking connections: with kErrCanceled after
  // Shutdown or Close, or with the error of a listener that failed for good
  // ("accept tcp 127.0.0.1:41234: accept: invalid argument"). Connections
  // already open are served on until Shutdown or Close.
  const Ctx& Serving() const;

  // Stops accepting, closes idle connections and waits up to limit for
  // running requests to end; then closes the rest and fails with
  // ErrDeadlineExceeded.
  Result<void> Shutdown(std::chrono::milliseconds limit);
  // Closes everything now: request contexts are cancelled and connections dropped.
  void Close();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace calvane::http
