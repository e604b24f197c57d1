// The HTTP client of one lane.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "egress/lane.h"
#include "http/client.h"

namespace calvane::egress {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kLaneConnectTimeout = 15s;
inline constexpr std::chrono::milliseconds kLaneTLSHandshakeTimeout = 15s;
inline constexpr std::chrono::milliseconds kLaneResponseHeaderTimeout = 30s;
inline constexpr std::chrono::milliseconds kLaneExpectContinueTimeout = 1s;
inline constexpr std::chrono::milliseconds kLaneTCPKeepAlive = 30s;
inline constexpr std::chrono::milliseconds kLaneIdleConnTimeout = 90s;
inline constexpr int kLaneMaxIdleConns = 32;
inline constexpr int kLaneMaxIdleConnsPerHost = 8;

// The transport settings of a lane after validating it. insecure switches off
// the certificate checks of the request's target only.
//
// An HTTPS proxy's own certificate is always checked (what DialProxyTLS
// stands for): libcurl verifies the proxy's TLS session separately from the
// target's, and the http layer keeps that check on whatever
// insecure_skip_verify says, with the same connect limit as any dial.
Result<http::TransportOptions> LaneTransportOptions(const Lane& lane, bool insecure);

// A client for the lane with no overall time limit: requests are bounded by
// their contexts. The system route takes the environment's proxy for each
// request and goes direct when it names none.
Result<http::ClientPtr> NewLaneClientWithOptions(const Lane& lane, bool insecure);

// The trust file the environment names, as OpenSSL-based tools read it:
// SSL_CERT_FILE, then CURL_CA_BUNDLE; "" when neither is set.
std::string EnvironmentTrustFile();
// NewLaneClientWithOptions, trusting EnvironmentTrustFile() for targets and
// HTTPS proxies when it is set (otherwise the system store).
Result<http::ClientPtr> NewLaneClientTrustingEnvironment(const Lane& lane, bool insecure);

}  // namespace calvane::egress
