// Every lane kind against real proxies: the request must really take the
// lane's route, and a proxy's failures must look like proxy failures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "egress/health.h"
#include "egress/lane.h"
#include "egress/transport.h"
#include "http/client.h"
#include "upstream/upstream.h"
#include "support/process.h"
#include "support/proxy_env.h"
#include "support/proxy_fixture.h"

namespace calvane::egress {
namespace {

using namespace std::chrono_literals;
namespace t = calvane::testing;

// Checks which way a request takes by looking at both ends: the target records path and Via header
// of what reaches it, and the proxy's log shows what it was asked to open. A test starts the proxy
// it needs, turns a proxy list into one Lane, builds a client from it and sends requests with Get
// while the proxy variables are held fixed. A missing record at the target matters as much as a
// present one, since it shows that a failing route did not fall back to a direct connection.
// Expected record counts depend on the order of requests within a test.
constexpr auto kRequestTimeout = 10s;

using ProxyEnv = calvane::testing::ScopedProxyEnv;

struct Got {
  int status = 0;
  std::string body;
};

// Any HTTP status counts as success, a proxy's 407 included, so tests can look at it; an error
// means that no complete answer came back.
Result<Got> Get(const http::ClientPtr& client, const std::string& url) {
  auto [ctx, cancel] = WithTimeout(Background(), kRequestTimeout);
  http::Request req;
  req.url = url;
  auto resp = client->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  // The body is read under the request's context: cancel only afterwards.
  auto body = ReadAll(*resp->body, 1 << 20);
  cancel();
  if (!body) return Fail(body.error());
  return Got{resp->status, *body};
}

http::ClientPtr MustClient(const Lane& lane, bool insecure) {
  auto c = NewLaneClientWithOptions(lane, insecure);
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : nullptr;
}

// An empty list stands for the system route and "direct" for a lane without proxy; both still
// parse to exactly one Lane.
Lane OnlyLane(const std::string& list) {
  auto lanes = ParseProxyList(list);
  EXPECT_TRUE(lanes) << lanes.error().message();
  EXPECT_EQ(lanes ? lanes->size() : 0, 1u);
  return lanes && !lanes->empty() ? lanes->front() : Lane{};
}

// Each test gets a plain and a TLS target, both on loopback, and starts its own proxy. One
// self-signed certificate for localhost serves the TLS target and, in one test, the TLS front of a
// proxy, so a test picks which of the two to trust by option, not by certificate.
class ProxyRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"tinyproxy", "microsocks", "stunnel", "openssl"}) {
      ASSERT_TRUE(t::HaveTool(tool)) << tool << " is installed by scripts/install-deps.sh";
    }
    std::string err;
    auto c = t::MakeTestCert(dir_.path(), "localhost", &err);
    ASSERT_TRUE(c) << err;
    cert_ = *c;
    target_ = t::RecordingTarget::Start(nullptr, &err);
    ASSERT_TRUE(target_) << err;
    tls_target_ = t::RecordingTarget::Start(&cert_, &err);
    ASSERT_TRUE(tls_target_) << err;
  }

  // The Via headers the plain target saw, in order.
  std::vector<std::string> Vias() const {
    std::vector<std::string> out;
    for (const auto& s : target_->seen()) out.push_back(s.via);
    return out;
  }

  // Declared first and so destroyed last: the certificate is made in this directory, and the
  // targets are gone before it is.
  t::TempDir dir_;
  t::TestCert cert_;
  std::unique_ptr<t::RecordingTarget> target_;
  std::unique_ptr<t::RecordingTarget> tls_target_;
};

TEST_F(ProxyRoutes, HTTPProxyLaneForwardsAndTunnels) {
  std::string err;
  // Once ports are listed, tinyproxy lets CONNECT through to those only, so the TLS target's port
  // must be named for the tunnel to open.
  auto proxy = t::Tinyproxy::Start({.connect_ports = {tls_target_->port()}}, &err);
  ASSERT_TRUE(proxy) << err;
  // Written without a scheme, as users do.
  Lane lane = OnlyLane("127.0.0.1:" + std::to_string(proxy->port()));
  ASSERT_EQ(lane.proxy_url, proxy->url());
  {
    ProxyEnv env({});
    auto got = Get(MustClient(lane, false), target_->url() + "/plain");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "hello from target");
    ASSERT_EQ(target_->seen().size(), 1u);
    // tinyproxy adds a Via header to what it forwards; a request that went straight to the target
    // would arrive without one.
    EXPECT_NE(target_->seen()[0].via.find("tinyproxy"), std::string::npos) << "Via: " << target_->seen()[0].via;

    // HTTPS through the proxy is a CONNECT tunnel; the target's self-signed
    // certificate passes only with insecure on.
    auto secure = Get(MustClient(lane, false), tls_target_->url("localhost") + "/tunnel-checked");
    // The URL uses localhost, the name in the certificate, so the refusal is about trust and not
    // about a wrong name.
    EXPECT_FALSE(secure) << "untrusted target certificate accepted";
    auto insecure = Get(MustClient(lane, true), tls_target_->url("localhost") + "/tunnel");
    ASSERT_TRUE(insecure) << insecure.error().message();
    EXPECT_EQ(insecure->status, 200);
  }
  EXPECT_TRUE(t::WaitForFileText(proxy->log_path(), "CONNECT localhost:" + std::to_string(tls_target_->port())))
      << proxy->Log();
  ASSERT_FALSE(tls_target_->seen().empty());
  EXPECT_EQ(tls_target_->seen().back().path, "/tunnel");
}

TEST_F(ProxyRoutes, SocksLanesResolveWhereTheirSchemeSays) {
  std::string err;
  auto socks = t::Microsocks::Start({}, &err);
  ASSERT_TRUE(socks) << err;
  ProxyEnv env({});
  // The socks5h row proves its point by the log: had the client resolved the name, microsocks
  // would show an address and not localhost.
  struct Case {
    std::string scheme;
    std::string host;          // in the request URL
    std::string proxy_dialed;  // what microsocks logs
  };
  // socks5 resolves locally, socks5h hands the name to the proxy.
  const std::vector<Case> cases = {
      {"socks5", "127.0.0.1", "connected to 127.0.0.1:" + std::to_string(target_->port())},
      {"socks5h", "localhost", "connected to localhost:" + std::to_string(target_->port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    Lane lane = OnlyLane(socks->url(c.scheme));
    // The id is the proxy's host without scheme or port.
    EXPECT_EQ(lane.id, "127.0.0.1");
    auto got = Get(MustClient(lane, false), target_->url(c.host) + "/" + c.scheme);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 200);
    EXPECT_TRUE(t::WaitForFileText(socks->log_path(), c.proxy_dialed)) << socks->Log();
  }
  EXPECT_EQ(Vias(), (std::vector<std::string>{"", ""})) << "SOCKS adds no headers";
}

TEST_F(ProxyRoutes, SocksLaneWithCredentials) {
  std::string err;
  auto socks = t::Microsocks::Start({.user = "lane", .password = "s3cret"}, &err);
  ASSERT_TRUE(socks) << err;
  ProxyEnv env({});
  const std::string addr = "127.0.0.1:" + std::to_string(socks->port());
  auto good = Get(MustClient(OnlyLane("socks5://lane:s3cret@" + addr), false), target_->url() + "/auth");
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->status, 200);
  // Neither a missing nor a wrong login may get through. The count of one below is the good
  // request alone, so neither attempt reached the target around the proxy.
  for (const std::string& list : {"socks5://" + addr, "socks5://lane:wrong@" + addr}) {
    auto bad = Get(MustClient(OnlyLane(list), false), target_->url() + "/denied");
    EXPECT_FALSE(bad) << list;
  }
  ASSERT_EQ(target_->seen().size(), 1u);
}

TEST_F(ProxyRoutes, HTTPSProxyCertificateIsAlwaysChecked) {
  std::string err;
  auto proxy = t::Tinyproxy::Start({.connect_ports = {tls_target_->port()}}, &err);
  ASSERT_TRUE(proxy) << err;
  // stunnel ends the TLS connection and passes the plain proxy protocol on to tinyproxy, which
  // makes an HTTPS proxy out of two parts.
  auto front = t::StunnelTLSFront::Start(proxy->port(), cert_, &err);
  ASSERT_TRUE(front) << err;
  ProxyEnv env({});
  Lane lane = OnlyLane(front->url());
  EXPECT_EQ(lane.id, "localhost");

  // The proxy's certificate is self-signed: refused whatever insecure says.
  for (bool insecure : {false, true}) {
    // insecure applies to the target's certificate alone. If it covered the proxy too, the second
    // pass would succeed.
    auto got = Get(MustClient(lane, insecure), target_->url() + "/untrusted-proxy");
    EXPECT_FALSE(got) << "insecure=" << insecure << ": untrusted HTTPS proxy accepted";
  }
  // The same when the environment names that proxy for the system route.
  Lane system = OnlyLane("");
  {
    // HTTP_PROXY covers the plain URL and HTTPS_PROXY the TLS one, so both kinds of request meet
    // the untrusted front.
    ProxyEnv via_env({{"HTTP_PROXY", front->url()}, {"HTTPS_PROXY", front->url()}});
    for (const std::string& url :
         {target_->url() + "/env-untrusted", tls_target_->url("localhost") + "/env-untrusted"}) {
      EXPECT_FALSE(Get(MustClient(system, true), url)) << url << ": untrusted HTTPS proxy accepted";
    }
    auto sys_opts = LaneTransportOptions(system, true);
    ASSERT_TRUE(sys_opts);
    // The only change from the refused requests is the CA for the proxy, so success here shows
    // that its certificate was what stopped them.
    sys_opts->proxy_ca_file = cert_.cert_file;
    auto trusted = Get(std::make_shared<http::Client>(*sys_opts), tls_target_->url("localhost") + "/env-trusted");
    ASSERT_TRUE(trusted) << trusted.error().message();
    EXPECT_EQ(trusted->status, 200);
  }
  // The one successful request so far went to the TLS target, so a record here would mean that a
  // refused request got through.
  EXPECT_TRUE(target_->seen().empty());
  EXPECT_TRUE(t::WaitForFileText(proxy->log_path(), "CONNECT localhost:" + std::to_string(tls_target_->port())))
      << "the trusted request went through the proxy";

  // Trusted proxy: plain target forwarded, TLS target tunnelled with only
  // the target's checks off.
  auto opts = LaneTransportOptions(lane, true);
  ASSERT_TRUE(opts) << opts.error().message();
  opts->proxy_ca_file = cert_.cert_file;
  auto client = std::make_shared<http::Client>(*opts);
  auto plain = Get(client, target_->url() + "/via-https-proxy");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->status, 200);
  ASSERT_EQ(target_->seen().size(), 1u);
  EXPECT_NE(target_->seen()[0].via.find("tinyproxy"), std::string::npos);
  // Two TLS layers: the outer one to the proxy is checked against proxy_ca_file, the inner one to
  // the target is not checked.
  auto tunnel = Get(client, tls_target_->url("localhost") + "/tls-in-tls");
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  EXPECT_EQ(tunnel->status, 200);
}

TEST_F(ProxyRoutes, SystemRouteFollowsEnvironmentAndDirectIgnoresIt) {
  std::string err;
  auto proxy = t::Tinyproxy::Start({}, &err);
  ASSERT_TRUE(proxy) << err;
  Lane system = OnlyLane("");
  ASSERT_TRUE(system.system_proxy);
  Lane direct = OnlyLane("direct");
  ASSERT_FALSE(direct.system_proxy);
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    const Lane* lane;
    bool via_proxy;
  };
  const std::vector<Case> cases = {
      {"system, no variables", {}, &system, false},
      {"system, HTTP_PROXY", {{"HTTP_PROXY", proxy->url()}}, &system, true},
      {"system, http_proxy", {{"http_proxy", proxy->url()}}, &system, true},
      {"system, only HTTPS_PROXY", {{"HTTPS_PROXY", proxy->url()}}, &system, false},
      {"system, NO_PROXY names the host", {{"HTTP_PROXY", proxy->url()}, {"NO_PROXY", "example.org,127.0.0.1"}},
       &system, false},
      {"system, no_proxy *", {{"HTTP_PROXY", proxy->url()}, {"no_proxy", "*"}}, &system, false},
      {"system, NO_PROXY other host", {{"HTTP_PROXY", proxy->url()}, {"NO_PROXY", "example.org"}}, &system, true},
      {"direct, both variables", {{"HTTP_PROXY", proxy->url()}, {"HTTPS_PROXY", proxy->url()}}, &direct, false},
  };
  // i serves as path and as expected count: row 3 asks for /case3 and must leave four records, so
  // a lost or doubled request fails at its own row.
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    ProxyEnv env(c.env);
    auto got = Get(MustClient(*c.lane, false), target_->url() + "/case" + std::to_string(i));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 200);
    auto seen = target_->seen();
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen.back().path, "/case" + std::to_string(i));
    EXPECT_EQ(!seen.back().via.empty(), c.via_proxy) << "Via: " << seen.back().via;
  }

  // A dead environment proxy: the system route fails, direct does not care.
  ProxyEnv dead({{"HTTP_PROXY", "http://" + t::ClosedLoopbackAddress()}});
  // The failure shows that the system route does not go around a dead proxy; /direct-anyway then
  // passes under the same variable.
  EXPECT_FALSE(Get(MustClient(system, false), target_->url() + "/dead"));
  auto got = Get(MustClient(direct, false), target_->url() + "/direct-anyway");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
}

TEST_F(ProxyRoutes, ProxyAuthenticationFailureIsAProxyFailure) {
  std::string err;
  auto proxy = t::Tinyproxy::Start({.connect_ports = {tls_target_->port()}, .user = "lane", .password = "pw"}, &err);
  ASSERT_TRUE(proxy) << err;
  ProxyEnv env({});
  const std::string addr = "127.0.0.1:" + std::to_string(proxy->port());
  Lane anonymous = OnlyLane(addr);

  // Forwarded request: the proxy's 407 comes back as the response.
  auto plain = Get(MustClient(anonymous, false), target_->url() + "/needs-login");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->status, 407);
  // A 407 on a forwarded request is an ordinary response, so the status is wrapped in a range
  // error to see how the classifier sorts it.
  EXPECT_EQ(multipull::ClassifyError(multipull::NewRangeError("status 407", plain->status, false, false)),
            kFailureProxy);

  // Tunnel: the 407 arrives before any response of the target, as an error.
  auto tunnel = Get(MustClient(anonymous, true), tls_target_->url("localhost") + "/needs-login");
  // insecure is on for this client, so the target's self-signed certificate cannot be the reason
  // for the error.
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(multipull::ClassifyError(tunnel.error()), kFailureProxy) << tunnel.error().message();

  // The health table then disables the whole lane.
  HealthTable table;
  // The failure is recorded for "registry" and the status asked for "mirror": a proxy failure must
  // shut the lane even for a name that never failed.
  table.Failure(anonymous.Key(), "registry", multipull::ClassifyError(tunnel.error()), tunnel.error().message(),
                Now());
  EXPECT_EQ(table.Status(anonymous.Key(), "mirror", Now()).state, HealthState::kDisabled);

  auto logged_in = Get(MustClient(OnlyLane("http://lane:pw@" + addr), false), target_->url() + "/logged-in");
  ASSERT_TRUE(logged_in) << logged_in.error().message();
  EXPECT_EQ(logged_in->status, 200);
  // Just the request with login is recorded; the anonymous one got its 407 from the proxy and went
  // no further.
  EXPECT_TRUE(target_->seen().size() == 1u && target_->seen()[0].path == "/logged-in");
}

// How long a request that must not have tunnelled gets for its log line.
constexpr auto kLogSettle = 300ms;

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) n++;
  return n;
}

// HTTPS targets on the system and direct routes: HTTPS_PROXY must carry them
// as a CONNECT tunnel, NO_PROXY must keep them off the proxy, and a direct
// lane must never use HTTPS_PROXY. tinyproxy's log names every tunnel.
TEST(HTTPSRoutes, HTTPSProxyCarriesTLSTargetsAndNoProxyAndDirectStayOff) {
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
  ASSERT_TRUE(system.system_proxy);
  const Lane direct = OnlyLane("direct");
  ASSERT_FALSE(direct.system_proxy);

  // The target's certificate is trusted either by switching the checks off
  // (the insecure system transport) or by naming its certificate.
  auto trusting = [&](const Lane& lane) {
    auto opts = LaneTransportOptions(lane, false);
    EXPECT_TRUE(opts) << opts.error().message();
    // The lane's own options are kept and only the CA is added, so this pass checks the
    // certificate for real, unlike insecure below.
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
  // Both totals run across all passes because neither the target's record nor the log is cleared;
  // after the third row, for instance, six requests and four tunnels are expected.
  size_t want_tunnels = 0, want_seen = 0;
  for (const auto& c : cases) {
    for (bool skip_checks : {false, true}) {
      SCOPED_TRACE(c.name + (skip_checks ? " (insecure)" : " (trusted CA)"));
      t::ScopedProxyEnv env(c.env);
      // A new client for each pass starts without open connections. A reused one could send
      // through a tunnel that is already open, and no new CONNECT would be logged.
      auto client = skip_checks ? insecure(*c.lane) : trusting(*c.lane);
      ASSERT_NE(client, nullptr);
      const std::string path = "/case" + std::to_string(want_seen);
      auto got = Get(client, target->url("localhost") + path);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body, "hello from target");
      want_seen++;
      ASSERT_EQ(target->seen().size(), want_seen);
      EXPECT_EQ(target->seen().back().path, path);
      if (c.tunnelled) {
        want_tunnels++;
        // tinyproxy logs the CONNECT when it opens the tunnel.
        for (int i = 0; i < 50 && Count(proxy->Log(), tunnel) < want_tunnels; ++i) {
          // Polls up to 50 times at 20 ms, since the line comes from another process; the loop
          // ends early once the expected total is there.
          std::this_thread::sleep_for(20ms);
        }
      } else {
        std::this_thread::sleep_for(kLogSettle);
      }
      // An exact total catches both a missing tunnel and one too many, including one left by an
      // earlier pass whose log line came late.
      EXPECT_EQ(Count(proxy->Log(), tunnel), want_tunnels) << proxy->Log();
    }
  }
}

}  // namespace
}  // namespace calvane::egress
