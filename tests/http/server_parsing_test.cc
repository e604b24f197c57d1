// Requests the server must not read the way a well-behaved client means
// them: framing two parsers could disagree on, heads past the limits, and
// ranges that make no sense. Each gets its answer and, where the request
// could not be read as sent, the end of its connection.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "http/raw_conn.h"
#include "http/request_head.h"
#include "http/server.h"

namespace calvane::http {
namespace {

std::unique_ptr<Server> Start(Handler h) {
  auto s = Server::Listen("127.0.0.1:0", std::move(h), {});
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Sends data and reads until the server closes (or stays silent for the
// reader's limit, which only a kept-open connection reaches).
Received Exchange(int port, const std::string& data) {
  int fd = Dial(port);
  EXPECT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  Received r = ReadUntilClosed(fd);
  ::close(fd);
  return r;
}

// Sends data and reads until marker has come (the connection kept open).
std::string ExchangeThrough(int port, const std::string& data, const std::string& marker) {
  int fd = Dial(port);
  EXPECT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  std::string got = ReadThrough(fd, marker);
  ::close(fd);
  return got;
}

size_t Count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

// A second request follows each head on the same connection: it is never
// answered, because the first one closed it.
TEST(ServerParsingTest, HeadsThatCannotBeReadAsSentAreRefusedAndClose) {
  std::atomic<int> handled{0};
  auto s = Start([&](ServerRequest& req, ServerResponse& r) {
    handled++;
    (void)ReadAll(req.body());
    r.body = "handled " + req.path();
  });
  ASSERT_TRUE(s);
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name, head, status;
  };
  const std::vector<Case> cases = {
      {"two lengths", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", "400"},
      {"a list of two lengths", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 6\r\n\r\nhello!", "400"},
      {"a signed length", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\nhello", "400"},
      {"length and chunks", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400"},
      {"an unknown coding", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "501"},
      {"a folded line", "GET /p HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n", "400"},
      {"a field without a name", "GET /p HTTP/1.1\r\nHost: x\r\n: 1\r\n\r\n", "400"},
      {"a separator in a field name", "GET /p HTTP/1.1\r\nHost: x\r\nX(A): 1\r\n\r\n", "400"},
      {"a control in the target", "GET /p\x7f HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"space before the colon", "GET /p HTTP/1.1\r\nHost : x\r\n\r\n", "400"},
      {"a line without colon", "GET /p HTTP/1.1\r\nHost x\r\n\r\n", "400"},
      {"two parts", "GET /p\r\nHost: x\r\n\r\n", "400"},
      {"an unknown method", "BREW /p HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"another version", "GET /p HTTP/2.0\r\nHost: x\r\n\r\n", "400"},
      {"a long target", "GET /" + std::string(kRequestLineLimitBytes, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "414"},
      {"a long header line", "GET /p HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(kHeaderLineLimitBytes, 'a') + "\r\n\r\n",
       "431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Received r = Exchange(s->Port(), c.head + next);
    EXPECT_TRUE(r.closed);
    EXPECT_TRUE(r.data.starts_with("HTTP/1.1 " + c.status + " ")) << r.data;
    EXPECT_NE(r.data.find("\r\nConnection: close\r\n"), std::string::npos) << r.data;
    EXPECT_EQ(Count(r.data, "HTTP/1.1 "), 1u) << r.data;
  }
  EXPECT_EQ(handled.load(), 0);

  // Heads that only look odd are served, and the connection goes on.
  const std::vector<std::string> fine = {
      "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
      "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 005\r\n\r\nhello",
      "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "\r\nGET /p HTTP/1.1\nHost: x\n\n",
  };
  for (const auto& head : fine) {
    SCOPED_TRACE(head);
    std::string got = ExchangeThrough(s->Port(), head + next, "handled /next");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
    EXPECT_NE(got.find("handled /p"), std::string::npos) << got;
    EXPECT_NE(got.find("handled /next"), std::string::npos) << got;
  }
}

// Bytes that cannot begin a request (a TLS hello at a plain port, which
// holds no line end) are refused as they arrive, not when the head's time
// runs out: the head limit here is far past the reader's.
TEST(ServerParsingTest, BytesThatCannotStartARequestAreRefusedAtOnce) {
  ServerOptions opts;
  opts.read_header_timeout = std::chrono::minutes(10);
  auto s = Server::Listen("127.0.0.1:0", [](ServerRequest&, ServerResponse& r) { r.body = "handled"; }, opts);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  hello += std::string(200, '\x2a');
  for (const std::string& start : {hello, std::string("get / HTTP/1.1"), std::string(40, 'G')}) {
    Received r = Exchange((*s)->Port(), start);
    EXPECT_TRUE(r.closed);
    EXPECT_TRUE(r.data.starts_with("HTTP/1.1 400 ")) << r.data;
  }
}

// A handler's answer that says the request was malformed ends the
// connection as well, though the body was read to its end; other refusals
// keep it.
TEST(ServerParsingTest, HandlerAnswersToMalformedRequestsClose) {
  auto s = Start([](ServerRequest& req, ServerResponse& r) {
    (void)ReadAll(req.body());
    if (req.path() == "/next") {
      r.body = "handled /next";
      return;
    }
    WriteError(r, std::stoi(req.path().substr(1)), "no");
  });
  ASSERT_TRUE(s);
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int status : {400, 413, 414, 431}) {
    SCOPED_TRACE(status);
    Received r = Exchange(s->Port(), "POST /" + std::to_string(status) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab" + next);
    EXPECT_TRUE(r.closed);
    EXPECT_TRUE(r.data.starts_with("HTTP/1.1 " + std::to_string(status) + " ")) << r.data;
    EXPECT_NE(r.data.find("\r\nConnection: close\r\n"), std::string::npos) << r.data;
    EXPECT_EQ(r.data.find("handled /next"), std::string::npos) << r.data;
  }
  for (int status : {401, 403, 404, 416, 429}) {
    SCOPED_TRACE(status);
    std::string got = ExchangeThrough(
        s->Port(), "POST /" + std::to_string(status) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab" + next,
        "handled /next");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(status) + " ")) << got;
    EXPECT_NE(got.find("handled /next"), std::string::npos) << got;
  }
}

// Ranges are the handler's to judge: whatever the header says, the server
// neither answers 416 nor slices the body on its own.
TEST(ServerParsingTest, RangesOfAnyShapeReachTheHandler) {
  auto s = Start([](ServerRequest& req, ServerResponse& r) { r.body = "range=" + req.headers().Get("Range"); });
  ASSERT_TRUE(s);
  for (std::string range : {"bytes=5-2", "bytes=abc", "items=0-1", "bytes=0-1,0-1", "bytes=0-1"}) {
    SCOPED_TRACE(range);
    std::string got = ExchangeThrough(s->Port(), "GET /r HTTP/1.1\r\nHost: x\r\nRange: " + range + "\r\n\r\n", "range=" + range);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
    EXPECT_NE(got.find("\r\n\r\nrange=" + range), std::string::npos) << got;
    EXPECT_EQ(got.find("Content-Range"), std::string::npos) << got;
  }
}

TEST(RequestHeadTest, StashesFieldsAndNormalisesLineEnds) {
  auto c = CheckRequestHead("GET /x HTTP/1.1\nHost: x\nrange:  bytes=1-2 \r\nAccept-Encoding: gzip\nX-A: 1\n\n",
                            {"Range", "Accept-Encoding"});
  ASSERT_EQ(c.status, 0) << c.message;
  EXPECT_EQ(c.head, "GET /x HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\r\n");
  EXPECT_EQ(CheckRequestHead("PUT /x HTTP/1.1\r\ncontent-length: 0007, 7\r\nContent-Length: 7\r\n\r\n", {}).head,
            "PUT /x HTTP/1.1\r\nContent-Length: 7\r\n\r\n");
  EXPECT_EQ(c.stashed, (std::vector<std::pair<std::string, std::string>>{{"range", "bytes=1-2"},
                                                                          {"Accept-Encoding", "gzip"}}));
}

TEST(RequestHeadTest, HeadsPastTheLimitOrWithoutARequestLineAreRefused) {
  std::string big = "GET /x HTTP/1.1\r\n";
  while (big.size() <= kHeadLimitBytes) big += "X-A: " + std::string(1000, 'a') + "\r\n";
  big += "\r\n";
  EXPECT_EQ(CheckRequestHead(big, {}).status, 431);
  EXPECT_EQ(CheckRequestHead("\r\n\r\n", {}).status, 400);
  // Lines of exactly the limits are read.
  const std::string line = "GET /" + std::string(kRequestLineLimitBytes - 14, 'a') + " HTTP/1.1";
  ASSERT_EQ(line.size(), kRequestLineLimitBytes);
  EXPECT_EQ(CheckRequestHead(line + "\r\n\r\n", {}).status, 0);
  const std::string field = "X-A: " + std::string(kHeaderLineLimitBytes - 5, 'a');
  EXPECT_EQ(CheckRequestHead("GET /x HTTP/1.1\r\n" + field + "\r\n\r\n", {}).status, 0);
  EXPECT_EQ(CheckRequestHead("GET /x HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", {}).status, 400);
}

}  // namespace
}  // namespace calvane::http
