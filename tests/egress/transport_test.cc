#include "egress/transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace calvane::egress {
namespace {

TEST(LaneTransportOptions, ByKind) {
  struct Case {
    Lane lane;
    bool insecure;
    http::ProxyMode mode;
    std::string proxy_url;
  };
  const std::vector<Case> cases = {
      {Lane{.id = "direct", .system_proxy = true, .direct = true}, false, http::ProxyMode::kEnvironment, ""},
      {Lane{.id = "direct", .system_proxy = true, .direct = true}, true, http::ProxyMode::kEnvironment, ""},
      {Lane{.id = "direct-2", .direct = true}, false, http::ProxyMode::kNone, ""},
      {Lane{.id = "p", .proxy_url = " HTTP://p.example:3128 "}, false, http::ProxyMode::kFixed,
       "http://p.example:3128"},
      {Lane{.id = "p", .proxy_url = "https://p.example:8443"}, true, http::ProxyMode::kFixed, "https://p.example:8443"},
      {Lane{.id = "s", .proxy_url = "socks5h://u:p%40ss@127.0.0.1:1080"}, false, http::ProxyMode::kFixed,
       "socks5h://u:p%40ss@127.0.0.1:1080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lane.id + " " + c.lane.proxy_url);
    auto opts = LaneTransportOptions(c.lane, c.insecure);
    ASSERT_TRUE(opts) << opts.error().message();
    EXPECT_EQ(opts->proxy_mode, c.mode);
    EXPECT_EQ(opts->proxy_url, c.proxy_url);
    EXPECT_EQ(opts->insecure_skip_verify, c.insecure);
    EXPECT_TRUE(opts->proxy_ca_file.empty()) << "the proxy is checked against the system store";
    EXPECT_EQ(opts->connect_timeout, 15s);
    EXPECT_EQ(opts->tls_handshake_timeout, 15s);
    EXPECT_EQ(opts->response_header_timeout, 30s);
    EXPECT_EQ(opts->expect_continue_timeout, 1s);
    EXPECT_EQ(opts->tcp_keepalive, 30s);
    EXPECT_EQ(opts->idle_conn_timeout, 90s);
    EXPECT_EQ(opts->max_idle_conns, 32);
    EXPECT_EQ(opts->max_idle_conns_per_host, 8);
    EXPECT_TRUE(opts->http2);
  }
}

TEST(NewLaneClientWithOptions, InvalidLaneNeverGetsAClient) {
  struct Case {
    Lane lane;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Lane{.id = ""}, "lane ID is empty"},
      {Lane{.id = "x", .system_proxy = true}, "lane \"x\" has conflicting or missing proxy settings"},
      {Lane{.node_id = "local", .id = "f", .proxy_url = "ftp://f:21"},
       "lane \"local/f\" has unsupported proxy scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    auto client = NewLaneClientWithOptions(c.lane, false);
    ASSERT_FALSE(client) << c.want;
    EXPECT_EQ(client.error().message(), c.want);
  }
  auto ok = NewLaneClientWithOptions(Lane{.id = "direct", .direct = true}, true);
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_NE(*ok, nullptr);
  EXPECT_TRUE((*ok)->options().insecure_skip_verify);
}

}  // namespace
}  // namespace calvane::egress
