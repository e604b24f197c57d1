/*
 * Turns a lane into HTTP transport settings and builds the client that uses them. The two public
 * constructors share LaneClient, which asks LaneTransportOptions for the settings, fills in CA
 * files and creates the client. They differ only in the trust file they pass: none, or the one the
 * environment names. Failures on the way, from validation to the client's constructor, come back
 * as a Result.
 */
#include "egress/transport.h"

#include <fmt/format.h>

#include <cstdlib>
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

  // The system route is tested first, so its direct flag has no say here.
  if (lane.system_proxy) {
    // Per request: proxied when the environment covers the URL, else direct.
    opts.proxy_mode = http::ProxyMode::kEnvironment;
  } else if (!lane.direct) {
    // The context names the lane, as in lane "local/proxy" proxy URL.
    auto u = ParseProxyURL(TrimSpace(lane.proxy_url), fmt::format("lane {} proxy URL", Quote(lane.Key())));
    if (!u) return Fail(u.error());
    opts.proxy_mode = http::ProxyMode::kFixed;
    opts.proxy_url = u->String();
  } else {
    opts.proxy_mode = http::ProxyMode::kNone;
  }
  return opts;
}

namespace {

Result<http::ClientPtr> LaneClient(const Lane& lane, bool insecure, const std::string& trust) {
  auto opts = LaneTransportOptions(lane, insecure);
  if (!opts) return Fail(opts.error());
  // An empty trust leaves both CA settings as they are; otherwise it fills only those still empty.
  if (!trust.empty()) {
    if (opts->ca_file.empty()) opts->ca_file = trust;
    if (opts->proxy_ca_file.empty()) opts->proxy_ca_file = trust;
  }
  // The constructor may throw, while callers expect a Result, so the exception's text becomes the
  // error.
  try {
    return std::make_shared<http::Client>(std::move(*opts));
  } catch (const std::exception& e) {
    return Fail(fmt::format("lane {} client: {}", Quote(lane.Key()), e.what()));
  }
}

}  // namespace

Result<http::ClientPtr> NewLaneClientWithOptions(const Lane& lane, bool insecure) {
  return LaneClient(lane, insecure, "");
}

std::string EnvironmentTrustFile() {
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    const char* v = std::getenv(name);
    // A variable set to an empty string counts as unset, so the next name is tried.
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

Result<http::ClientPtr> NewLaneClientTrustingEnvironment(const Lane& lane, bool insecure) {
  return LaneClient(lane, insecure, EnvironmentTrustFile());
}

}  // namespace calvane::egress
