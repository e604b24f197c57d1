#include "multipull/assist/protocol.h"

#include <fmt/format.h>

#include <sstream>

#include "base/json_field.h"
#include "base/text.h"

namespace calvane::multipull {

namespace {

// Reads the fields of one record by the rules in the header;
// nested records and lists wrap their errors in the record's field name.
class FieldReader : public JsonFields {
 public:
  FieldReader(const Json& j, std::string_view record) : JsonFields(j, std::string(record)), j_(j) {}

  // A JSON null in place of the whole record leaves it as it is.
  Result<bool> Begin() const {
    // False makes ReadRecord skip the fill and still succeed.
    if (j_.is_null()) return false;
    if (auto of = JsonFields::Of(j_, path()); !of) return Fail(of.error());
    return true;
  }

  // null elements are empty strings.
  Result<void> StringList(const char* key, std::vector<std::string>& out) const {
    auto v = Array(key);
    if (!v) return Fail(v.error());
    if (!*v) return Ok();
    // Collected aside and moved in at the end, so an element that fails leaves out as it was.
    std::vector<std::string> list;
    for (const auto& e : **v) {
      if (e.is_null()) {
        list.emplace_back();
        continue;
      }
      auto s = JsonStringAt(e, PathOf(key));
      if (!s) return Fail(s.error());
      list.push_back(std::move(*s));
    }
    out = std::move(list);
    return Ok();
  }

  // null entries are 0.
  Result<void> SpeedMap(const char* key, std::map<std::string, double>& out) const {
    auto v = Object(key);
    if (!v) return Fail(v.error());
    if (!*v) return Ok();
    // Unlike the lists, entries go straight into out: keys already there stay unless the JSON
    // names them too, and a failing entry leaves the earlier ones in place. The error carries the
    // path of the map, not the name of the entry.
    for (const auto& [k, e] : (*v)->items()) {
      if (e.is_null()) {
        out[k] = 0;
        continue;
      }
      auto n = JsonNumberAt(e, PathOf(key));
      if (!n) return Fail(n.error());
      out[k] = *n;
    }
    return Ok();
  }

  // A nested record or list element parsed by fn(json) -> Result<T>.
  template <typename T, typename Fn>
  Result<void> List(const char* key, std::vector<T>& out, Fn fn) const {
    auto v = Array(key);
    if (!v) return Fail(v.error());
    if (!*v) return Ok();
    std::vector<T> list;
    for (const auto& e : **v) {
      // A null element still takes its place as a default T, without a call of fn, so length and
      // order match the JSON.
      if (e.is_null()) {
        list.emplace_back();
        continue;
      }
      auto item = fn(e);
      if (!item) return Fail(Error::Wrap(PathOf(key), item.error()));
      list.push_back(std::move(*item));
    }
    out = std::move(list);
    return Ok();
  }

  // A missing or null key leaves out alone. Otherwise fn builds a whole new T that replaces it,
  // and a failure inside is reported under this key.
  template <typename T, typename Fn>
  Result<void> Record(const char* key, T& out, Fn fn) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return Ok();
    auto rec = fn(*it);
    if (!rec) return Fail(Error::Wrap(PathOf(key), rec.error()));
    out = std::move(*rec);
    return Ok();
  }

 private:
  // Borrowed, not copied: the reader must not outlive the JSON value it was made from.
  const Json& j_;
};

// Returns from the enclosing function on the first error. Within a fill lambda that leaves only
// the lambda, and ReadRecord passes the result on.
#define CALVANE_TRY(expr)                          \
  do {                                             \
    if (auto r_ = (expr); !r_) return Fail(r_.error()); \
  } while (0)

// Runs fill over the fields of a record that is present (not JSON null).
template <typename Fill>
Result<void> ReadRecord(const Json& j, std::string_view record, Fill fill) {
  FieldReader f(j, record);
  auto present = f.Begin();
  if (!present) return Fail(present.error());
  if (!*present) return Ok();
  return fill(f);
}

// Adapts the overload with an out parameter to the form FieldReader::List calls for each element.
Result<LaneDescriptor> LaneDescriptorFrom(const Json& j) {
  LaneDescriptor d;
  CALVANE_TRY(ProtocolFromJson(j, d));
  return d;
}

}  // namespace

Json ProtocolToJson(const LaneDescriptor& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["direct"] = v.direct;
  return j;
}

Json ProtocolToJson(const JoinRequest& v) {
  // Starting from an array makes an empty list come out as [] and not as null.
  Json lanes = Json::array();
  for (const auto& l : v.lanes) lanes.push_back(ProtocolToJson(l));
  Json j = Json::object();
  j["version"] = v.version;
  j["node_id"] = v.node_id;
  j["lanes"] = std::move(lanes);
  return j;
}

Json ProtocolToJson(const JoinResponse& v) {
  Json ups = Json::array();
  for (const auto& d : v.upstreams) ups.push_back(UpstreamDescriptorToJson(d));
  Json j = Json::object();
  j["version"] = v.version;
  j["image"] = v.image;
  j["platform"] = v.platform;
  j["etag"] = v.etag;
  j["total"] = v.total;
  j["chunk_size"] = v.chunk_size;
  j["upstreams"] = std::move(ups);
  return j;
}

Json ProtocolToJson(const LeaseRequestBody& v) {
  Json j = Json::object();
  j["node_id"] = v.node_id;
  j["lane_id"] = v.lane_id;
  // An empty vector would by itself be written as []. The reading side treats null like a missing
  // key, so the list still comes back empty.
  j["ready_gateways"] = v.ready_gateways.empty() ? Json(nullptr) : Json(v.ready_gateways);
  if (!v.gateway_speeds.empty()) {
    Json speeds = Json::object();
    for (const auto& [id, s] : v.gateway_speeds) speeds[id] = s;
    j["gateway_speeds"] = std::move(speeds);
  }
  return j;
}

Json ProtocolToJson(const LaneStatusRequest& v) {
  Json j = Json::object();
  j["node_id"] = v.node_id;
  j["lane_id"] = v.lane_id;
  j["gateway_id"] = v.gateway_id;
  j["status"] = egress::GatewayStatusToJson(v.status);
  return j;
}

Result<void> ProtocolFromJson(const Json& j, LaneDescriptor& out) {
  return ReadRecord(j, "LaneDescriptor", [&](const FieldReader& f) -> Result<void> {
    CALVANE_TRY(f.Optional("id", out.id));
    CALVANE_TRY(f.Optional("direct", out.direct));
    return Ok();
  });
}

Result<void> ProtocolFromJson(const Json& j, JoinRequest& out) {
  return ReadRecord(j, "JoinRequest", [&](const FieldReader& f) -> Result<void> {
    CALVANE_TRY(f.Optional("version", out.version));
    CALVANE_TRY(f.Optional("node_id", out.node_id));
    CALVANE_TRY(f.List("lanes", out.lanes, LaneDescriptorFrom));
    return Ok();
  });
}

// Only types are checked here, not values: an answer of {} decodes with version 0, which
// RemoteClient::Join then turns down because it wants 1.
Result<void> ProtocolFromJson(const Json& j, JoinResponse& out) {
  return ReadRecord(j, "JoinResponse", [&](const FieldReader& f) -> Result<void> {
    CALVANE_TRY(f.Optional("version", out.version));
    CALVANE_TRY(f.Optional("image", out.image));
    CALVANE_TRY(f.Optional("platform", out.platform));
    CALVANE_TRY(f.Optional("etag", out.etag));
    CALVANE_TRY(f.Optional("total", out.total));
    CALVANE_TRY(f.Optional("chunk_size", out.chunk_size));
    CALVANE_TRY(f.List("upstreams", out.upstreams, UpstreamDescriptorFromJson));
    return Ok();
  });
}

Result<void> ProtocolFromJson(const Json& j, LeaseRequestBody& out) {
  return ReadRecord(j, "LeaseRequestBody", [&](const FieldReader& f) -> Result<void> {
    CALVANE_TRY(f.Optional("node_id", out.node_id));
    CALVANE_TRY(f.Optional("lane_id", out.lane_id));
    CALVANE_TRY(f.StringList("ready_gateways", out.ready_gateways));
    CALVANE_TRY(f.SpeedMap("gateway_speeds", out.gateway_speeds));
    return Ok();
  });
}

Result<void> ProtocolFromJson(const Json& j, LaneStatusRequest& out) {
  return ReadRecord(j, "LaneStatusRequest", [&](const FieldReader& f) -> Result<void> {
    CALVANE_TRY(f.Optional("node_id", out.node_id));
    CALVANE_TRY(f.Optional("lane_id", out.lane_id));
    CALVANE_TRY(f.Optional("gateway_id", out.gateway_id));
    CALVANE_TRY(f.Record("status", out.status, [](const Json& s) { return egress::GatewayStatusFromJson(s); }));
    return Ok();
  });
}

Result<void> ProtocolFromJson(const Json& j, Task& out) {
  // Tasks are converted by TaskFromJson and not through ReadRecord, so the rule that null changes
  // nothing is repeated here.
  if (j.is_null()) return Ok();
  auto t = TaskFromJson(j);
  if (!t) return Fail(t.error());
  out = std::move(*t);
  return Ok();
}

#undef CALVANE_TRY

Result<Json> ReadProtocolJSONValue(Reader& body) {
  // The cap cuts the text at 1048576 bytes, so an object still open there counts as cut off.
  LimitReader limited(body, kProtocolJSONLimitBytes);
  auto text = ReadAll(limited);
  if (!text) return Fail(text.error());
  // Checked before parsing so that an empty body, or one of white space only, stays distinct from
  // broken JSON.
  if (TrimSpace(*text).empty()) return Fail(kErrEOF);
  // nlohmann's stream form parses one value and leaves what follows, as a
  // streaming decoder does; its other entry points insist on the end.
  std::istringstream in(*text);
  Json v;
  try {
    in >> v;
  } catch (const Json::parse_error& e) {
    // The parser counts bytes from 1, so a position past the end means that the input ran out. The
    // five characters {"a": fail at byte 6 and give ErrUnexpectedEOF, while {x} fails at byte 2 of
    // 3 and keeps the parser's own message.
    if (e.byte > text->size()) return Fail(kErrUnexpectedEOF);
    return Fail(e.what());
  } catch (const Json::exception& e) {
    return Fail(e.what());
  }
  return v;
}

void WriteProtocolJSON(http::ServerResponse& resp, int status, const Json& value) {
  resp.status = status;
  resp.headers.Set("Content-Type", kProtocolJSONContentType);
  resp.body = EncodeJSON(value) + "\n";
  resp.stream = nullptr;
  resp.stream_length = -1;
}

Error ProtocolHTTPError(http::Response& resp) {
  std::string text;
  // Without a body the text stays empty and the message ends after the colon.
  if (resp.body) {
    LimitReader limited(*resp.body, kProtocolErrorBodyLimitBytes);
    StringWriter sink;
    // A body that breaks off still quotes what arrived.
    (void)Copy(sink, limited, static_cast<size_t>(kProtocolErrorBodyLimitBytes));
    text = std::move(sink.str());
  }
  // The trim removes the blank that is left over when StatusText has no name for the code.
  std::string status = TrimSpaceCopy(fmt::format("{} {}", resp.status, http::StatusText(resp.status)));
  return Error::New(fmt::format("target HTTP {}: {}", status, EscapeControl(TrimSpace(text))));
}

}  // namespace calvane::multipull
