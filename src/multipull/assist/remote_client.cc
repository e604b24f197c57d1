/*
 * Speaks a node's side of an assist session over HTTP: it joins the target, leases tasks, uploads
 * their bytes, and reports failures and lane status. Calls with a JSON body or none go through
 * Post, while Upload builds its own request because it streams. Join has to succeed first, since
 * Lease and ReportLaneStatus send the node ID it stores under mu_. A 410 to Join or Lease sets
 * finished_, and upstreams named in a lease answer's headers are recorded as failures in health_.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "egress/transport.h"
#include "http/url.h"
#include "multipull/assist/node.h"
#include "multipull/engine/receiver.h"

namespace calvane::multipull {

namespace {

// The task's bytes and not one more: a stream that ends early fails the read,
// which aborts the request instead of letting the target wait for the rest.
class ExactLengthReader : public Reader {
 public:
  // Keeps a reference to src, which must outlive this reader.
  ExactLengthReader(Reader& src, int64_t length) : src_(src), left_(length) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (left_ <= 0) return calvane::Fail(kErrEOF);
    if (buf.empty()) return size_t{0};
    // With 10 bytes left and a 32-byte buffer only 10 are asked for, so surplus bytes stay unread
    // in the source.
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    auto n = src_.Read(buf.first(want));
    if (!n) {
      // The source ended while bytes were still owed, say after 60 of 100. A plain kErrEOF here
      // would look like the normal end reported above once left_ reaches 0.
      if (n.error().Is(kErrEOF)) return calvane::Fail(kErrUnexpectedEOF);
      return calvane::Fail(n.error());
    }
    left_ -= static_cast<int64_t>(*n);
    return *n;
  }

 private:
  Reader& src_;
  int64_t left_;
};

// The rest of an answer's body is read so the connection can be reused.
void Drain(http::Response& resp) {
  if (!resp.body) return;
  DiscardWriter sink;
  // The limit bounds the work: a longer body is left partly unread.
  LimitReader limited(*resp.body, kProtocolJSONLimitBytes);
  (void)Copy(sink, limited, 32 * 1024);
}

// Escaping keeps an ID that holds a slash in one path segment. The server refuses to route a PUT
// whose ID part has a slash, and unescapes the ID only after routing.
std::string TaskPath(const Task& task) { return "/tasks/" + http::PathEscape(task.id); }

}  // namespace

// A request body must outlive the answer's body, so both travel together.
struct RemoteClient::Exchange {
  // Held by pointer so its address survives moves of the Exchange, and declared before resp so it
  // is destroyed after it.
  std::unique_ptr<StringReader> sent;
  http::Response resp;
};

http::TransportOptions RemoteTransportOptions() {
  http::TransportOptions o;
  o.proxy_mode = http::ProxyMode::kNone;
  o.insecure_skip_verify = false;
  o.ca_file = egress::EnvironmentTrustFile();
  o.connect_timeout = egress::kLaneConnectTimeout;
  o.tcp_keepalive = egress::kLaneTCPKeepAlive;
  o.http2 = true;
  o.max_idle_conns = egress::kLaneMaxIdleConns;
  o.max_idle_conns_per_host = egress::kLaneMaxIdleConnsPerHost;
  o.idle_conn_timeout = egress::kLaneIdleConnTimeout;
  o.tls_handshake_timeout = egress::kLaneTLSHandshakeTimeout;
  o.response_header_timeout = egress::kLaneResponseHeaderTimeout;
  o.expect_continue_timeout = egress::kLaneExpectContinueTimeout;
  return o;
}

Result<RemoteClientPtr> NewRemoteClient(std::string_view share_url) {
  auto invalid = [&] { return calvane::Fail(fmt::format("invalid assist session URL {}", Quote(share_url))); };
  // Trailing slashes go because Post appends paths such as "/join": a base ending in "/" would
  // give "//join", which the session server does not route.
  std::string text = TrimSpaceCopy(share_url);
  while (!text.empty() && text.back() == '/') text.pop_back();
  auto u = http::ParseURL(text);
  if (!u || u->scheme.empty() || u->host.empty()) return invalid();
  std::string normal = u->String();
  while (!normal.empty() && normal.back() == '/') normal.pop_back();
  std::shared_ptr<RemoteClient> c(new RemoteClient());
  c->session_url_ = std::move(normal);
  c->health_ = std::make_shared<egress::HealthTable>();
  try {
    c->http_ = std::make_shared<http::Client>(RemoteTransportOptions());
  } catch (const std::exception& e) {
    return calvane::Fail(fmt::format("assist client: {}", e.what()));
  }
  return c;
}

RemoteClient::~RemoteClient() {
  // http_ is still null when constructing the client threw in NewRemoteClient.
  if (http_) http_->CloseIdleConnections();
}

void RemoteClient::CloseIdleConnections() { http_->CloseIdleConnections(); }

std::string RemoteClient::node() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock; it is empty until a Join has succeeded.
  return node_id_;
}

// Fails only when no answer arrived. Any HTTP status counts as success here, so each caller must
// check it. A null body sends neither content nor a Content-Type.
Result<RemoteClient::Exchange> RemoteClient::Post(const Ctx& ctx, const std::string& path, const Json* body) {
  Exchange ex;
  http::Request req;
  req.method = "POST";
  req.url = session_url_ + path;
  if (body != nullptr) {
    std::string text = EncodeJSON(*body);
    // Taken before text is moved into the reader.
    req.content_length = static_cast<int64_t>(text.size());
    ex.sent = std::make_unique<StringReader>(std::move(text));
    req.body = ex.sent.get();
    req.headers.Set("Content-Type", kProtocolJSONContentType);
  }
  auto resp = http_->Do(ctx, req);
  if (!resp) return calvane::Fail(resp.error());
  ex.resp = std::move(*resp);
  return ex;
}

Result<JoinResponse> RemoteClient::Join(const Ctx& ctx, const std::string& node_id,
                                        const std::vector<egress::Lane>& lanes) {
  JoinRequest jr{kAssistProtocolVersion, node_id, {}};
  for (const auto& l : lanes) jr.lanes.push_back({l.id, l.direct});
  Json body = ProtocolToJson(jr);
  auto ex = Post(ctx, "/join", &body);
  if (!ex) return calvane::Fail(ex.error());
  http::Response& resp = ex->resp;
  if (resp.status == 410) {
    Drain(resp);
    finished_.store(true);
    return calvane::Fail("target download already finished");
  }
  if (resp.status != 200) return calvane::Fail(ProtocolHTTPError(resp));
  JoinResponse out;
  if (auto r = DecodeProtocolJSON(*resp.body, out); !r) return calvane::Fail(r.error());
  // Checked before node_id_ is stored, so a join refused for any reason leaves the previous ID in
  // place.
  if (out.version != kAssistProtocolVersion) {
    return calvane::Fail(fmt::format("target protocol version {}, want {}", out.version, kAssistProtocolVersion));
  }
  {
    std::lock_guard lock(mu_);
    node_id_ = node_id;
  }
  return out;
}

Result<Task> RemoteClient::Lease(const Ctx& ctx, const egress::Lane& lane, const std::vector<std::string>& ready,
                                 const std::map<std::string, double>& speeds) {
  LeaseRequestBody lr{node(), lane.id, ready, speeds};
  Json body = ProtocolToJson(lr);
  auto ex = Post(ctx, "/lease", &body);
  if (!ex) return calvane::Fail(ex.error());
  http::Response& resp = ex->resp;
  // Before the status: a 204 or an error answer disables just the same.
  for (const auto& id : resp.headers.Values(kDisabledHeader)) {
    // The server adds one header value per offered upstream it holds disabled, so a single answer
    // can record several failures, all under this lane's key.
    health_->Failure(lane.Key(), id, egress::kFailureUpstreamFatal, kDisabledByTargetMessage, clock->Now());
  }
  switch (resp.status) {
    case 200: {
      Task t;
      if (auto r = DecodeProtocolJSON(*resp.body, t); !r) return calvane::Fail(r.error());
      return t;
    }
    case 204:
      Drain(resp);
      return calvane::Fail(kErrNoTaskAvailable);
    // The caller gets the same error as for 204, "nothing now"; only finished_ tells that no more
    // tasks will come.
    case 410:
      Drain(resp);
      finished_.store(true);
      return calvane::Fail(kErrNoTaskAvailable);
    default:
      return calvane::Fail(ProtocolHTTPError(resp));
  }
}

Result<void> RemoteClient::Upload(const Ctx& ctx, const egress::Lane&, const Task& task, ReadCloser& stream) {
  // Declared before resp so that it outlives the answer, as Exchange ensures for Post.
  ExactLengthReader body(stream, task.length);
  http::Request req;
  req.method = "PUT";
  req.url = session_url_ + TaskPath(task);
  req.headers.Set("Content-Type", "application/octet-stream");
  req.body = &body;
  // The server answers 400 when this differs from the leased task's length.
  req.content_length = task.length;
  auto resp = http_->Do(ctx, req);
  if (!resp) return calvane::Fail(resp.error());
  switch (resp->status) {
    case 204:
      Drain(*resp);
      return Ok();
    // The lease no longer holds. The target's text is size-limited, trimmed and escaped before it
    // joins the message, and stays empty if it cannot be read. Wrapping kErrStaleTaskLease lets
    // callers recognise the case.
    case 409: {
      std::string said;
      if (resp->body) {
        LimitReader limited(*resp->body, kProtocolErrorBodyLimitBytes);
        auto text = ReadAll(limited);
        if (text) said = EscapeControl(TrimSpace(*text));
      }
      return calvane::Fail(Error::WrapMessage(fmt::format("{}: {}", kErrStaleTaskLease.message(), said), kErrStaleTaskLease));
    }
    // The session server sends 500 for an upload when the fault is on the target's own side, and
    // 400 for a broken or mismatched body, so the two must stay distinguishable.
    case 500:
      return calvane::Fail(NewTargetError(ProtocolHTTPError(*resp)));
    default:
      return calvane::Fail(ProtocolHTTPError(*resp));
  }
}

// Gives the task back to the target. The error itself is not sent, and 410 counts as success like
// 204.
Result<void> RemoteClient::Fail(const Ctx& ctx, const egress::Lane&, const Task& task, const Error&) {
  auto ex = Post(ctx, TaskPath(task) + "/fail", nullptr);
  if (!ex) return calvane::Fail(ex.error());
  if (ex->resp.status == 204 || ex->resp.status == 410) {
    Drain(ex->resp);
    return Ok();
  }
  return calvane::Fail(ProtocolHTTPError(ex->resp));
}

void RemoteClient::ReportLaneStatus(const Ctx& ctx, const egress::Lane& lane, const std::string& upstream_id,
                                    const egress::GatewayStatus& status) {
  // Best effort under its own deadline: a failed report is dropped, and the status of an answer is
  // not looked at.
  auto [rctx, cancel] = WithTimeout(ctx, kLaneStatusReportTimeout);
  CancelGuard guard(cancel);
  LaneStatusRequest lr{node(), lane.id, upstream_id, status};
  Json body = ProtocolToJson(lr);
  auto ex = Post(rctx, "/lane-status", &body);
  if (ex) Drain(ex->resp);
}

}  // namespace calvane::multipull
