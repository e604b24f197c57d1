/*
 * Exercises the HTTP server end to end over loopback: most cases start a server with a small
 * lambda as handler, send it requests and compare what comes back. Well-formed traffic goes
 * through the project's own Client, while half-sent heads, withheld bodies and early closes are
 * written by hand on sockets from Dial. Handlers run on the server's threads, so they report to
 * the test through atomics and use latches to fix the order of events. Those shared objects are
 * captured by reference and declared before the server, so they outlive it.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "base/sha256.h"
#include "base/text.h"
#include "http/client.h"
#include "http/fake_server.h"
#include "http/raw_conn.h"
#include "platform/net.h"
#include "support/listener_fault.h"

namespace calvane::http {
namespace {

// Port 0 lets the kernel pick a free port, so tests can run side by side; callers learn the real
// one from Addr() or Port(). A failed listen is recorded by the EXPECT and gives null. The
// streamed message is evaluated only when the check fails, so error() is not touched on a good
// result.
std::unique_ptr<Server> Start(Handler h, ServerOptions opts = {}) {
  auto s = Server::Listen("127.0.0.1:0", std::move(h), opts);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

std::string Base(const Server& s) { return "http://" + s.Addr(); }

TEST(ServerTest, ListensAndReportsTheBoundAddress) {
  auto s = Start([](ServerRequest&, ServerResponse& r) { r.body = "hi"; });
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Addr().starts_with("127.0.0.1:"));
  EXPECT_GT(s->Port(), 0);
  EXPECT_EQ(s->Addr(), "127.0.0.1:" + std::to_string(s->Port()));

  // The first server still holds the port here, so this second bind must fail. A null handler will
  // do because none of the servers below is ever sent a request.
  auto taken = Server::Listen(s->Addr(), nullptr);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(platform::IsPortTaken(taken.error()));
  EXPECT_EQ(taken.error().message(), "listen tcp " + s->Addr() + ": bind: address already in use");

  // An empty host binds the wildcard address. Whether that shows as IPv6 or IPv4 depends on the
  // machine, so both spellings pass.
  auto any = Server::Listen(":0", nullptr);
  ASSERT_TRUE(any.has_value()) << any.error().message();
  EXPECT_TRUE((*any)->Addr().starts_with("[::]:") || (*any)->Addr().starts_with("0.0.0.0:")) << (*any)->Addr();

  // An address that cannot be parsed must fail in a way that callers can tell from a port already
  // in use.
  auto bad = Server::Listen("nonsense", nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(platform::IsPortTaken(bad.error()));
}

TEST(ServerTest, RoutesByMethodExactPathAndLongestPrefix) {
  Router router;
  auto say = [](std::string what) {
    // Captures the label by value, since the returned handler outlives this call. Echoing the path
    // as well shows which route won and what path it was given.
    return [what](ServerRequest& req, ServerResponse& r) { r.body = what + " " + req.path(); };
  };
  router.Handle("POST", "/s/x/join", say("join"));
  router.HandlePrefix("PUT", "/s/x/tasks/", say("upload"));
  // An empty method matches requests of different methods, so this is the fallback for whatever
  // the narrower routes under /s/ do not take.
  router.HandlePrefix("", "/s/", say("any-s"));
  // Registered last and without a method, yet it must win over the PUT route for paths below it:
  // 16 matching characters against 11.
  router.HandlePrefix("", "/s/x/tasks/deep/", say("deep"));
  auto s = Start(router);
  Client client(TransportOptions{});
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // GET on /s/x/join misses the exact route, which is for POST, and falls back to the /s/ prefix.
  // The upload case sends t%2F1 and the handler sees t/1, so paths arrive decoded. PUT on
  // /s/x/tasks/deep/a fits three prefixes and goes to the longest.
  const Case cases[] = {
      {"POST", "/s/x/join", 200, "join /s/x/join"},
      {"GET", "/s/x/join", 200, "any-s /s/x/join"},
      {"PUT", "/s/x/tasks/t%2F1", 200, "upload /s/x/tasks/t/1"},
      {"PUT", "/s/x/tasks/deep/a", 200, "deep /s/x/tasks/deep/a"},
      {"GET", "/other", 404, "404 page not found\n"},
      {"DELETE", "/", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto resp = client.Do(Background(), Request{.method = c.method, .url = Base(*s) + c.path});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(ReadAll(*resp->body).value_or("?"), c.body);
    if (c.status == 404) {
      EXPECT_EQ(resp->headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(resp->headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(ServerTest, PassesHeadersQueryAndAnswersAsWritten) {
  auto s = Start([](ServerRequest& req, ServerResponse& r) {
    // A 206 without a Content-Range of its own: the checks below expect the status to go out as
    // set, with nothing added to justify it.
    r.status = 206;
    r.headers.Add("X-Calvane-Disabled", "a");
    r.headers.Add("X-Calvane-Disabled", "b");
    r.headers.Set("Content-Type", "application/json");
    // Range and Accept-Encoding reach the handler, and httplib does not act on them.
    r.body = "{\"q\":\"" + req.Query("q") + "\",\"range\":\"" + req.headers().Get("Range") + "\",\"ae\":\"" +
             req.headers().Get("Accept-Encoding") + "\",\"remote\":" + (req.remote_addr().starts_with("127.0.0.1:") ? "1" : "0") +
             ",\"injected\":" + (req.headers().Has("REMOTE_ADDR") ? "1" : "0") + "}";
  });
  Client client(TransportOptions{});
  Request req{.url = Base(*s) + "/x?q=a%20b"};
  req.headers.Add("Range", "bytes=0-1");
  req.headers.Add("Accept-Encoding", "gzip");
  auto resp = client.Do(Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 206);
  EXPECT_EQ(resp->headers.Values("X-Calvane-Disabled"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(resp->headers.Get("Content-Type"), "application/json");
  // Either header would mean that the server had acted on Range or Accept-Encoding itself instead
  // of leaving them to the handler.
  EXPECT_FALSE(resp->headers.Has("Content-Range"));
  EXPECT_FALSE(resp->headers.Has("Content-Encoding"));
  // The query a%20b comes back decoded as "a b". The body is whole although the request asked for
  // bytes 0-1. An injected value of 1 would mean that a REMOTE_ADDR field the client never sent
  // had appeared among the request's headers.
  EXPECT_EQ(ReadAll(*resp->body).value_or("?"),
            "{\"q\":\"a b\",\"range\":\"bytes=0-1\",\"ae\":\"gzip\",\"remote\":1,\"injected\":0}");
}

// HEAD answers carry the length but no body; a caller's Expect header makes
// the client wait for "100 Continue", which the server sends.
TEST(ServerTest, HeadAndExpectContinueWorkEndToEnd) {
  auto s = Start([](ServerRequest& req, ServerResponse& r) {
    auto body = ReadAll(req.body());
    r.body = req.method() == "HEAD" ? "hello" : "got " + body.value_or("?");
  });
  Client client(TransportOptions{});
  auto head = client.Do(Background(), Request{.method = "HEAD", .url = Base(*s) + "/h"});
  ASSERT_TRUE(head.has_value()) << head.error().message();
  // The length is that of the "hello" the handler set, though the first read below already meets
  // the end of the body.
  EXPECT_EQ(head->content_length, 5);
  char buf[16];
  auto rest = head->body->Read(buf);
  ASSERT_FALSE(rest.has_value());
  EXPECT_TRUE(rest.error().Is(kErrEOF));

  StringReader body("payload");
  Request put{.method = "PUT", .url = Base(*s) + "/p", .body = &body, .content_length = 7};
  put.headers.Set("Expect", "100-continue");
  auto resp = client.Do(Background(), put);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(ReadAll(*resp->body).value_or("?"), "got payload");

  // The server sends its 100 before any of the body has arrived.
  int fd = Dial(s->Port());
  // The head goes out alone and the payload is held back until the interim answer has been read. A
  // server that waited for the body first would leave both sides waiting until ReadThrough's
  // limit.
  std::string put_head = "PUT /p HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\nExpect: 100-continue\r\n\r\n";
  ASSERT_EQ(::send(fd, put_head.data(), put_head.size(), 0), static_cast<ssize_t>(put_head.size()));
  std::string interim = ReadThrough(fd, "\r\n\r\n");
  EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 ")) << interim;
  ASSERT_EQ(::send(fd, "payload", 7, 0), 7);
  // The connection may stay open after the answer, so the read stops at the expected text and not
  // at a close.
  std::string answer = ReadThrough(fd, "got payload");
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
}

// Uploads are streamed through the handler's Reader: declared length and
// chunked, and a short body is reported as such.
TEST(ServerTest, StreamsRequestBodies) {
  std::atomic<int64_t> max_read{0};
  auto s = Start([&](ServerRequest& req, ServerResponse& r) {
    Sha256 h;
    // Far larger than 4096 bytes, so that the check on max_read can tell large reads from small
    // fixed pieces.
    std::vector<char> buf(256 * 1024);
    int64_t total = 0;
    for (;;) {
      auto n = req.body().Read(buf);
      if (!n) {
        // The end of the body is an error value too, and the one that means success. Any other
        // error becomes a 400 carrying its message, which the truncated upload at the end of this
        // test looks for.
        if (!n.error().Is(kErrEOF)) return WriteError(r, 400, n.error().message());
        break;
      }
      h.Update(std::string_view(buf.data(), *n));
      total += static_cast<int64_t>(*n);
      max_read = std::max<int64_t>(max_read, static_cast<int64_t>(*n));
    }
    r.body = std::to_string(req.content_length()) + " " + std::to_string(total) + " " + h.FinishHex();
  });
  std::string chunk(8 * 1024 * 1024, '\0');
  // A period of 251 does not line up with power-of-two buffers: byte 256 holds 5, not 0. A block
  // that is lost, repeated or moved therefore changes the hash.
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i % 251);
  const std::string want = Sha256Hex(chunk);
  Client client(TransportOptions{});
  // The second round, with -1, leaves the length undeclared, so the body goes out chunked; the
  // handler must then see -1 as the content length as well.
  for (int64_t declared : {static_cast<int64_t>(chunk.size()), int64_t{-1}}) {
    SCOPED_TRACE(declared);
    StringReader body(chunk);
    auto resp = client.Do(Background(), Request{.method = "PUT", .url = Base(*s) + "/up", .body = &body,
                                                .content_length = declared});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(ReadAll(*resp->body).value_or("?"),
              std::to_string(declared) + " " + std::to_string(chunk.size()) + " " + want);
  }
  EXPECT_GT(max_read.load(), 4096);

  int fd = Dial(s->Port());
  // Declares 100 bytes but carries ten. Shutting down just the sending side afterwards ends the
  // body early while leaving the socket able to receive the answer.
  std::string head = "PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly-ten!!";
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ::shutdown(fd, SHUT_WR);
  std::string answer = ReadUntilClosed(fd).data;
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_NE(answer.find("unexpected EOF\n"), std::string::npos) << answer;
}

// An answer given before the upload is read (a refused upload) reaches the
// client, which is still sending; the next request gets a fresh connection.
TEST(ServerTest, AnswerBeforeTheBodyReachesTheClient) {
  auto s = Start([](ServerRequest& req, ServerResponse& r) {
    // Take a little and let the client fill the socket buffers with the rest.
    char buf[65536];
    (void)ReadFull(req.body(), buf);
    // By now at most 64 KiB of the 8 MiB has been taken, so the answer is given with most of the
    // upload unread.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (req.path() == "/refuse") return WriteError(r, 400, "Content-Length 8388608, want 8388607");
    r.status = 204;
  });
  Client client(TransportOptions{});
  std::string big(8 << 20, 'x');
  // The same client is used throughout, so the second and third requests also show that an upload
  // cut short does not spoil what follows it.
  for (std::string path : {"/refuse", "/accept", "/refuse"}) {
    SCOPED_TRACE(path);
    StringReader body(big);
    auto resp = client.Do(Background(), Request{.method = "PUT", .url = Base(*s) + path, .body = &body,
                                                .content_length = static_cast<int64_t>(big.size())});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    if (path == "/refuse") {
      EXPECT_EQ(resp->status, 400);
      EXPECT_EQ(ReadAll(*resp->body).value_or("?"), "Content-Length 8388608, want 8388607\n");
    } else {
      EXPECT_EQ(resp->status, 204);
    }
  }
  // A client that goes on sending after the answer is not cut off with a reset.
  int fd = Dial(s->Port());
  std::string head = "PUT /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n\r\n";
  std::string part(1 << 20, 'y');
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  // Outlasts the handler's 50 ms pause, so the next part is sent after the answer has normally
  // gone out.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // MSG_NOSIGNAL turns a broken connection into a failed send, which the check can report, where
  // SIGPIPE would end the test process. Just 2 MiB of the declared 8 MiB are ever sent, so the
  // server cannot be finishing the body normally.
  EXPECT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size())) << strerror(errno);
  std::string answer = ReadUntilClosed(fd).data;
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer.substr(0, 200);
}

TEST(ServerTest, RequestContextEndsWhenTheClientGoesAway) {
  std::latch entered(1);
  std::atomic<bool> cancelled{false};
  auto s = Start([&](ServerRequest& req, ServerResponse& r) {
    entered.count_down();
    // True when the context ended, false when the two minutes ran out first.
    cancelled = req.ctx()->WaitFor(std::chrono::seconds(120));
    r.status = 204;
  });
  int fd = Dial(s->Port());
  std::string head = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  // Closing before the handler runs could drop the request unseen, and the test is about a request
  // already in progress.
  entered.wait();
  ::close(fd);
  // The handler returns once its context ends, long before its own wait.
  ASSERT_TRUE(s->Shutdown(std::chrono::seconds(60)).has_value());
  // Shutdown has waited for the handler to finish, so the flag holds its final value.
  EXPECT_TRUE(cancelled.load());
}

// A streamed answer reaches the client piece by piece while the handler is
// still producing it.
TEST(ServerTest, StreamsAnswersWithFlushing) {
  std::latch first_read(1);
  auto s = Start([&](ServerRequest&, ServerResponse& r) {
    r.headers.Set("Content-Type", "text/event-stream");
    r.stream = [&](StreamWriter& w) -> Result<void> {
      if (auto e = w.Write("event: state\ndata: 1\n\n"); !e) return e;
      if (auto e = w.Flush(); !e) return e;
      // Holds back the second event until the client has the first. If Flush did not push the
      // bytes out, the client would wait for them while the handler waited here.
      first_read.wait();
      return w.Write("event: state\ndata: 2\n\n");
    };
  });
  Client client(TransportOptions{});
  auto resp = client.Do(Background(), Request{.url = Base(*s) + "/events"});
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->headers.Get("Content-Type"), "text/event-stream");
  char buf[256];
  // One read must give exactly the first event, as the second cannot have been written yet.
  auto n = resp->body->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "event: state\ndata: 1\n\n");
  first_read.count_down();
  EXPECT_EQ(ReadAll(*resp->body).value_or("?"), "event: state\ndata: 2\n\n");

  auto fixed = Start([](ServerRequest&, ServerResponse& r) {
    // Announces the total in advance, "abc" plus "def" being 6 bytes, and the client sees it as
    // the content length. The event stream above sets none.
    r.stream_length = 6;
    r.stream = [](StreamWriter& w) -> Result<void> {
      if (auto e = w.Write("abc"); !e) return e;
      return w.Write("def");
    };
  });
  auto got = client.Do(Background(), Request{.url = Base(*fixed) + "/"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->content_length, 6);
  EXPECT_EQ(ReadAll(*got->body).value_or("?"), "abcdef");
}

TEST(ServerTest, HeadReadTimeoutDropsASilentClient) {
  ServerOptions opts;
  opts.read_header_timeout = std::chrono::milliseconds(200);
  auto s = Start([](ServerRequest&, ServerResponse& r) { r.status = 204; }, opts);
  int fd = Dial(s->Port());
  // The blank line that ends a head is missing, so the request never becomes complete and the
  // handler must not run.
  std::string partial = "GET / HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
  auto start = Clock::now();
  // The server, not the reader's own generous limit, ends the wait.
  Received answer = ReadUntilClosed(fd, std::chrono::seconds(120));
  auto took = Clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(answer.closed);
  // The bound lies below the 200 ms limit because this clock starts after the bytes were sent,
  // when the server's may already be running.
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_EQ(answer.data.find("204"), std::string::npos) << answer.data;
}

TEST(ServerTest, ShutdownWaitsForRunningRequestsWithinItsLimit) {
  std::latch entered(1);
  std::atomic<bool> release{false};
  std::atomic<bool> saw_cancel{false};
  auto s = Start([&](ServerRequest& req, ServerResponse& r) {
    // Returns before the latch, which has a count of one and must be counted down once, by the
    // slow request.
    if (req.path() == "/quick") return;
    entered.count_down();
    while (!release.load() && !req.ctx()->Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Tells the two ways out of the loop apart: false means that the request was released and
    // finished in its own time, not cancelled by the shutdown.
    saw_cancel = req.ctx()->Done();
    r.body = "done";
  });
  // An idle kept-alive connection does not hold the shutdown up.
  Client client(TransportOptions{});
  ASSERT_TRUE(ReadAll(*client.Do(Background(), Request{.url = Base(*s) + "/quick"})->body).has_value());
  std::string body;
  std::jthread slow([&] {
    Client c2(TransportOptions{});
    auto resp = c2.Do(Background(), Request{.url = Base(*s) + "/slow"});
    if (resp) body = ReadAll(*resp->body).value_or("read failed");
  });
  // Makes sure the slow request is inside its handler before the shutdown begins.
  entered.wait();
  std::jthread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release = true;
  });
  // The idle connection stays open throughout: a shutdown that waited for
  // it would end at the limit with an error.
  ASSERT_TRUE(s->Shutdown(std::chrono::seconds(30)).has_value());
  // The thread writes body without a lock, so it has to be joined before body is read.
  slow.join();
  EXPECT_EQ(body, "done");
  EXPECT_FALSE(saw_cancel.load());

  // Past the limit the rest is closed and the request's context ends.
  std::latch entered2(1);
  release = false;
  // This handler ignores the release flag, so nothing but the end of its context or its own two
  // minutes lets it go.
  auto s2 = Start([&](ServerRequest& req, ServerResponse&) {
    entered2.count_down();
    saw_cancel = req.ctx()->WaitFor(std::chrono::seconds(120));
  });
  std::jthread stuck([&] {
    Client c3(TransportOptions{});
    (void)c3.Do(Background(), Request{.url = Base(*s2) + "/stuck"});
  });
  entered2.wait();
  auto r = s2->Shutdown(std::chrono::milliseconds(200));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrDeadlineExceeded));
  // The handler would wait two minutes: it saw its context end.
  EXPECT_TRUE(saw_cancel.load());
}

TEST(ServerTest, AListenerThatFailsEndsServingWithItsErrorWhileOpenConnectionsAreServed) {
  auto s = Start([](ServerRequest& req, ServerResponse& r) { r.body = "at " + req.path(); });
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Serving()->Done());
  int open = Dial(s->Port());
  auto ask = [&](const std::string& path) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(::send(open, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    // The connection is kept open, so the read ends at a marker. The blank line in it ties the
    // match to the start of the body.
    return ReadThrough(open, "\r\n\r\nat " + path);
  };
  EXPECT_TRUE(ask("/before").ends_with("at /before"));

  // The fault is aimed at the listening socket, found by process and port. The connection opened
  // above is a socket of its own and must survive.
  ASSERT_EQ(calvane::testing::ShutDownListener(getpid(), s->Port()), "");
  // The accept loop ends on it (it used to spin on the failed socket).
  ASSERT_TRUE(s->Serving()->WaitFor(std::chrono::seconds(60)));
  // "invalid argument" is the text of EINVAL, which accept gives on Linux for a listening socket
  // that has been shut down.
  const std::string want = "accept tcp " + s->Addr() + ": accept: invalid argument";
  EXPECT_EQ(s->Serving()->Err().message(), want);
  EXPECT_TRUE(ask("/after").ends_with("at /after")) << "an open connection is served on";
  ASSERT_TRUE(s->Shutdown(std::chrono::seconds(30)).has_value());
  EXPECT_EQ(s->Serving()->Err().message(), want) << "the failure stays the reason";
  ::close(open);

  // A server that is shut down stops serving without a failure.
  auto quiet = Start([](ServerRequest&, ServerResponse&) {});
  ASSERT_TRUE(quiet);
  ASSERT_TRUE(quiet->Shutdown(std::chrono::seconds(30)).has_value());
  ASSERT_TRUE(quiet->Serving()->Done());
  // A deliberate shutdown also ends the Serving context, so callers tell it from a failed listener
  // by the error: canceled here, the accept error above.
  EXPECT_TRUE(quiet->Serving()->Err().Is(kErrCanceled)) << quiet->Serving()->Err().message();
}

}  // namespace
}  // namespace calvane::http
