// The assist protocol between a target (the pulling process) and its assist
// nodes: the JSON records of the join, lease and lane-status routes, and the
// helpers both sides use to read, write and report them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "egress/health.h"
#include "http/client.h"
#include "http/server.h"
#include "multipull/engine/scheduler.h"
#include "multipull/upstream/upstream.h"

namespace calvane::multipull {

inline constexpr int kAssistProtocolVersion = 1;
// Cap on a JSON body read by either side.
inline constexpr int64_t kProtocolJSONLimitBytes = 1 << 20;
// Cap on the body quoted by protocolHTTPError.
inline constexpr int64_t kProtocolErrorBodyLimitBytes = 4096;
// Lease answers list, one value each, the upstreams the target has disabled.
inline constexpr const char* kDisabledHeader = "X-Calvane-Disabled";
inline constexpr const char* kProtocolJSONContentType = "application/json";

// One lane of a joining node. Keys "id", "direct".
struct LaneDescriptor {
  std::string ID;
  bool Direct = false;

  bool operator==(const LaneDescriptor&) const = default;
};

// Keys "version", "node_id", "lanes".
struct joinRequest {
  int Version = 0;
  std::string NodeID;
  std::vector<LaneDescriptor> Lanes;

  bool operator==(const joinRequest&) const = default;
};

// Keys "version", "image", "platform", "etag", "total", "chunk_size", "upstreams".
struct joinResponse {
  int Version = 0;
  std::string Image;
  std::string Platform;
  std::string ETag;
  int64_t Total = 0;
  int64_t ChunkSize = 0;
  std::vector<UpstreamDescriptor> Upstreams;

  bool operator==(const joinResponse&) const = default;
};

// Keys "node_id", "lane_id", "ready_gateways" (null when empty),
// "gateway_speeds" (left out when empty).
struct leaseRequest {
  std::string NodeID;
  std::string LaneID;
  std::vector<std::string> ReadyGateways;
  std::map<std::string, double> GatewaySpeeds;

  bool operator==(const leaseRequest&) const = default;
};

// Keys "node_id", "lane_id", "gateway_id", "status".
struct laneStatusRequest {
  std::string NodeID;
  std::string LaneID;
  std::string GatewayID;
  egress::GatewayStatus Status;

  bool operator==(const laneStatusRequest&) const = default;
};

Json protocolToJson(const LaneDescriptor& v);
Json protocolToJson(const joinRequest& v);
Json protocolToJson(const joinResponse& v);
Json protocolToJson(const leaseRequest& v);
Json protocolToJson(const laneStatusRequest& v);
inline Json protocolToJson(const Task& v) { return TaskToJson(v); }

// As a Go decoder fills a struct: a missing or null key keeps the field's
// zero value, unknown keys are ignored, a value of the wrong type fails.
Result<void> protocolFromJson(const Json& j, LaneDescriptor& out);
Result<void> protocolFromJson(const Json& j, joinRequest& out);
Result<void> protocolFromJson(const Json& j, joinResponse& out);
Result<void> protocolFromJson(const Json& j, leaseRequest& out);
Result<void> protocolFromJson(const Json& j, laneStatusRequest& out);
Result<void> protocolFromJson(const Json& j, Task& out);

// Reads at most kProtocolJSONLimitBytes and parses the first JSON value;
// what follows it is ignored. An empty body gives ErrEOF, a value cut off
// gives ErrUnexpectedEOF.
Result<Json> readProtocolJSONValue(Reader& body);

// One JSON value from body into out; every failure reads "decode JSON: ...".
template <typename T>
Result<void> decodeProtocolJSON(Reader& body, T& out) {
  auto j = readProtocolJSONValue(body);
  if (!j) return Fail(Error::Wrap("decode JSON", j.error()));
  T v{};
  if (auto r = protocolFromJson(*j, v); !r) return Fail(Error::Wrap("decode JSON", r.error()));
  out = std::move(v);
  return Ok();
}

// The value as one line of Go-style JSON and a line feed, with the status
// and "Content-Type: application/json".
void writeProtocolJSON(http::ServerResponse& resp, int status, const Json& value);
template <typename T>
void writeProtocolJSON(http::ServerResponse& resp, int status, const T& value) {
  writeProtocolJSON(resp, status, protocolToJson(value));
}

// "target HTTP 400 Bad Request: <start of the body, trimmed>" for an answer
// the caller did not expect; reads at most kProtocolErrorBodyLimitBytes.
Error protocolHTTPError(http::Response& resp);

}  // namespace calvane::multipull
