/*
 * Drives the HTTP client against servers the tests start on the local machine, and checks both
 * what the client reports and what the server saw. Most cases give a FakeServer a handler, send a
 * Request through Client::Do or the Fetch helper, and then compare body, error kind and error
 * text. The server's connection count is the evidence for connections being kept, dropped or never
 * opened. The proxy cases change environment variables, which belong to the whole process, so
 * EnvGuard clears and restores them around a test. The TLS cases use a fixture that makes its own
 * certificates and runs real openssl and nginx processes.
 */
#include "http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "http/fake_server.h"
#include "http/proxy_env.h"
#include "support/process.h"
#include "support/tools.h"

namespace calvane::http {
namespace {

using testing::Answer;
using testing::Conn;
using testing::FakeServer;
using testing::RawRequest;

// Answers every request on a connection until the peer goes away.
FakeServer::Handler Serve(std::function<std::string(const RawRequest&)> fn) {
  // fn is copied into the handler, but whatever fn itself captures by reference must outlive the
  // server. That is why the tests declare bodies and counters before the FakeServer. Looping over
  // requests keeps the connection open, which the connection counts rely on.
  return [fn](Conn& c) {
    RawRequest r;
    while (c.ReadRequest(r)) {
      if (!c.Write(fn(r))) return;
    }
  };
}

// Fails with the error of whichever step broke, the request or the read of the body. The response
// is moved to out after its body has been drained, and this happens even when that read failed, so
// a caller can still look at status and headers.
Result<std::string> Fetch(Client& client, const Request& req, Response* out = nullptr) {
  auto resp = client.Do(Background(), req);
  if (!resp) return Fail(resp.error());
  auto body = ReadAll(*resp->body);
  if (out) *out = std::move(*resp);
  return body;
}

// Reads body through buf until a read fails; that error goes to end.
std::string ReadThrough(ReadCloser& body, std::span<char> buf, Error& end) {
  // The end of the body also arrives as an error, so the loop has no separate success exit.
  // Callers must check end for kErrEOF to tell a complete body from one that was cut short.
  std::string got;
  for (;;) {
    auto n = body.Read(buf);
    if (!n) {
      end = n.error();
      return got;
    }
    // A read may fill just part of buf, so the count decides how much is appended.
    got.append(buf.data(), *n);
  }
}

// Turns the request into text the tests can search: the request line, then one "name=value" line
// per header, then the body. Names are lower-cased, so "X-Test: v1" is found as "x-test=v1\n"
// however it was sent. The body comes last with no newline after it, which lets a test match the
// end of the answer exactly. X-Multi is sent twice to show that repeated headers stay separate.
std::string Echo(const RawRequest& r) {
  std::string body = r.method + " " + r.target + "\n";
  for (const auto& [k, v] : r.headers) body += ToLower(k) + "=" + v + "\n";
  body += "body=" + r.body;
  return Answer(200, body, "X-Multi: one\r\nX-Multi: two\r\n");
}

TEST(ClientTest, SendsMethodsHeadersBodiesAndAuth) {
  FakeServer srv(Serve(Echo));
  Client client(TransportOptions{});
  // declared is the content length given to the client. With a body, -1 means the length is
  // unknown, and the table then expects chunked encoding. want lists substrings that must appear
  // in the echoed text.
  struct Case {
    std::string method;
    std::string body;
    int64_t declared;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"GET", "", -1, {"GET /p?q=1\n", "x-test=v1\n"}},
      {"POST", "hello post", 10, {"POST /p?q=1\n", "content-length=10\n", "body=hello post"}},
      {"PUT", std::string(300000, 'z'), 300000, {"PUT /p?q=1\n", "content-length=300000\n"}},
      {"PUT", "streamed", -1, {"PUT /p?q=1\n", "transfer-encoding=chunked\n", "body=streamed"}},
      {"DELETE", "", -1, {"DELETE /p?q=1\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.declared));
    // Request holds a plain pointer to the reader, so the reader is declared first and lives until
    // the fetch is over. A new one is needed per case because reading uses it up.
    StringReader body(c.body);
    Request req;
    req.method = c.method;
    req.url = srv.URL("/p?q=1");
    req.headers.Add("X-Test", "v1");
    req.basic_auth = std::make_pair("user", "pa:ss");
    // Cases with an empty body leave req.body unset, so GET and DELETE go out with no body at all.
    if (!c.body.empty()) {
      req.body = &body;
      req.content_length = c.declared;
    }
    Response resp;
    auto got = Fetch(client, req, &resp);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    for (const auto& w : c.want) {
      EXPECT_NE(got->find(w), std::string::npos) << w << " in " << got->substr(0, 300);
    }
    // The password contains a colon itself. Joining name and password must give "user:pa:ss"
    // before encoding, with the second colon left as it is.
    EXPECT_NE(got->find("authorization=Basic " + Base64Encode("user:pa:ss") + "\n"), std::string::npos);
    // libcurl can add "Expect: 100-continue" to larger uploads by itself and then wait for the
    // server's go-ahead; the echo shows that no such header was sent.
    EXPECT_EQ(got->find("expect="), std::string::npos);
    // Checks the full body where a length was declared, which includes the 300000-byte one that
    // the table does not spell out. The chunked case has -1 here and is covered by its want list.
    if (c.declared > 0) {
      EXPECT_NE(got->find("body=" + c.body), std::string::npos);
    }
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.proto, "HTTP/1.1");
    EXPECT_EQ(resp.content_length, static_cast<int64_t>(got->size()));
    EXPECT_EQ(resp.remote_ip, "127.0.0.1");
    EXPECT_EQ(resp.headers.Values("x-multi"), (std::vector<std::string>{"one", "two"}));
  }
}

// A reader that has more than the declared length: only the declared bytes
// leave the client, and the kept connection still carries the next request.
TEST(ClientTest, NeverSendsABodyPastItsDeclaredLength) {
  FakeServer srv(Serve(Echo));
  Client client(TransportOptions{});
  // Counts what the client takes out of the source, not just what it sends. The source holds 10
  // 'a' bytes followed by 65536 'b' bytes, so a single 'b' in the echo would mean the limit was
  // passed.
  struct CountingReader : Reader {
    StringReader inner{std::string(10, 'a') + std::string(64 * 1024, 'b')};
    int64_t taken = 0;
    Result<size_t> Read(std::span<char> buf) override {
      auto n = inner.Read(buf);
      if (n) taken += static_cast<int64_t>(*n);
      return n;
    }
  } body;
  Request req;
  req.method = "PUT";
  req.url = srv.URL("/one");
  req.body = &body;
  req.content_length = 10;
  auto got = Fetch(client, req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->ends_with("body=" + std::string(10, 'a'))) << got->substr(0, 300);
  // The client must not even pull extra bytes and discard them: with a declared length of 10,
  // exactly 10 leave the reader.
  EXPECT_EQ(body.taken, 10);

  Request next;
  next.url = srv.URL("/two");
  auto second = Fetch(client, next);
  ASSERT_TRUE(second) << second.error().message();
  // Surplus bytes on the wire would be taken for the start of this request. A clean "GET /two"
  // line together with a single connection rules that out.
  EXPECT_TRUE(second->starts_with("GET /two\n")) << second->substr(0, 100);
  EXPECT_EQ(srv.connections(), 1);
}

TEST(ClientTest, ResolveOverrideKeepsTheHostName) {
  FakeServer srv(Serve(Echo));
  Client client(TransportOptions{});
  Request req;
  // Names under .invalid are reserved and never resolve in DNS, so the request can succeed through
  // the pin alone. A pin has the form host:port:address, and hp already supplies the first two
  // parts.
  std::string hp = "pinned.invalid:" + std::to_string(srv.port());
  req.url = "http://" + hp + "/x";
  req.resolve = {hp + ":127.0.0.1"};
  auto got = Fetch(client, req);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The pin changes where the connection goes, while the Host header still carries the original
  // name and port.
  EXPECT_NE(got->find("host=" + hp + "\n"), std::string::npos);
  // The pin belongs to that request only: without it the name does not resolve.
  req.resolve.clear();
  auto unpinned = Fetch(client, req);
  ASSERT_FALSE(unpinned.has_value());
  // Just the prefix is compared, because the words after it come from the failed name lookup.
  EXPECT_TRUE(unpinned.error().message().starts_with("Get \"http://" + hp + "/x\": ")) << unpinned.error().message();
}

// The dial check sees the request's host, its port (the scheme's default
// when the URL has none) and the address about to be dialled; what it
// refuses is never connected to, and the error carries its words.
TEST(ClientTest, DialCheckSeesEveryConnectionAndRefusesBeforeConnecting) {
  FakeServer srv(Serve(Echo));
  struct Seen {
    std::string host, address;
    int port = 0;
  };
  // The callback is copied into the options, so its state sits behind shared pointers. The test
  // and the copies then see the same list and the same switch.
  auto seen = std::make_shared<std::vector<Seen>>();
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  TransportOptions o;
  o.dial_check = [seen, refuse](std::string_view host, int port, const sockaddr& addr) -> Result<void> {
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.sa_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, text, sizeof text);
    seen->push_back(Seen{std::string(host), text, port});
    if (*refuse) return Fail("not this one");
    return Ok();
  };
  Client client(o);
  std::string hp = "pinned.invalid:" + std::to_string(srv.port());
  auto got = Fetch(client, Request{.url = "http://" + hp + "/x", .resolve = {hp + ":127.0.0.1"}});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(seen->size(), 1u);
  // The check is given the name from the URL, not the pinned address, which arrives separately as
  // the socket address.
  EXPECT_EQ((*seen)[0].host, "pinned.invalid");
  EXPECT_EQ((*seen)[0].port, srv.port());
  EXPECT_EQ((*seen)[0].address, "127.0.0.1");

  *refuse = true;
  const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/y";  // another host name: a new connection
  auto refused = client.Do(Background(), Request{.url = url});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Get \"" + url + "\": not this one");
  const auto* te = refused.error().As<TransportError>();
  ASSERT_NE(te, nullptr);
  // The refusal is also available as flags on the error, so a caller need not parse the message to
  // learn that no connection was made.
  EXPECT_TRUE(te->refused);
  EXPECT_TRUE(te->no_connection);
  EXPECT_EQ(srv.connections(), 1) << "the refused address was never connected to";

  // refuse is still set, so this request records the port the check was given and nothing is
  // dialled on 443.
  seen->clear();
  auto https = client.Do(Background(), Request{.url = "https://127.0.0.1/"});
  ASSERT_FALSE(https);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].port, 443) << "the scheme's port";
}

TEST(ClientTest, DoesNotFollowRedirects) {
  // Whatever the target, the answer is another redirect, so a client that followed Location would
  // never arrive at a final response. The test expects the first 302 back with its header intact.
  FakeServer srv(Serve([](const RawRequest&) { return Answer(302, "", "Location: /elsewhere\r\n"); }));
  Client client(TransportOptions{});
  Response resp;
  auto got = Fetch(client, Request{.url = srv.URL("/start")}, &resp);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(resp.status, 302);
  EXPECT_EQ(resp.headers.Get("location"), "/elsewhere");
  EXPECT_EQ(srv.connections(), 1);
}

// A body in many small pieces, read with buffers both smaller and larger than
// what libcurl hands over, arrives complete and in order.
TEST(ClientTest, ReadsSlowAndLargeBodies) {
  // The size is 5242897 bytes, which is not a multiple of the buffer sizes used below, so the last
  // read has to be a partial one.
  std::string big(5 * 1024 * 1024 + 17, '\0');
  // The i * 7 part repeats every 256 bytes, so i / 4096 is added to shift the pattern by one in
  // each 4096-byte block. Byte 0 is 0 and byte 4096 is 1, which makes swapped or missing blocks
  // visible.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  FakeServer srv([&](Conn& c) {
    RawRequest r;
    while (c.ReadRequest(r)) {
      if (r.target == "/slow") {
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
        // Five writes of two bytes make up the 10 bytes announced in Content-Length.
        for (int i = 0; i < 5; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          c.Write("ab");
        }
      } else {
        c.Write(Answer(200, big));
      }
    }
  });
  Client client(TransportOptions{});
  auto slow = Fetch(client, Request{.url = srv.URL("/slow")});
  ASSERT_TRUE(slow.has_value()) << slow.error().message();
  EXPECT_EQ(*slow, "ababababab");
  // The sizes are 1000 bytes, 1 MiB and 3 MiB. The largest needs at least two reads for this body,
  // so all three go through the loop more than once.
  for (size_t bufsize : {size_t{1000}, size_t{1} << 20, size_t{3} << 20}) {
    SCOPED_TRACE(bufsize);
    auto resp = client.Do(Background(), Request{.url = srv.URL("/big")});
    ASSERT_TRUE(resp.has_value());
    std::vector<char> buf(bufsize);
    Error end;
    std::string got = ReadThrough(*resp->body, buf, end);
    EXPECT_TRUE(end.Is(kErrEOF)) << end.message();
    // Comparing inside EXPECT_TRUE keeps a failure from printing two 5 MiB strings; the received
    // size is shown instead.
    EXPECT_TRUE(got == big) << got.size();
  }
  // The slow request and the three large ones were read to their end, so all four fit on one
  // connection.
  EXPECT_EQ(srv.connections(), 1);
}

// A body that comes in small pieces makes each read wait for more to gather
// first. Every byte still arrives in order and the end is seen; a close from
// another thread ends such a read even while the server holds the rest.
TEST(ClientTest, TrickledBodyIsReadWholeAndCloseEndsItsWait) {
  std::string body(600 * 1024, '\0');
  // A missing 3000-byte piece changes the value expected at a position: 3000 * 13 is 88 modulo
  // 256, and i / 997 adds 3 or 4 more, so the bytes differ by 91 or 92.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + i / 997);
  FakeServer srv([&](Conn& c) {
    RawRequest r;
    while (c.ReadRequest(r)) {
      const bool held = r.target == "/held";
      // For /held the headers announce all 614400 bytes but just 307200 are sent, which leaves the
      // client waiting for a second half that does not come.
      const size_t sent = held ? body.size() / 2 : body.size();
      if (!c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n")) return;
      for (size_t off = 0; off < sent; off += 3000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The last piece is shorter than 3000 bytes. The whole body is 204 full pieces and 2400
        // bytes; the held half is 102 full pieces and 1200 bytes.
        if (!c.Write(body.substr(off, std::min<size_t>(3000, sent - off)))) return;
      }
      if (held) {
        c.WaitClosed(120000);  // held far past the test
        return;
      }
    }
  });
  Client client(TransportOptions{});
  std::vector<char> buf(256 * 1024);
  {
    auto resp = client.Do(Background(), Request{.url = srv.URL("/whole")});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    Error end;
    std::string got = ReadThrough(*resp->body, buf, end);
    EXPECT_TRUE(end.Is(kErrEOF)) << end.message();
    EXPECT_TRUE(got == body) << got.size();
  }
  auto resp = client.Do(Background(), Request{.url = srv.URL("/held")});
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  std::string got;
  // Takes exactly the half that the server sends. The buffer holds 262144 bytes, so at least two
  // reads are needed, and the last cannot be filled. A read must therefore return what has
  // gathered once the data pauses, or this loop would hang.
  while (got.size() < body.size() / 2) {
    auto n = resp->body->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    got.append(buf.data(), *n);
  }
  EXPECT_TRUE(got == body.substr(0, got.size()));
  // There is no delay before the close, so it may come before the read starts or while it waits.
  // The expected error is the same in both orders.
  std::jthread closer([&] { (void)resp->body->Close(); });
  auto blocked = resp->body->Read(buf);
  closer.join();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().Is(kErrClosed)) << blocked.error().message();
}

TEST(ClientTest, ReusesConnectionsAndSurvivesEarlyClose) {
  std::string big(4 * 1024 * 1024, 'b');
  // big is captured by reference and is declared before the server for that reason.
  FakeServer srv(Serve([&](const RawRequest& r) { return r.target == "/big" ? Answer(200, big) : Answer(200, "ok"); }));
  Client client(TransportOptions{});
  for (int i = 0; i < 5; ++i) {
    auto got = Fetch(client, Request{.url = srv.URL("/small")});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, "ok");
  }
  // Five small bodies read to their end leave the connection reusable, so the count stays at one.
  EXPECT_EQ(srv.connections(), 1);
  {
    auto resp = client.Do(Background(), Request{.url = srv.URL("/big")});
    ASSERT_TRUE(resp.has_value());
    char buf[1000];
    // One read of at most 1000 bytes leaves nearly all of the 4 MiB outstanding when the body is
    // closed.
    ASSERT_TRUE(resp->body->Read(buf).has_value());
    ASSERT_TRUE(resp->body->Close().has_value());
    // A closed body reports kErrClosed and not the end of the data, so stopping early cannot be
    // mistaken for a complete read.
    EXPECT_TRUE(resp->body->Read(buf).error().Is(kErrClosed));
  }
  // The half-read connection is dropped, not handed to the next request.
  auto after = Fetch(client, Request{.url = srv.URL("/small")});
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(*after, "ok");
  EXPECT_EQ(srv.connections(), 2);
  // The connection used for "after" is idle at this point. Dropping it forces the next request to
  // open a third one.
  client.CloseIdleConnections();
  ASSERT_TRUE(Fetch(client, Request{.url = srv.URL("/small")}).has_value());
  EXPECT_EQ(srv.connections(), 3);
}

// Range readers stop at the declared length and close without reading the
// end of the stream; the connection must still go back to the pool.
TEST(ClientTest, BodyReadToItsLengthThenClosedKeepsTheConnection) {
  // The 17 extra bytes make the length 3145745, so the final read is shorter than the 256 KiB
  // buffer.
  std::string body(3 * 1024 * 1024 + 17, 'r');
  FakeServer srv(Serve([&](const RawRequest&) { return Answer(200, body); }));
  Client client(TransportOptions{});
  for (int i = 0; i < 6; ++i) {
    auto resp = client.Do(Background(), Request{.url = srv.URL("/range")});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    ASSERT_EQ(resp->content_length, static_cast<int64_t>(body.size()));
    std::vector<char> buf(256 * 1024);
    int64_t got = 0;
    while (got < resp->content_length) {
      // Limits the request to what is still missing. If the earlier reads fill the buffer, 12 of
      // them cover 3145728 bytes and the last one asks for 17. The loop stops at the length and
      // never sees kErrEOF.
      auto want = std::min<int64_t>(static_cast<int64_t>(buf.size()), resp->content_length - got);
      auto n = resp->body->Read(std::span<char>(buf.data(), static_cast<size_t>(want)));
      ASSERT_TRUE(n.has_value()) << n.error().message();
      got += static_cast<int64_t>(*n);
    }
    ASSERT_TRUE(resp->body->Close().has_value());
  }
  // Six complete rounds on one connection show that Close recognises a fully delivered body even
  // though its end was never read.
  EXPECT_EQ(srv.connections(), 1);
}

TEST(ClientTest, CancelWakesABlockedReadPromptly) {
  FakeServer srv([](Conn& c) {
    RawRequest r;
    if (!c.ReadRequest(r)) return;
    // Announces 100 bytes and sends 5, so the first read has data and the second has to wait.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
    c.WaitClosed(120000);  // held far past the test
  });
  Client client(TransportOptions{});
  auto [ctx, cancel] = WithCancel(Background());
  auto resp = client.Do(ctx, Request{.url = srv.URL("/")});
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  char buf[100];
  auto n = resp->body->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "first");
  // The server holds the rest of the body past the test: only the cancel
  // can end this read.
  std::jthread canceller([&, cancel = cancel] {
    // Gives the main thread time to enter the blocking read, so that the cancel has something to
    // wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto blocked = resp->body->Read(buf);
  canceller.join();
  ASSERT_FALSE(blocked.has_value());
  // The error names the cancelled context, which sets this case apart from a body that was closed.
  EXPECT_TRUE(blocked.error().Is(kErrCanceled)) << blocked.error().message();
}

// A watchdog closes the body from its own thread while a read is blocked.
TEST(ClientTest, CloseFromAnotherThreadEndsABlockedRead) {
  FakeServer srv([](Conn& c) {
    RawRequest r;
    if (!c.ReadRequest(r)) return;
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
    c.WaitClosed(120000);  // held far past the test
  });
  Client client(TransportOptions{});
  // A closed body is not reused, so each round opens a new connection and repeats the race between
  // reading and closing.
  for (int round = 0; round < 20; ++round) {
    auto resp = client.Do(Background(), Request{.url = srv.URL("/")});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    char buf[100];
    ASSERT_TRUE(resp->body->Read(buf).has_value());
    std::jthread closer([&, round] {
      // Varies the moment of the close: rounds 0 to 5 wait 30, 1, 2, 0, 30 and 2 ms. Some closes
      // come close to the start of the read and others well after it has blocked.
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 == 0 ? 30 : round % 3));
      (void)resp->body->Close();
    });
    auto blocked = resp->body->Read(buf);
    closer.join();
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().Is(kErrClosed)) << blocked.error().message();
    // Closing is final and can be repeated: later reads keep failing with kErrClosed, and a second
    // Close succeeds.
    EXPECT_TRUE(resp->body->Read(buf).error().Is(kErrClosed));
    EXPECT_TRUE(resp->body->Close().has_value());
  }
}

TEST(ClientTest, CancelAndDeadlineEndDoWhileWaitingForHeaders) {
  FakeServer srv([](Conn& c) {
    RawRequest r;
    // The request is read but not answered, so Do is still waiting for headers when the deadline
    // passes.
    c.ReadRequest(r);
    c.WaitClosed(120000);  // held far past the test
  });
  Client client(TransportOptions{});
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(150));
  auto resp = client.Do(ctx, Request{.url = srv.URL("/")});
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(kErrDeadlineExceeded)) << resp.error().message();
  // The full text is compared: the method written as "Get", the quoted URL, then the context's own
  // words.
  EXPECT_EQ(resp.error().message(), "Get \"" + srv.URL("/") + "\": context deadline exceeded");
  // The deadline has already ended the context, and the first reason stays. That is why the next
  // request still reports kErrDeadlineExceeded and not a cancellation.
  cancel();
  // An already cancelled context fails before anything is sent.
  auto again = client.Do(ctx, Request{.url = srv.URL("/")});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kErrDeadlineExceeded));
}

TEST(ClientTest, ResponseHeaderTimeoutIsItsOwnError) {
  // The first request on a connection is answered, the next one never: the
  // time-out also holds on a reused connection.
  FakeServer srv([](Conn& c) {
    RawRequest r;
    if (!c.ReadRequest(r)) return;
    if (r.target == "/ok") {
      c.Write(Answer(200, "ok"));
      if (!c.ReadRequest(r)) return;
    }
    c.WaitClosed(120000);  // held far past the test
  });
  TransportOptions opts;
  // The limit covers the wait for response headers. The request itself uses a context without a
  // deadline, so nothing else can end it.
  opts.response_header_timeout = std::chrono::milliseconds(200);
  Client client(opts);
  auto ok = Fetch(client, Request{.url = srv.URL("/ok")});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // The text is 7 bytes long, matching the content_length set below. It is read once, since just
  // the second pass sends it.
  StringReader body("payload");
  for (bool with_body : {false, true}) {
    SCOPED_TRACE(with_body);
    // The count is taken before the request so that the GET can be shown to have opened no further
    // connection.
    int before = srv.connections();
    Request req{.method = with_body ? "POST" : "GET", .url = srv.URL("/h")};
    if (with_body) {
      req.body = &body;
      req.content_length = 7;
    }
    auto start = Clock::now();
    auto resp = client.Do(Background(), req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().Is(kErrResponseHeaderTimeout)) << resp.error().message();
    // In the error text the method has a capital first letter and the rest in lower case, so POST
    // appears as "Post".
    EXPECT_EQ(resp.error().message(), std::string(with_body ? "Post" : "Get") + " \"" + srv.URL("/h") +
                                          "\": timeout awaiting response headers");
    auto took = Clock::now() - start;
    // The lower bound is 10 ms under the configured 200 ms to allow for timer rounding. It shows
    // that the error came from waiting and not from an early failure.
    EXPECT_GE(took, std::chrono::milliseconds(190));
    if (!with_body) {
      EXPECT_EQ(srv.connections(), before);  // went out on the kept connection
    }
  }
}

// One client shared by many threads (as a lane's workers share it).
TEST(ClientTest, ServesConcurrentRequestsFromOneClient) {
  FakeServer srv(Serve([](const RawRequest& r) { return Answer(200, "echo " + r.target); }));
  Client client(TransportOptions{});
  std::atomic<int> good{0};
  {
    // The inner block ends the threads' lifetime: destroying a jthread joins it, so the totals
    // below are read after all the work is done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // t is copied because the loop variable changes, and then goes away, while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
          auto got = Fetch(client, Request{.url = srv.URL(path)});
          // The path is unique to the thread and the step, so a response delivered to the wrong
          // caller does not count as good.
          if (got && *got == "echo " + path) good++;
          // One thread closes the idle connections halfway through, while others may have requests
          // in flight. Those requests must still succeed.
          if (i == 10 && t == 0) client.CloseIdleConnections();
        }
      });
    }
  }
  // 8 threads with 20 requests each make 160, so one failed or mixed-up answer shows up as a lower
  // total.
  EXPECT_EQ(good.load(), 160);
  // Up to 40 connections for 160 requests leaves room for the closed idle ones and still demands
  // reuse.
  EXPECT_LE(srv.connections(), 40);
}

TEST(ClientTest, TransportFailuresKeepLibcurlsWords) {
  FakeServer srv([](Conn& c) {
    RawRequest r;
    if (!c.ReadRequest(r)) return;
    // Sends 9 of the announced 100 bytes and then closes, which is where the "91 bytes remaining"
    // in the message checked below comes from.
    if (r.target == "/short") c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly-this");
    if (r.target == "/reset") return;  // hang up without an answer
  });
  Client client(TransportOptions{});
  auto resp = client.Do(Background(), Request{.url = srv.URL("/short")});
  // Do succeeds because the headers arrived whole; the shortfall appears while the body is read.
  ASSERT_TRUE(resp.has_value());
  auto body = ReadAll(*resp->body);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(body.error().Is(kErrUnexpectedEOF)) << body.error().message();
  EXPECT_NE(body.error().message().find("transfer closed with 91 bytes remaining"), std::string::npos)
      << body.error().message();

  auto reset = client.Do(Background(), Request{.url = srv.URL("/reset")});
  ASSERT_FALSE(reset.has_value());
  EXPECT_TRUE(reset.error().message().starts_with("Get \"" + srv.URL("/reset") + "\": ")) << reset.error().message();

  calvane::testing::ClosedPort closed;
  std::string url = "http://" + closed.host() + "/";
  auto refused = client.Do(Background(), Request{.url = url});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("Get \"" + url + "\": Failed to connect"), std::string::npos)
      << refused.error().message();
  ASSERT_NE(refused.error().As<TransportError>(), nullptr);

  // The URL becomes part of the error text, so a password in it has to be masked. The user name
  // stays readable and the password becomes xxxxx.
  std::string secret = "http://user:s3cret@" + closed.host() + "/";
  auto with_password = client.Do(Background(), Request{.url = secret});
  ASSERT_FALSE(with_password.has_value());
  EXPECT_EQ(with_password.error().message().find("s3cret"), std::string::npos) << with_password.error().message();
  EXPECT_NE(with_password.error().message().find("user:xxxxx@"), std::string::npos);

  auto bad = client.Do(Background(), Request{.url = "ftp://127.0.0.1/x"});
  ASSERT_FALSE(bad.has_value());
  // libcurl can speak ftp itself, so the client has to turn the scheme away, and it names the
  // scheme in the message.
  EXPECT_EQ(bad.error().message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

// A CONNECT refused by a proxy keeps the proxy's status in the text, which
// the failure classifier looks for.
TEST(ClientTest, ProxyConnectRefusalKeepsTheProxyStatus) {
  FakeServer proxy([](Conn& c) {
    RawRequest r;
    // An https request through an HTTP proxy begins with CONNECT, so the head is all that this
    // handler needs before it refuses.
    if (!c.ReadHead(r)) return;
    c.Write("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
            "Content-Length: 0\r\n\r\n");
  });
  TransportOptions opts;
  opts.proxy_mode = ProxyMode::kFixed;
  opts.proxy_url = proxy.URL("");
  Client client(opts);
  auto resp = client.Do(Background(), Request{.url = "https://registry.invalid/v2/"});
  // The 407 belongs to the tunnel and not to the registry, so Do must fail and not return it as a
  // response.
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().message().find("407"), std::string::npos) << resp.error().message();
  EXPECT_NE(resp.error().message().find("Proxy Authentication Required"), std::string::npos) << resp.error().message();
}

TEST(ClientTest, PlainRequestsGoThroughAFixedProxy) {
  std::atomic<int> seen{0};
  FakeServer proxy(Serve([&](const RawRequest& r) {
    seen++;
    return Answer(200, "via proxy " + r.target);
  }));
  TransportOptions opts;
  opts.proxy_mode = ProxyMode::kFixed;
  opts.proxy_url = proxy.URL("");
  Client client(opts);
  auto got = Fetch(client, Request{.url = "http://target.invalid:81/a"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // For plain HTTP through a proxy the request line carries the absolute URL, here with port 81. A
  // direct request would carry just "/a". The target name cannot resolve, so the client must leave
  // the lookup to the proxy.
  EXPECT_EQ(*got, "via proxy http://target.invalid:81/a");
  EXPECT_EQ(seen.load(), 1);
}

// Gives a test an environment without proxy settings and puts the old one back at the end of its
// scope. Declare it before the first setenv, or the destructor would restore the test's values and
// not the earlier ones.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : kNames) {
      // The value is copied into a string before unsetenv, which may invalidate the pointer from
      // getenv. A variable that is set but empty is saved too and comes back empty.
      if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
      unsetenv(n);
    }
  }
  ~EnvGuard() {
    // Everything is cleared before the saved values return, so a variable that the test added and
    // that did not exist before is removed again.
    for (const char* n : kNames) unsetenv(n);
    for (const auto& [n, v] : saved_) setenv(n.c_str(), v.c_str(), 1);
  }
  // A test that sets another variable must add it here, since names outside this list are neither
  // cleared nor restored.
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "NO_PROXY",   "no_proxy",   "REQUEST_METHOD"};

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// An explicit proxy is used even when the environment says NO_PROXY.
TEST(ClientTest, FixedProxyIgnoresNoProxyInTheEnvironment) {
  // Declared first, so it is destroyed last, after the client and both servers.
  EnvGuard guard;
  setenv("NO_PROXY", "*", 1);
  setenv("no_proxy", "*", 1);
  std::atomic<int> seen{0};
  FakeServer proxy(Serve([&](const RawRequest& r) {
    seen++;
    return Answer(200, "via proxy " + r.target);
  }));
  // Answers with different text from the proxy, so a request that bypassed the proxy would show in
  // the body.
  FakeServer target(Serve([](const RawRequest&) { return Answer(200, "direct"); }));
  TransportOptions opts;
  opts.proxy_mode = ProxyMode::kFixed;
  opts.proxy_url = proxy.URL("");
  Client client(opts);
  auto got = Fetch(client, Request{.url = target.URL("/a")});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "via proxy " + target.URL("/a"));
  EXPECT_EQ(seen.load(), 1);
}

TEST(ProxyFromEnvironmentTest, Table) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string want;  // "" for direct, "error" for a failure
  };
  const Case cases[] = {
      {{}, "https://r.example/", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https://r.example/", "http://p:3128"},
      {{{"https_proxy", "p:3128"}}, "https://r.example/", "http://p:3128"},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}}, "https://r.example/", "http://upper:1"},
      {{{"HTTPS_PROXY", "http://p:1"}}, "http://r.example/", ""},
      {{{"HTTP_PROXY", "http://hp:8080"}}, "http://r.example/", "http://hp:8080"},
      {{{"http_proxy", "socks5h://s:1080"}}, "http://r.example/", "socks5h://s:1080"},
      {{{"HTTP_PROXY", "http://hp:8080"}}, "http://127.0.0.1:5000/", "http://hp:8080"},  // loopback is proxied too
      {{{"HTTP_PROXY", "http://hp:8080"}, {"NO_PROXY", "*"}}, "http://r.example/", ""},
      {{{"HTTP_PROXY", "http://hp:8080"}, {"NO_PROXY", "example.com"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", "http://hp:8080"}, {"NO_PROXY", "example.com"}}, "http://a.example.com/", ""},
      {{{"HTTP_PROXY", "http://hp:8080"}, {"NO_PROXY", "example.com"}}, "http://badexample.com/", "http://hp:8080"},
      {{{"HTTP_PROXY", "http://hp:8080"}, {"NO_PROXY", ".example.com"}}, "http://example.com/", "http://hp:8080"},
      {{{"HTTP_PROXY", "http://hp:8080"}, {"NO_PROXY", ".example.com"}}, "http://x.example.com/", ""},
      {{{"HTTP_PROXY", "http://hp:8080"}, {"no_proxy", "*.example.com"}}, "http://x.example.com/", ""},
      {{{"HTTP_PROXY", "http://hp:8080"}, {"NO_PROXY", " other.org , EXAMPLE.com "}}, "http://Example.COM/", ""},
      {{{"HTTP_PROXY", "http://hp:8080"}, {"NO_PROXY", "example.com:8080"}}, "http://example.com/", "http://hp:8080"},
      {{{"HTTP_PROXY", "http://hp:8080"}, {"NO_PROXY", "example.com:8080"}}, "http://example.com:8080/", ""},
      {{{"HTTP_PROXY", "http://hp:8080"}, {"NO_PROXY", "example.com:80"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", "http://hp:8080"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3/", ""},
      {{{"HTTP_PROXY", "http://hp:8080"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://11.1.2.3/", "http://hp:8080"},
      {{{"HTTP_PROXY", "http://hp:8080"}, {"NO_PROXY", "192.168.1.7"}}, "http://192.168.1.7:9/", ""},
      {{{"HTTP_PROXY", "http://hp:8080"}, {"NO_PROXY", "192.168.1.7:9"}}, "http://192.168.1.7:10/", "http://hp:8080"},
      {{{"HTTP_PROXY", "http://hp:8080"}, {"NO_PROXY", "[::1]:80"}}, "http://[::1]/", ""},
      {{{"HTTP_PROXY", "http://hp:8080"}, {"NO_PROXY", "fd00::/8"}}, "http://[fd12::1]/", ""},
      {{{"HTTP_PROXY", "http://hp:8080"}, {"NO_PROXY", ":80"}}, "http://r.example/", "http://hp:8080"},
      {{{"HTTP_PROXY", "http://hp:8080"}, {"REQUEST_METHOD", "GET"}}, "http://r.example/", "error"},
  };
  for (const auto& c : cases) {
    // A guard per case removes the variables of the case before it.
    EnvGuard guard;
    std::string trace = c.url;
    for (const auto& [k, v] : c.env) {
      setenv(k.c_str(), v.c_str(), 1);
      trace += " " + k + "=" + v;
    }
    SCOPED_TRACE(trace);
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u.has_value());
    auto got = ProxyFromEnvironment(*u);
    if (c.want == "error") {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // An empty optional means a direct connection, which the table writes as "".
    EXPECT_EQ(got->value_or(""), c.want);
  }
}

// A proxy variable that does not parse must not echo its password.
TEST(ProxyFromEnvironmentTest, UnparsableProxyHidesItsPassword) {
  EnvGuard guard;
  // The bracket opens an IPv6 address that is never closed, so the value cannot be parsed and ends
  // up in an error message.
  for (const char* value : {"user:s3cret@[zz"}) {
    SCOPED_TRACE(value);
    setenv("HTTPS_PROXY", value, 1);
    auto got = ProxyFromEnvironment(*ParseURL("https://r.example/"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message().find("s3cret"), std::string::npos) << got.error().message();
    // The mask must be present as well, which shows that the value is quoted with its password
    // replaced and not just left out.
    EXPECT_NE(got.error().message().find("xxxxx"), std::string::npos) << got.error().message();
  }
  // ParseURL is tested by itself too, since its own message could otherwise quote the password.
  auto direct = ParseURL("http://user:s3cret@[::1");
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().message().find("s3cret"), std::string::npos) << direct.error().message();
}

// The environment route really sends a request through the proxy it names
// and goes direct for what NO_PROXY covers.
TEST(ProxyFromEnvironmentTest, ClientFollowsTheEnvironment) {
  EnvGuard guard;
  std::atomic<int> proxied{0};
  FakeServer proxy(Serve([&](const RawRequest&) {
    proxied++;
    return Answer(200, "proxy");
  }));
  FakeServer target(Serve([](const RawRequest&) { return Answer(200, "target"); }));
  setenv("HTTP_PROXY", proxy.URL("").c_str(), 1);
  TransportOptions opts;
  opts.proxy_mode = ProxyMode::kEnvironment;
  Client client(opts);
  EXPECT_EQ(Fetch(client, Request{.url = target.URL("/")}).value_or("fail"), "proxy");
  // The client already exists when NO_PROXY is set, and the next request must honour it. The
  // environment therefore has to be consulted per request and not stored when the client is built.
  setenv("NO_PROXY", "127.0.0.1", 1);
  EXPECT_EQ(Fetch(client, Request{.url = target.URL("/")}).value_or("fail"), "target");
  EXPECT_EQ(proxied.load(), 1);
  Client direct(TransportOptions{});
  // With HTTP_PROXY still set and the exception removed, the environment points to the proxy
  // again. Default options must ignore it and go direct.
  unsetenv("NO_PROXY");
  EXPECT_EQ(Fetch(direct, Request{.url = target.URL("/")}).value_or("fail"), "target");
}

// Builds a private CA and a server certificate signed by it, then runs openssl's test server with
// them for the length of a test. The files stay in dir_, so tests can pass ca.pem to a client or
// start another server with the same key.
class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOLS("openssl");
    auto d = dir_.str();
    auto run = [&](std::vector<std::string> argv) {
      auto r = calvane::testing::Run(argv);
      ASSERT_EQ(r.code, 0) << r.output;
    };
    // Creates the self-signed CA. -nodes leaves the key without a passphrase, so no later step
    // stops to prompt.
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=calvane test CA",
         "-keyout", d + "/ca.key", "-out", d + "/ca.pem"});
    run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", d + "/srv.key",
         "-out", d + "/srv.csr"});
    calvane::testing::WriteFile(dir_.path() / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    run({"openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
         "-CAcreateserial", "-days", "2", "-extfile", d + "/ext.cnf", "-out", d + "/srv.pem"});
    std::string error;
    auto started = calvane::testing::StartOnFreePort(
        [&](int port) {
          // With -www the server answers a GET with a status page, which gives the client an
          // ordinary 200 response.
          return calvane::testing::Process::Start({"openssl", "s_server", "-quiet", "-accept", std::to_string(port),
                                                   "-cert", d + "/srv.pem", "-key", d + "/srv.key", "-www"},
                                                  {}, d + "/s_server.log");
        },
        &error);
    ASSERT_TRUE(started) << error << ": " << calvane::testing::ReadFile(dir_.path() / "s_server.log");
    // Moved into the fixture so that the process outlives SetUp.
    server_ = std::move(started->proc);
    port_ = started->port;
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Declared before server_ and so destroyed after it, which keeps the certificates and the log in
  // place while the process object exists.
  calvane::testing::TempDir dir_;
  calvane::testing::Process server_;
  int port_ = 0;
};

TEST_F(TLSTest, VerifiesAgainstTheGivenCAOrSkipsWhenInsecure) {
  {
    // Default options know nothing of the test CA, so the handshake must fail with a message about
    // the certificate.
    Client client(TransportOptions{});
    auto resp = client.Do(Background(), Request{.url = URL()});
    ASSERT_FALSE(resp.has_value());
    EXPECT_NE(resp.error().message().find("certificate"), std::string::npos) << resp.error().message();
  }
  // Both ways to a working connection are tried: naming the CA file with checks on, and turning
  // the checks off without naming it.
  for (bool insecure : {false, true}) {
    SCOPED_TRACE(insecure);
    TransportOptions opts;
    if (insecure) {
      opts.insecure_skip_verify = true;
    } else {
      opts.ca_file = dir_.str() + "/ca.pem";
    }
    Client client(opts);
    Response resp;
    auto got = Fetch(client, Request{.url = URL()}, &resp);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(resp.status, 200);
  }
}

// HTTP/2 is used where the server offers it, and a paused h2 stream still
// delivers every byte in order when read through small buffers.
TEST_F(TLSTest, SpeaksHTTP2WhereOffered) {
  REQUIRE_TOOLS("nginx");
  auto d = dir_.str();
  std::filesystem::create_directories(dir_.path() / "www");
  std::filesystem::create_directories(dir_.path() / "tmp");
  std::string blob(3 * 1024 * 1024 + 5, '\0');
  // The shifted part changes every 2048 bytes, so blocks that were lost or reordered do not
  // compare equal.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 13) ^ (i >> 11));
  calvane::testing::WriteFile(dir_.path() / "www" / "blob", blob);
  std::string error;
  auto nginx = calvane::testing::StartOnFreePort(
      [&](int port) {
        // The port is part of the configuration, so the file is written inside the callback that
        // receives it. The daemon and master process are turned off to keep nginx in the process
        // started here, and the temporary paths lie in the test's own directory.
        calvane::testing::WriteFile(
            dir_.path() / "nginx.conf",
            "daemon off; master_process off; worker_processes 1; pid " + d + "/nginx.pid;\n"
            "error_log " + d + "/error.log;\nevents { worker_connections 64; }\n"
            "http { access_log off; client_body_temp_path " + d + "/tmp; proxy_temp_path " + d +
            "/tmp; fastcgi_temp_path " + d + "/tmp; uwsgi_temp_path " + d + "/tmp; scgi_temp_path " + d +
            "/tmp;\n  server { listen 127.0.0.1:" + std::to_string(port) + " ssl http2; ssl_certificate " + d +
            "/srv.pem; ssl_certificate_key " + d + "/srv.key; root " + d + "/www; } }\n");
        return calvane::testing::Process::Start({"nginx", "-p", d, "-c", d + "/nginx.conf"}, {}, d + "/nginx.log");
      },
      &error);
  ASSERT_TRUE(nginx) << error << ": " << calvane::testing::ReadFile(dir_.path() / "nginx.log");
  const int port = nginx->port;
  TransportOptions opts;
  opts.ca_file = d + "/ca.pem";
  Client client(opts);
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/blob";
  // The second round asks the same client again, after the first stream was read to its end.
  for (int round = 0; round < 2; ++round) {
    auto resp = client.Do(Background(), Request{.url = url});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->proto, "HTTP/2");
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->content_length, static_cast<int64_t>(blob.size()));
    std::string got;
    // Smaller than the 16384-byte default limit of an HTTP/2 frame, so one frame can take several
    // reads. The 3145733-byte file needs at least 450 of them.
    char buf[7000];
    for (;;) {
      auto n = resp->body->Read(buf);
      if (!n) {
        EXPECT_TRUE(n.error().Is(kErrEOF)) << n.error().message();
        break;
      }
      got.append(buf, *n);
    }
    EXPECT_TRUE(got == blob) << got.size();
  }
  // Copies the options to keep the CA file and changes just the protocol switch. The server still
  // offers HTTP/2, so getting HTTP/1.1 shows that the client did not take it.
  TransportOptions h1 = opts;
  h1.http2 = false;
  Client old(h1);
  auto resp = old.Do(Background(), Request{.url = url});
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->proto, "HTTP/1.1");
}

}  // namespace
}  // namespace calvane::http
