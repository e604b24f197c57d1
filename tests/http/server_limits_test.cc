// The server on a listener open to the network: body reads that end on
// silence or on request, a bounded number of connections (and threads), TCP
// keep-alive, and a thread that cannot be started costing one 503, not the
// process.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "http/client.h"
#include "http/raw_conn.h"
#include "http/server.h"
#include "support/eventually.h"

namespace calvane::http {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

std::unique_ptr<Server> Start(Handler h, ServerOptions opts = {}) {
  auto s = Server::Listen("127.0.0.1:0", std::move(h), opts);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

void SendAll(int fd, std::string_view data) {
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// Reads one answer with a Content-Length body; "" when the peer closed first.
std::string ReadAnswer(int fd) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0 || ::recv(fd, &c, 1, 0) != 1) return "";
    got += c;
  }
  auto at = ToLower(got).find("content-length:");
  if (at == std::string::npos) return got;
  size_t want = std::stoul(got.substr(at + 15));
  std::string body;
  while (body.size() < want) {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return "";
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - body.size()), 0);
    if (n <= 0) return "";
    body.append(buf, static_cast<size_t>(n));
  }
  return got + body;
}

// Reads the body to its end, reporting the bytes read so far; answers the
// outcome as "read N: <error or ok>".
std::string ReadBody(ServerRequest& req, std::atomic<int64_t>& read) {
  char buf[64];
  for (;;) {
    auto n = req.body().Read(buf);
    if (!n) {
      if (n.error().Is(kErrEOF)) return "read " + std::to_string(read.load()) + ": ok";
      std::string kind = n.error().Is(kErrBodyReadTimeout)   ? "timeout"
                         : n.error().Is(kErrBodyInterrupted) ? "interrupted"
                                                            : "other";
      return "read " + std::to_string(read.load()) + ": " + kind;
    }
    read += static_cast<int64_t>(*n);
  }
}

TEST(ServerLimitsTest, BodyReadEndsOnSilenceOrInterrupt) {
  enum class Trigger { kSilence, kInterruptWhileBlocked, kInterruptBeforeReading };
  struct Case {
    const char* name;
    Trigger trigger;
    std::chrono::milliseconds read_timeout;
    std::string want;
  };
  const Case cases[] = {
      {"silence past the read limit", Trigger::kSilence, 300ms, "read 10: timeout"},
      {"interrupt from another thread", Trigger::kInterruptWhileBlocked, 0ms, "read 10: interrupted"},
      {"interrupt before the first read", Trigger::kInterruptBeforeReading, 0ms, "read 0: interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int64_t> read{0};
    std::atomic<ServerRequest*> current{nullptr};
    std::string outcome;
    std::latch handled(1);
    ServerOptions opts;
    opts.read_timeout = c.read_timeout;
    auto s = Start(
        [&](ServerRequest& req, ServerResponse& resp) {
          if (c.trigger == Trigger::kInterruptBeforeReading) req.InterruptBody();
          current = &req;
          resp.body = ReadBody(req, read);
          current = nullptr;
          outcome = resp.body;
          handled.count_down();
        },
        opts);
    ASSERT_TRUE(s);
    int fd = Dial(s->Port());
    SendAll(fd, "PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
    if (c.trigger != Trigger::kInterruptBeforeReading) {
      ASSERT_TRUE(Eventually([&] { return read.load() == 10; }));
    }
    if (c.trigger == Trigger::kInterruptWhileBlocked) {
      ASSERT_TRUE(Eventually([&] { return current.load() != nullptr; }));
      current.load()->InterruptBody();
    }
    Received r = ReadUntilClosed(fd);
    ::close(fd);
    handled.wait();
    EXPECT_EQ(outcome, c.want);
    EXPECT_NE(r.data.find("200 OK"), std::string::npos) << r.data;
    EXPECT_NE(r.data.find(c.want), std::string::npos) << r.data;
    // The rest of the body is still on the wire: the connection ends.
    EXPECT_TRUE(r.closed);
  }
}

// An interrupt after the whole body arrived leaves the next request on the
// same connection alone.
TEST(ServerLimitsTest, InterruptAfterTheBodyEndedSparesTheNextRequest) {
  std::atomic<int> requests{0};
  auto s = Start([&](ServerRequest& req, ServerResponse& resp) {
    std::atomic<int64_t> read{0};
    resp.body = ReadBody(req, read);
    if (++requests == 1) req.InterruptBody();
  });
  ASSERT_TRUE(s);
  int fd = Dial(s->Port());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    SendAll(fd, "PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd");
    std::string answer = ReadAnswer(fd);
    EXPECT_NE(answer.find("read 4: ok"), std::string::npos) << answer;
  }
  ::close(fd);
  EXPECT_EQ(requests.load(), 2);
}

TEST(ServerLimitsTest, ConnectionLimitMakesRoomFromWaitingConnectionsOr503s) {
  std::atomic<bool> release{false};
  std::atomic<int> inside{0};
  ServerOptions opts;
  opts.max_connections = 2;
  Handler handler = [&](ServerRequest& req, ServerResponse& resp) {
    if (req.path() == "/hold") {
      ++inside;
      while (!release.load() && !req.ctx()->Done()) std::this_thread::sleep_for(5ms);
      --inside;
    }
    resp.body = "ok";
  };
  auto idle_server = Start(handler, opts);
  ASSERT_TRUE(idle_server);

  // Two connections that send nothing fill the limit; a newcomer still gets
  // served, in the place of the one that has waited longest (connections are
  // accepted in the order they arrived).
  int idle1 = Dial(idle_server->Port());
  int idle2 = Dial(idle_server->Port());
  Client client(TransportOptions{});
  auto resp = client.Do(Background(), Request{.url = "http://" + idle_server->Addr() + "/"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(ReadAll(*resp->body).value_or(""), "ok");
  EXPECT_TRUE(ReadUntilClosed(idle1).closed);
  pollfd still{idle2, POLLIN, 0};
  EXPECT_EQ(poll(&still, 1, 0), 0) << "the newer idle connection was closed too";
  ::close(idle1);
  ::close(idle2);

  // With every connection inside a request, the excess is answered 503.
  auto s = Start(handler, opts);
  ASSERT_TRUE(s);
  std::vector<std::jthread> holders;
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&] {
      Client c(TransportOptions{});
      auto r = c.Do(Background(), Request{.url = "http://" + s->Addr() + "/hold"});
      if (r) (void)ReadAll(*r->body);
    });
  }
  ASSERT_TRUE(Eventually([&] { return inside.load() == 2; }));
  int extra = Dial(s->Port());
  SendAll(extra, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  Received refused = ReadUntilClosed(extra);
  ::close(extra);
  EXPECT_TRUE(refused.data.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused.data;
  EXPECT_NE(refused.data.find("server is too busy"), std::string::npos);
  EXPECT_TRUE(refused.closed);

  release = true;
  holders.clear();
  Client after(TransportOptions{});
  auto ok = after.Do(Background(), Request{.url = "http://" + s->Addr() + "/"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
}

// The timer column of /proc/net/tcp for the server's side of a connection
// whose peer port is `peer`: 2 means a keep-alive timer runs.
int ServerSideTimer(int server_port, int peer_port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer;
    f >> sl >> local >> remote >> st >> queues >> timer;
    auto port = [](const std::string& a) { return std::stoi(a.substr(a.find(':') + 1), nullptr, 16); };
    if (st == "01" && port(local) == server_port && port(remote) == peer_port) {
      return std::stoi(timer.substr(0, timer.find(':')), nullptr, 16);
    }
  }
  return -1;
}

TEST(ServerLimitsTest, AcceptedConnectionsProbeWithTCPKeepAlive) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    ServerOptions opts;
    opts.keep_alive = on ? 15s : 0ms;
    auto s = Start([](ServerRequest&, ServerResponse& resp) { resp.body = "ok"; }, opts);
    ASSERT_TRUE(s);
    int fd = Dial(s->Port());
    SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(ReadAnswer(fd), "");
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    // The answer is out and acknowledged, so no other timer is left running.
    int timer = -1;
    Eventually([&] {
      timer = ServerSideTimer(s->Port(), ntohs(me.sin_port));
      return on ? timer == 2 : timer == 0;
    });
    EXPECT_EQ(timer, on ? 2 : 0);
    ::close(fd);
  }
}

// Runs in a child process whose address space is capped just above what it
// uses, so thread stacks soon cannot be mapped and thread creation fails.
[[maybe_unused]] void ServeWithoutRoomForThreads() {  // unused where sanitizers skip the test
  // One malloc arena: a thread's first allocation could otherwise reserve a
  // 64 MiB arena that outlives the thread (when the cap was measured while
  // another arena was being trimmed), and then no later thread would fit.
  mallopt(M_ARENA_MAX, 1);
  ServerOptions opts;
  opts.max_connections = 0;
  auto srv = Server::Listen("127.0.0.1:0", [](ServerRequest&, ServerResponse& resp) { resp.body = "ok"; }, opts);
  if (!srv) std::_Exit(3);
  std::ifstream status("/proc/self/status");
  std::string line;
  long vm_kib = 0;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) vm_kib = std::stol(line.substr(7));
  }
  rlimit cap{};
  cap.rlim_cur = cap.rlim_max = static_cast<rlim_t>(vm_kib + 48 * 1024) * 1024;
  if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(4);
  // Connections that send nothing each hold a thread until the head limit.
  constexpr int kConnections = 40;
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) fds.push_back(Dial((*srv)->Port()));
  // Wait for the first refusal: the accept loop may be slow to reach the
  // connections that find no room on a loaded machine.
  int refused = 0;
  std::vector<pollfd> open;
  for (int fd : fds) open.push_back(pollfd{fd, POLLIN, 0});
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (refused == 0 && std::chrono::steady_clock::now() < deadline && poll(open.data(), open.size(), 1000) >= 0) {
    for (auto& p : open) {
      if (!(p.revents & POLLIN)) continue;
      char buf[256] = {};
      if (::recv(p.fd, buf, sizeof buf - 1, 0) > 0 && std::string_view(buf).starts_with("HTTP/1.1 503")) ++refused;
      p.fd = -1;  // poll skips it from now on
    }
  }
  for (int fd : fds) ::close(fd);
  if (refused == 0) std::_Exit(5);
  // Once the threads are gone, requests are served again.
  std::string answer;
  while (std::chrono::steady_clock::now() < deadline + 120s) {
    int fd = Dial((*srv)->Port());
    SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    answer = ReadUntilClosed(fd, 60s).data;
    ::close(fd);
    if (answer.starts_with("HTTP/1.1 200")) std::_Exit(0);
    std::this_thread::sleep_for(50ms);
  }
  // Which way it never recovered: still refused, another answer, or silence.
  std::_Exit(answer.starts_with("HTTP/1.1 503") ? 6 : answer.empty() ? 8 : 7);
}

TEST(ServerLimitsDeathTest, AFailedThreadStartCostsOneAnswerNotTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer shadow memory does not fit under an address-space cap";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ServeWithoutRoomForThreads(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace calvane::http
