// A request body that fails part-way must end the connection at once: a
// server reading the upload (with no read time-out, as the assist server
// does) has to see the end of the stream, or it waits for the rest forever.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/io.h"
#include "http/client.h"
#include "support/silent_port.h"

namespace calvane::http {
namespace {

using namespace std::chrono_literals;
constexpr int kAttempts = 40;
constexpr auto kEOFWithin = 3s;

// Sends 100 bytes, then fails as a broken sender does.
class BreaksAfter100 : public Reader {
 public:
  Result<size_t> Read(std::span<char> buf) override {
    if (sent_) return Fail(Error::New("sender broke off"));
    sent_ = true;
    size_t n = std::min<size_t>(buf.size(), 100);
    std::fill_n(buf.data(), n, 'x');
    return n;
  }

 private:
  bool sent_ = false;
};

// A listener on 127.0.0.1 that never answers: the test reads what arrives
// and waits for the peer to close.
class SilentListener {
 public:
  int port() const { return port_.port(); }

  // Accepts one connection (within 5 s); -1 when none came.
  int Accept() {
    pollfd p{port_.fd(), POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return -1;
    return accept(port_.fd(), nullptr, nullptr);
  }
  // The connection the next request arrives on: the idle one (kept alive)
  // or a new one. -1 when nothing comes within 5 s.
  int NextRequest(int idle) {
    pollfd p[2] = {{port_.fd(), POLLIN, 0}, {idle, POLLIN, 0}};
    if (poll(p, idle >= 0 ? 2 : 1, 5000) < 1) return -1;
    if (idle >= 0 && (p[1].revents & POLLIN)) return idle;
    return accept(port_.fd(), nullptr, nullptr);
  }

 private:
  testing::SilentPort port_;
};

// Reads until the peer closes; false when it stays open past the limit.
bool SeesEOF(int conn, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{conn, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    ssize_t n = read(conn, buf, sizeof buf);
    if (n <= 0) return true;
  }
}

// Reads one request head and answers 200 with an empty body.
bool AnswerOneHead(int conn) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{conn, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1 || read(conn, &c, 1) != 1) return false;
    head += c;
  }
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  return write(conn, ok.data(), ok.size()) == static_cast<ssize_t>(ok.size());
}

// The assist node's case: the broken upload goes out on a connection that
// earlier requests (join, lease) left open.
TEST(UploadAbort, FailedRequestBodyClosesAKeptAliveConnection) {
  SilentListener srv;
  Client client(TransportOptions{});
  int stuck = 0;
  for (int i = 0; i < kAttempts; ++i) {
    const std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
    std::jthread first([&] {
      Request get;
      get.url = base + "/lease";
      auto r = client.Do(Background(), get);
      if (r) (void)ReadAll(*r->body);
    });
    int conn = srv.Accept();
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(AnswerOneHead(conn));
    first.join();

    BreaksAfter100 body;
    Request req;
    req.method = "PUT";
    req.url = base + "/tasks/x";
    req.body = &body;
    req.content_length = 65536;
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    Result<Response> resp = Fail("not run");
    std::jthread run([&, ctx = ctx] { resp = client.Do(ctx, req); });
    int put = srv.NextRequest(conn);
    ASSERT_GE(put, 0) << "attempt " << i << ": the upload never arrived";
    bool eof = SeesEOF(put, kEOFWithin);
    run.join();
    cancel();
    if (put != conn) close(put);
    close(conn);
    ASSERT_FALSE(resp) << "attempt " << i;
    if (!eof) stuck++;
  }
  EXPECT_EQ(stuck, 0) << stuck << " of " << kAttempts << " aborted uploads left the connection open";
}

TEST(UploadAbort, FailedRequestBodyClosesTheConnection) {
  SilentListener srv;
  Client client(TransportOptions{});
  int stuck = 0;
  for (int i = 0; i < kAttempts; ++i) {
    BreaksAfter100 body;
    Request req;
    req.method = "PUT";
    req.url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/tasks/x";
    req.body = &body;
    req.content_length = 65536;
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    Result<Response> resp = Fail("not run");
    std::jthread run([&, ctx = ctx] { resp = client.Do(ctx, req); });
    int conn = srv.Accept();
    ASSERT_GE(conn, 0) << "attempt " << i << ": no connection";
    bool eof = SeesEOF(conn, kEOFWithin);
    run.join();
    cancel();
    close(conn);
    ASSERT_FALSE(resp) << "attempt " << i;
    EXPECT_NE(resp.error().message().find("sender broke off"), std::string::npos) << resp.error().message();
    if (!eof) stuck++;
  }
  EXPECT_EQ(stuck, 0) << stuck << " of " << kAttempts << " aborted uploads left the connection open";
}

}  // namespace
}  // namespace calvane::http
