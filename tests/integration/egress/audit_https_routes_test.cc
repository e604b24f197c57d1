// HTTPS targets on the system and direct routes: HTTPS_PROXY must carry them
// as a CONNECT tunnel, NO_PROXY must keep them off the proxy, and a direct
// lane must never use HTTPS_PROXY. tinyproxy's log names every tunnel.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/text.h"
#include "egress/lane.h"
#include "egress/transport.h"
#include "http/client.h"
#include "support/process.h"
#include "support/proxy_env.h"
#include "support/proxy_fixture.h"

namespace calvane::egress {
namespace {

using namespace std::chrono_literals;
namespace t = calvane::testing;

// Sends HTTPS requests to a local TLS target and decides from tinyproxy's log whether each one
// went through a CONNECT tunnel. Each table row sets proxy variables, picks the system or the
// direct lane and runs twice, once with the target's certificate as trusted CA and once with
// checks off. Requests and tunnels are counted over the whole run, since the target's record and
// the log keep growing, so each pass compares totals and not a fresh count.
constexpr auto kRequestTimeout = 10s;
// How long a request that must not have tunnelled gets for its log line.
constexpr auto kLogSettle = 300ms;

// Succeeds only if the body is the target's greeting, so an answer made up by the proxy cannot
// pass for the target's. The status is left to the caller.
Result<int> GetStatus(const http::ClientPtr& client, const std::string& url) {
  auto [ctx, cancel] = WithTimeout(Background(), kRequestTimeout);
  http::Request req;
  req.url = url;
  auto resp = client->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  auto body = ReadAll(*resp->body, 1 << 20);
  // The body is still read under ctx, so the cancel has to come after ReadAll.
  cancel();
  if (!body) return Fail(body.error());
  if (*body != "hello from target") return Fail("unexpected body " + Quote(*body));
  return resp->status;
}

// The search goes on one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) n++;
  return n;
}

// A list that does not parse, or is empty, fails the test without stopping it and gives a default
// Lane, so the caller never reads a missing entry.
Lane OnlyLane(const std::string& list) {
  auto lanes = ParseProxyList(list);
  EXPECT_TRUE(lanes && lanes->size() == 1) << (lanes ? "" : lanes.error().message());
  return lanes && !lanes->empty() ? lanes->front() : Lane{};
}

TEST(AuditHTTPSRoutes, HTTPSProxyCarriesTLSTargetsAndNoProxyAndDirectStayOff) {
  for (const char* tool : {"tinyproxy", "openssl"}) {
    ASSERT_TRUE(t::HaveTool(tool)) << tool << " is installed by scripts/install-deps.sh";
  }
  t::TempDir dir;
  std::string err;
  auto cert = t::MakeTestCert(dir.path(), "localhost", &err);
  ASSERT_TRUE(cert) << err;
  auto target = t::RecordingTarget::Start(&*cert, &err);
  ASSERT_TRUE(target) << err;
  auto proxy = t::Tinyproxy::Start({.connect_ports = {target->port()}}, &err);
  ASSERT_TRUE(proxy) << err;
  const std::string tunnel = "CONNECT localhost:" + std::to_string(target->port());

  const Lane system = OnlyLane("");
  ASSERT_TRUE(system.SystemProxy);
  const Lane direct = OnlyLane("direct");
  ASSERT_FALSE(direct.SystemProxy);

  // The target's certificate is trusted either by switching the checks off
  // (the insecure system transport) or by naming its certificate.
  auto trusting = [&](const Lane& lane) {
    auto opts = LaneTransportOptions(lane, false);
    EXPECT_TRUE(opts) << opts.error().message();
    opts->ca_file = cert->cert_file;
    return std::make_shared<http::Client>(*opts);
  };
  auto insecure = [](const Lane& lane) {
    auto c = NewLaneClientWithOptions(lane, true);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  };

  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    const Lane* lane;
    bool tunnelled;
  };
  const std::vector<Case> cases = {
      {"system, HTTPS_PROXY", {{"HTTPS_PROXY", proxy->url()}}, &system, true},
      {"system, https_proxy", {{"https_proxy", proxy->url()}}, &system, true},
      {"system, only HTTP_PROXY", {{"HTTP_PROXY", proxy->url()}}, &system, false},
      {"system, NO_PROXY names the host", {{"HTTPS_PROXY", proxy->url()}, {"NO_PROXY", "example.org,localhost"}},
       &system, false},
      {"system, no_proxy *", {{"HTTPS_PROXY", proxy->url()}, {"no_proxy", "*"}}, &system, false},
      {"system, NO_PROXY other host", {{"HTTPS_PROXY", proxy->url()}, {"NO_PROXY", "example.org"}}, &system, true},
      {"direct, HTTPS_PROXY", {{"HTTPS_PROXY", proxy->url()}, {"HTTP_PROXY", proxy->url()}}, &direct, false},
  };
  // Seven rows with two passes each make 14 requests; the three tunnelled rows bring the final
  // tunnel count to 6.
  size_t want_tunnels = 0, want_seen = 0;
  for (const auto& c : cases) {
    for (bool skip_checks : {false, true}) {
      SCOPED_TRACE(c.name + (skip_checks ? " (insecure)" : " (trusted CA)"));
      // Set before the client is built and kept until the pass ends, so the variables hold for
      // both construction and request.
      t::ScopedProxyEnv env(c.env);
      auto client = skip_checks ? insecure(*c.lane) : trusting(*c.lane);
      ASSERT_NE(client, nullptr);
      // A path of its own for each pass, /case0 to /case13, shows that the newest record belongs
      // to this request.
      const std::string path = "/case" + std::to_string(want_seen);
      auto got = GetStatus(client, target->url("localhost") + path);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, 200);
      want_seen++;
      ASSERT_EQ(target->seen().size(), want_seen);
      EXPECT_EQ(target->seen().back().path, path);
      if (c.tunnelled) {
        want_tunnels++;
        // tinyproxy logs the CONNECT when it opens the tunnel.
        for (int i = 0; i < 50 && Count(proxy->Log(), tunnel) < want_tunnels; ++i) {
          // At most 50 waits of 20 ms, about one second; if the line never comes, the comparison
          // below fails.
          std::this_thread::sleep_for(20ms);
        }
      } else {
        std::this_thread::sleep_for(kLogSettle);
      }
      EXPECT_EQ(Count(proxy->Log(), tunnel), want_tunnels) << proxy->Log();
    }
  }
}

}  // namespace
}  // namespace calvane::egress
