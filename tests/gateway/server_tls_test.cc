// TLS in the HTTP server the gateway runs on: bodies and streamed answers
// over HTTPS with a test CA, TLS 1.2 and 1.3, certificate files that do not
// load, and connections that never finish a handshake, speak plain HTTP or
// come while every connection is busy costing no more than they do in plain
// HTTP.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/sha256.h"
#include "http/client.h"
#include "http/raw_conn.h"
#include "http/server.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/registry_fixture.h"

namespace calvane::http {
namespace {

using namespace std::chrono_literals;
using calvane::testing::Eventually;
using calvane::testing::TempDir;

constexpr int64_t kBigAnswerBytes = 6 << 20;
// For what comes at once on an idle machine.
constexpr auto kWait = 60s;

// A byte of the streamed answers at offset i: no period a short buffer
// bug could hide behind.
char PatternByte(int64_t i) { return static_cast<char>((i * 7 + i / 4099) & 0xff); }

std::string Pattern(int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int64_t i = 0; i < n; i++) s[static_cast<size_t>(i)] = PatternByte(i);
  return s;
}

// The first bytes of a ClientHello record, and then silence.
constexpr std::string_view kHalfHello = "\x16\x03\x01";

// A connection that starts a handshake and goes silent.
int DialStalled(int port) {
  int fd = Dial(port);
  EXPECT_EQ(::send(fd, kHalfHello.data(), kHalfHello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kHalfHello.size()));
  return fd;
}

class ServerTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(calvane::testing::MakeTestCertificates(dir_.path(), &ca_, &cert_, &key_));
    handler_ = [this](ServerRequest& req, ServerResponse& resp) {
      if (req.path() == "/echo") {
        Sha256 h;
        auto n = Copy(h, req.body());
        resp.body = n ? std::to_string(*n) + " " + h.FinishHex() : "error " + n.error().message();
      } else if (req.path() == "/big" || req.path() == "/chunked") {
        resp.stream_length = req.path() == "/big" ? kBigAnswerBytes : -1;
        resp.stream = [](StreamWriter& w) -> Result<void> {
          // Uneven pieces, so TLS records and writes never line up.
          for (int64_t at = 0; at < kBigAnswerBytes;) {
            int64_t n = std::min<int64_t>(kBigAnswerBytes - at, 70001);
            std::string piece(static_cast<size_t>(n), '\0');
            for (int64_t i = 0; i < n; i++) piece[static_cast<size_t>(i)] = PatternByte(at + i);
            if (auto r = w.Write(piece); !r) return r;
            at += n;
          }
          return Ok();
        };
      } else if (req.path() == "/hold") {
        ++inside_;
        while (!release_.load() && !req.ctx()->Done()) std::this_thread::sleep_for(5ms);
        --inside_;
        resp.body = "held";
      } else {
        resp.body = "hello";
      }
    };
  }

  std::unique_ptr<Server> Start(ServerOptions opts = {}) {
    opts.tls_cert_file = cert_;
    opts.tls_key_file = key_;
    auto s = Server::Listen("127.0.0.1:0", handler_, opts);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  // A GET over HTTPS trusting the test CA: "STATUS BODY", or the error.
  std::string Get(const Server& s, const std::string& path) {
    Client c(TransportOptions{.ca_file = ca_});
    auto r = c.Do(Background(), Request{.url = "https://" + s.Addr() + path});
    if (!r) return "error: " + r.error().message();
    auto body = ReadAll(*r->body);
    return std::to_string(r->status) + " " + body.value_or("<body failed>");
  }

  TempDir dir_;
  std::string ca_, cert_, key_;
  Handler handler_;
  std::atomic<int> inside_{0};
  std::atomic<bool> release_{false};
};

TEST_F(ServerTlsTest, BodiesAndStreamedAnswersOverHttps) {
  auto s = Start();
  ASSERT_TRUE(s);
  EXPECT_EQ(Get(*s, "/"), "200 hello");
  const std::string big = Pattern(kBigAnswerBytes);
  EXPECT_TRUE(Get(*s, "/big") == "200 " + big) << "a streamed answer of known length";
  EXPECT_TRUE(Get(*s, "/chunked") == "200 " + big) << "a chunked answer";

  Client c(TransportOptions{.ca_file = ca_});
  const std::string upload = Pattern(3 << 20);
  for (int64_t length : {static_cast<int64_t>(upload.size()), int64_t{-1}}) {
    StringReader body(upload);
    auto r = c.Do(Background(), Request{.method = "POST", .url = "https://" + s->Addr() + "/echo", .body = &body,
                                        .content_length = length});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(ReadAll(*r->body).value_or(""), std::to_string(upload.size()) + " " + Sha256Hex(upload)) << length;
  }

  // A client that does not trust the CA stops at the handshake.
  Client untrusting(TransportOptions{});
  EXPECT_FALSE(untrusting.Do(Background(), Request{.url = "https://" + s->Addr() + "/"}));

  // TLS 1.2 and 1.3 both work, and HTTP/1.1 is what is agreed on even when
  // the client would rather speak HTTP/2.
  for (std::vector<std::string> versions : {std::vector<std::string>{"--tlsv1.2", "--tls-max", "1.2"},
                                            std::vector<std::string>{"--tlsv1.3"}}) {
    std::vector<std::string> argv{"curl", "-sS", "--http2", "--cacert", ca_, "-w", " %{http_version}"};
    argv.insert(argv.end(), versions.begin(), versions.end());
    argv.push_back("https://" + s->Addr() + "/");
    auto r = calvane::testing::Run(argv);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.output, "hello 1.1") << versions[0];
  }
}

// With room for one connection, a client stalled in its handshake is only a
// connection waiting for a request: a newcomer takes its place. Plain HTTP
// is told what is wrong and closed at once. Each part has a server of its
// own, so no connection of an earlier part is still on its way out.
TEST_F(ServerTlsTest, StalledHandshakesAndPlainHttpHoldNoConnection) {
  ServerOptions opts;
  opts.max_connections = 1;
  opts.tls_handshake_timeout = 10min;
  {
    auto s = Start(opts);
    ASSERT_TRUE(s);
    int stalled = DialStalled(s->Port());
    EXPECT_EQ(Get(*s, "/"), "200 hello");
    EXPECT_TRUE(ReadUntilClosed(stalled, kWait).closed) << "the stalled handshake made room";
    ::close(stalled);
  }
  {
    auto s = Start(opts);
    ASSERT_TRUE(s);
    int plain = Dial(s->Port());
    const std::string_view get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(plain, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    Received answer = ReadUntilClosed(plain, kWait);
    ::close(plain);
    EXPECT_TRUE(answer.data.starts_with("HTTP/1.0 400 Bad Request\r\n")) << answer.data;
    EXPECT_NE(answer.data.find("Client sent an HTTP request to an HTTPS server."), std::string::npos);
    EXPECT_TRUE(answer.closed);
    EXPECT_EQ(Get(*s, "/"), "200 hello");
  }
  {
    // Busy with a request, the server closes a TLS newcomer without a plain
    // 503 it could not read.
    auto s = Start(opts);
    ASSERT_TRUE(s);
    std::jthread holder([&] { (void)Get(*s, "/hold"); });
    ASSERT_TRUE(Eventually([&] { return inside_.load() == 1; }, 60s));
    int late = DialStalled(s->Port());
    Received refused = ReadUntilClosed(late, kWait);
    ::close(late);
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.data, "");
    release_ = true;
    holder.join();
    // Room again once the held request has ended on the server's side too.
    EXPECT_TRUE(Eventually([&] { return Get(*s, "/") == "200 hello"; }, 60s));
  }
}

// A handshake stalled for good does not hold up a shutdown.
TEST_F(ServerTlsTest, ShutdownDoesNotWaitForAStalledHandshake) {
  ServerOptions opts;
  opts.tls_handshake_timeout = 10min;
  auto s = Start(opts);
  ASSERT_TRUE(s);
  int stalled = DialStalled(s->Port());
  // Connections are taken in the order they came: once this one is
  // answered, the stalled one is in its handshake.
  EXPECT_EQ(Get(*s, "/"), "200 hello");
  auto down = s->Shutdown(120s);
  EXPECT_TRUE(down) << down.error().message();
  EXPECT_TRUE(ReadUntilClosed(stalled, kWait).closed);
  ::close(stalled);
}

// A client that never completes its handshake is dropped after the
// handshake's limit, whether it sent part of a hello or nothing.
TEST_F(ServerTlsTest, HandshakeTimeoutDropsSilentClients) {
  ServerOptions opts;
  opts.tls_handshake_timeout = 300ms;
  opts.read_header_timeout = 10min;
  auto s = Start(opts);
  ASSERT_TRUE(s);
  for (bool hello : {false, true}) {
    int fd = hello ? DialStalled(s->Port()) : Dial(s->Port());
    Received r = ReadUntilClosed(fd, 120s);
    ::close(fd);
    EXPECT_TRUE(r.closed) << hello;
  }
  EXPECT_EQ(Get(*s, "/"), "200 hello");
}

TEST_F(ServerTlsTest, ListenRefusesCertificatesThatDoNotLoad) {
  TempDir other;
  std::string ca2, cert2, key2;
  ASSERT_TRUE(calvane::testing::MakeTestCertificates(other.path(), &ca2, &cert2, &key2));
  const std::string missing = (dir_.path() / "missing.pem").string();
  struct Case {
    std::string cert, key, want;
  } cases[] = {
      {cert_, "", "TLS needs a certificate and a key file"},
      {"", key_, "TLS needs a certificate and a key file"},
      {missing, key_, "load TLS certificate " + missing},
      {cert_, missing, "load TLS key " + missing},
      {key_, key_, "load TLS certificate " + key_},
      {cert_, key2, "load TLS key " + key2},
  };
  for (const auto& c : cases) {
    ServerOptions opts;
    opts.tls_cert_file = c.cert;
    opts.tls_key_file = c.key;
    auto s = Server::Listen("127.0.0.1:0", handler_, opts);
    ASSERT_FALSE(s) << c.cert << " " << c.key;
    EXPECT_NE(s.error().message().find(c.want), std::string::npos) << s.error().message();
  }
}

}  // namespace
}  // namespace calvane::http
