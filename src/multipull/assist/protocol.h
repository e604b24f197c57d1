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
#include "upstream/upstream.h"

namespace calvane::multipull {

inline constexpr int kAssistProtocolVersion = 1;
// Cap on a JSON body read by either side.
inline constexpr int64_t kProtocolJSONLimitBytes = 1 << 20;
// Cap on the body quoted by ProtocolHTTPError.
inline constexpr int64_t kProtocolErrorBodyLimitBytes = 4096;
// Lease answers list, one value each, the upstreams the target has disabled.
inline constexpr const char* kDisabledHeader = "X-Calvane-Disabled";
inline constexpr const char* kProtocolJSONContentType = "application/json";

// One lane of a joining node. Keys "id", "direct".
struct LaneDescriptor {
  std::string id;
  bool direct = false;

  bool operator==(const LaneDescriptor&) const = default;
};

// Keys "version", "node_id", "lanes".
struct JoinRequest {
  int version = 0;
  std::string node_id;
  std::vector<LaneDescriptor> lanes;

  bool operator==(const JoinRequest&) const = default;
};

// Keys "version", "image", "platform", "etag", "total", "chunk_size", "upstreams".
struct JoinResponse {
  int version = 0;
  std::string image;
  std::string platform;
  std::string etag;
  int64_t total = 0;
  int64_t chunk_size = 0;
  std::vector<UpstreamDescriptor> upstreams;

  bool operator==(const JoinResponse&) const = default;
};

// Keys "node_id", "lane_id", "ready_gateways" (null when empty),
// "gateway_speeds" (left out when empty).
struct LeaseRequestBody {
  std::string node_id;
  std::string lane_id;
  std::vector<std::string> ready_gateways;
  std::map<std::string, double> gateway_speeds;

  bool operator==(const LeaseRequestBody&) const = default;
};

// Keys "node_id", "lane_id", "gateway_id", "status".
struct LaneStatusRequest {
  std::string node_id;
  std::string lane_id;
  std::string gateway_id;
  egress::GatewayStatus status;

  bool operator==(const LaneStatusRequest&) const = default;
};

Json ProtocolToJson(const LaneDescriptor& v);
Json ProtocolToJson(const JoinRequest& v);
Json ProtocolToJson(const JoinResponse& v);
Json ProtocolToJson(const LeaseRequestBody& v);
Json ProtocolToJson(const LaneStatusRequest& v);
inline Json ProtocolToJson(const Task& v) { return TaskToJson(v); }

// Fills a struct: a missing or null key keeps the field's
// zero value, unknown keys are ignored, a value of the wrong type fails.
Result<void> ProtocolFromJson(const Json& j, LaneDescriptor& out);
Result<void> ProtocolFromJson(const Json& j, JoinRequest& out);
Result<void> ProtocolFromJson(const Json& j, JoinResponse& out);
Result<void> ProtocolFromJson(const Json& j, LeaseRequestBody& out);
Result<void> ProtocolFromJson(const Json& j, LaneStatusRequest& out);
Result<void> ProtocolFromJson(const Json& j, Task& out);

// Reads at most kProtocolJSONLimitBytes and parses the first JSON value;
// what follows it is ignored. An empty body gives ErrEOF, a value cut off
// gives ErrUnexpectedEOF.
Result<Json> ReadProtocolJSONValue(Reader& body);

// One JSON value from body into out; every failure reads "decode JSON: ...".
template <typename T>
Result<void> DecodeProtocolJSON(Reader& body, T& out) {
  auto j = ReadProtocolJSONValue(body);
  if (!j) return Fail(Error::Wrap("decode JSON", j.error()));
  T v{};
  if (auto r = ProtocolFromJson(*j, v); !r) return Fail(Error::Wrap("decode JSON", r.error()));
  out = std::move(v);
  return Ok();
}

// The value as one line of EncodeJSON text and a line feed, with the status
// and "Content-Type: application/json".
void WriteProtocolJSON(http::ServerResponse& resp, int status, const Json& value);
template <typename T>
void WriteProtocolJSON(http::ServerResponse& resp, int status, const T& value) {
  WriteProtocolJSON(resp, status, ProtocolToJson(value));
}

// "target HTTP 400 Bad Request: <start of the body, trimmed>" for an answer
// the caller did not expect; reads at most kProtocolErrorBodyLimitBytes.
Error ProtocolHTTPError(http::Response& resp);

}  // namespace calvane::multipull
