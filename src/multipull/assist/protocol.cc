#include "multipull/assist/protocol.h"

#include <fmt/format.h>

#include <limits>
#include <sstream>

#include "base/text.h"

namespace calvane::multipull {

namespace {

std::string jsonKind(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

// Reads the fields of one record the way a Go decoder does (see the header).
class FieldReader {
 public:
  FieldReader(const Json& j, std::string_view record) : j_(j), record_(record) {}

  // A JSON null in place of the whole record leaves it as it is.
  Result<bool> Begin() const {
    if (j_.is_null()) return false;
    if (!j_.is_object()) return Fail(fmt::format("cannot unmarshal {} into {}", jsonKind(j_), record_));
    return true;
  }

  Result<void> String(const char* key, std::string& out) const {
    const Json* v = find(key);
    if (!v) return Ok();
    if (!v->is_string()) return Fail(mismatch(key, *v, "string"));
    out = v->get<std::string>();
    return Ok();
  }

  Result<void> Bool(const char* key, bool& out) const {
    const Json* v = find(key);
    if (!v) return Ok();
    if (!v->is_boolean()) return Fail(mismatch(key, *v, "bool"));
    out = v->get<bool>();
    return Ok();
  }

  template <typename Int>
  Result<void> Integer(const char* key, Int& out) const {
    const Json* v = find(key);
    if (!v) return Ok();
    const char* type = sizeof(Int) == 8 ? "int64" : "int";
    if (!v->is_number_integer()) return Fail(mismatch(key, *v, type));
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      return Fail(mismatch(key, *v, type));
    }
    const int64_t n = v->get<int64_t>();
    if (n < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        n > static_cast<int64_t>(std::numeric_limits<Int>::max())) {
      return Fail(mismatch(key, *v, type));
    }
    out = static_cast<Int>(n);
    return Ok();
  }

  Result<void> StringList(const char* key, std::vector<std::string>& out) const {
    const Json* v = find(key);
    if (!v) return Ok();
    if (!v->is_array()) return Fail(mismatch(key, *v, "[]string"));
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (e.is_null()) {
        list.emplace_back();
        continue;
      }
      if (!e.is_string()) return Fail(mismatch(key, e, "string"));
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
    return Ok();
  }

  Result<void> SpeedMap(const char* key, std::map<std::string, double>& out) const {
    const Json* v = find(key);
    if (!v) return Ok();
    if (!v->is_object()) return Fail(mismatch(key, *v, "map[string]float64"));
    for (const auto& [k, e] : v->items()) {
      if (e.is_null()) {
        out[k] = 0;
        continue;
      }
      if (!e.is_number()) return Fail(mismatch(key, e, "float64"));
      out[k] = e.get<double>();
    }
    return Ok();
  }

  // A nested record or list element parsed by fn(json) -> Result<T>.
  template <typename T, typename Fn>
  Result<void> List(const char* key, std::vector<T>& out, Fn fn) const {
    const Json* v = find(key);
    if (!v) return Ok();
    if (!v->is_array()) return Fail(mismatch(key, *v, "array"));
    std::vector<T> list;
    for (const auto& e : *v) {
      if (e.is_null()) {
        list.emplace_back();
        continue;
      }
      auto item = fn(e);
      if (!item) return Fail(Error::Wrap(fmt::format("{}.{}", record_, key), item.error()));
      list.push_back(std::move(*item));
    }
    out = std::move(list);
    return Ok();
  }

  template <typename T, typename Fn>
  Result<void> Record(const char* key, T& out, Fn fn) const {
    const Json* v = find(key);
    if (!v) return Ok();
    auto rec = fn(*v);
    if (!rec) return Fail(Error::Wrap(fmt::format("{}.{}", record_, key), rec.error()));
    out = std::move(*rec);
    return Ok();
  }

 private:
  const Json* find(const char* key) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  Error mismatch(const char* key, const Json& v, std::string_view type) const {
    return Error::New(fmt::format("cannot unmarshal {} into field {}.{} of type {}", jsonKind(v), record_, key, type));
  }

  const Json& j_;
  std::string_view record_;
};

#define CALVANE_TRY(expr)                          \
  do {                                             \
    if (auto r_ = (expr); !r_) return Fail(r_.error()); \
  } while (0)

// Runs fill over the fields of a record that is present (not JSON null).
template <typename Fill>
Result<void> readRecord(const Json& j, std::string_view record, Fill fill) {
  FieldReader f(j, record);
  auto present = f.Begin();
  if (!present) return Fail(present.error());
  if (!*present) return Ok();
  return fill(f);
}

Result<LaneDescriptor> laneDescriptorFrom(const Json& j) {
  LaneDescriptor d;
  CALVANE_TRY(ProtocolFromJson(j, d));
  return d;
}

}  // namespace

Json ProtocolToJson(const LaneDescriptor& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["direct"] = v.Direct;
  return j;
}

Json ProtocolToJson(const JoinRequest& v) {
  Json lanes = Json::array();
  for (const auto& l : v.Lanes) lanes.push_back(ProtocolToJson(l));
  Json j = Json::object();
  j["version"] = v.Version;
  j["node_id"] = v.NodeID;
  j["lanes"] = std::move(lanes);
  return j;
}

Json ProtocolToJson(const JoinResponse& v) {
  Json ups = Json::array();
  for (const auto& d : v.Upstreams) ups.push_back(UpstreamDescriptorToJson(d));
  Json j = Json::object();
  j["version"] = v.Version;
  j["image"] = v.Image;
  j["platform"] = v.Platform;
  j["etag"] = v.ETag;
  j["total"] = v.Total;
  j["chunk_size"] = v.ChunkSize;
  j["upstreams"] = std::move(ups);
  return j;
}

Json ProtocolToJson(const LeaseRequestBody& v) {
  Json j = Json::object();
  j["node_id"] = v.NodeID;
  j["lane_id"] = v.LaneID;
  j["ready_gateways"] = v.ReadyGateways.empty() ? Json(nullptr) : Json(v.ReadyGateways);
  if (!v.GatewaySpeeds.empty()) {
    Json speeds = Json::object();
    for (const auto& [id, s] : v.GatewaySpeeds) speeds[id] = s;
    j["gateway_speeds"] = std::move(speeds);
  }
  return j;
}

Json ProtocolToJson(const LaneStatusRequest& v) {
  Json j = Json::object();
  j["node_id"] = v.NodeID;
  j["lane_id"] = v.LaneID;
  j["gateway_id"] = v.GatewayID;
  j["status"] = egress::GatewayStatusToJson(v.Status);
  return j;
}

Result<void> ProtocolFromJson(const Json& j, LaneDescriptor& out) {
  return readRecord(j, "LaneDescriptor", [&](const FieldReader& f) -> Result<void> {
    CALVANE_TRY(f.String("id", out.ID));
    CALVANE_TRY(f.Bool("direct", out.Direct));
    return Ok();
  });
}

Result<void> ProtocolFromJson(const Json& j, JoinRequest& out) {
  return readRecord(j, "JoinRequest", [&](const FieldReader& f) -> Result<void> {
    CALVANE_TRY(f.Integer("version", out.Version));
    CALVANE_TRY(f.String("node_id", out.NodeID));
    CALVANE_TRY(f.List("lanes", out.Lanes, laneDescriptorFrom));
    return Ok();
  });
}

Result<void> ProtocolFromJson(const Json& j, JoinResponse& out) {
  return readRecord(j, "JoinResponse", [&](const FieldReader& f) -> Result<void> {
    CALVANE_TRY(f.Integer("version", out.Version));
    CALVANE_TRY(f.String("image", out.Image));
    CALVANE_TRY(f.String("platform", out.Platform));
    CALVANE_TRY(f.String("etag", out.ETag));
    CALVANE_TRY(f.Integer("total", out.Total));
    CALVANE_TRY(f.Integer("chunk_size", out.ChunkSize));
    CALVANE_TRY(f.List("upstreams", out.Upstreams, UpstreamDescriptorFromJson));
    return Ok();
  });
}

Result<void> ProtocolFromJson(const Json& j, LeaseRequestBody& out) {
  return readRecord(j, "LeaseRequestBody", [&](const FieldReader& f) -> Result<void> {
    CALVANE_TRY(f.String("node_id", out.NodeID));
    CALVANE_TRY(f.String("lane_id", out.LaneID));
    CALVANE_TRY(f.StringList("ready_gateways", out.ReadyGateways));
    CALVANE_TRY(f.SpeedMap("gateway_speeds", out.GatewaySpeeds));
    return Ok();
  });
}

Result<void> ProtocolFromJson(const Json& j, LaneStatusRequest& out) {
  return readRecord(j, "LaneStatusRequest", [&](const FieldReader& f) -> Result<void> {
    CALVANE_TRY(f.String("node_id", out.NodeID));
    CALVANE_TRY(f.String("lane_id", out.LaneID));
    CALVANE_TRY(f.String("gateway_id", out.GatewayID));
    CALVANE_TRY(f.Record("status", out.Status, egress::GatewayStatusFromJson));
    return Ok();
  });
}

Result<void> ProtocolFromJson(const Json& j, Task& out) {
  if (j.is_null()) return Ok();
  auto t = TaskFromJson(j);
  if (!t) return Fail(t.error());
  out = std::move(*t);
  return Ok();
}

#undef CALVANE_TRY

Result<Json> ReadProtocolJSONValue(Reader& body) {
  LimitReader limited(body, kProtocolJSONLimitBytes);
  auto text = ReadAll(limited);
  if (!text) return Fail(text.error());
  if (TrimSpace(*text).empty()) return Fail(ErrEOF);
  // nlohmann's stream form parses one value and leaves what follows, as a
  // streaming decoder does; its other entry points insist on the end.
  std::istringstream in(*text);
  Json v;
  try {
    in >> v;
  } catch (const Json::parse_error& e) {
    if (e.byte > text->size()) return Fail(ErrUnexpectedEOF);
    return Fail(e.what());
  } catch (const Json::exception& e) {
    return Fail(e.what());
  }
  return v;
}

void WriteProtocolJSON(http::ServerResponse& resp, int status, const Json& value) {
  resp.status = status;
  resp.headers.Set("Content-Type", kProtocolJSONContentType);
  resp.body = GoJSONMarshal(value) + "\n";
  resp.stream = nullptr;
  resp.stream_length = -1;
}

Error ProtocolHTTPError(http::Response& resp) {
  std::string text;
  if (resp.body) {
    LimitReader limited(*resp.body, kProtocolErrorBodyLimitBytes);
    StringWriter sink;
    // A body that breaks off still quotes what arrived.
    (void)Copy(sink, limited, static_cast<size_t>(kProtocolErrorBodyLimitBytes));
    text = std::move(sink.str());
  }
  std::string status = TrimSpaceCopy(fmt::format("{} {}", resp.status, http::StatusText(resp.status)));
  return Error::New(fmt::format("target HTTP {}: {}", status, EscapeControl(TrimSpace(text))));
}

}  // namespace calvane::multipull
