#include "egress/transport.h"

#include <fmt/format.h>

#include <exception>
#include <memory>

#include "base/text.h"

namespace calvane::egress {

Result<http::TransportOptions> LaneTransportOptions(const Lane& lane, bool insecure) {
  if (auto ok = lane.Validate(); !ok) return Fail(ok.error());
  http::TransportOptions opts;
  opts.insecure_skip_verify = insecure;
  opts.connect_timeout = kLaneConnectTimeout;
  opts.tls_handshake_timeout = kLaneTLSHandshakeTimeout;
  opts.response_header_timeout = kLaneResponseHeaderTimeout;
  opts.expect_continue_timeout = kLaneExpectContinueTimeout;
  opts.tcp_keepalive = kLaneTCPKeepAlive;
  opts.idle_conn_timeout = kLaneIdleConnTimeout;
  opts.max_idle_conns = kLaneMaxIdleConns;
  opts.max_idle_conns_per_host = kLaneMaxIdleConnsPerHost;
  opts.http2 = true;

  if (lane.SystemProxy) {
    // Per request: proxied when the environment covers the URL, else direct.
    opts.proxy_mode = http::ProxyMode::kEnvironment;
  } else if (!lane.Direct) {
    auto u = ParseProxyURL(TrimSpace(lane.ProxyURL), fmt::format("lane {} proxy URL", Quote(lane.Key())));
    if (!u) return Fail(u.error());
    opts.proxy_mode = http::ProxyMode::kFixed;
    opts.proxy_url = u->String();
  } else {
    opts.proxy_mode = http::ProxyMode::kNone;
  }
  return opts;
}

Result<http::ClientPtr> NewLaneClientWithOptions(const Lane& lane, bool insecure) {
  auto opts = LaneTransportOptions(lane, insecure);
  if (!opts) return Fail(opts.error());
  try {
    return std::make_shared<http::Client>(std::move(*opts));
  } catch (const std::exception& e) {
    return Fail(fmt::format("lane {} client: {}", Quote(lane.Key()), e.what()));
  }
}

}  // namespace calvane::egress
