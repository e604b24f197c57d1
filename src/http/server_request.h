// The request adapter of the HTTP server: httplib parses each request and
// writes each answer over a connection's stream; this side reads request
// heads before httplib sees them, offers the body (Content-Length or chunked)
// as a pull Reader and turns the handler's answer into httplib's.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "http/request_head.h"
#include "http/server.h"
#include "http/server_conn.h"

namespace calvane::http::detail {

// Request headers hidden from httplib so that it neither slices nor
// compresses answers on its own; handlers still see them.
inline const std::vector<std::string_view> kStashedHeaders = {"Range", "Accept-Encoding"};

// httplib's request processing is reachable only from a subclass.
class Engine : public httplib::Server {
 public:
  bool Process(httplib::Stream& strm, bool close, bool& closed, const std::function<void(httplib::Request&)>& setup) {
    return process_request(strm, close, closed, setup);
  }
  // httplib stops streamed answers once its listening socket is invalid; the
  // listener is ours, so this only flags "serving" or "closing".
  void SetServing(bool on) { svr_sock_ = on ? 0 : INVALID_SOCKET; }
};

// Statuses that say the request itself could not be read as sent.
bool IsMalformedRequestStatus(int status);

// Reads one request head, through the empty line that ends it, into raw
// (empty lines before it are dropped). False when the client closed or the
// head's time ran out first; a head over the limit is cut there and handed
// on whole, for the check to refuse.
bool ReadHead(ConnStream& strm, std::string& raw);

// Answers a head the check refused, and nothing more.
void WriteRefusal(ConnStream& strm, const HeadCheck& check);

// Runs handler for the request httplib parsed on connection c, under ctx,
// and gives httplib its answer in res (a body, or a provider that streams
// it). Marks c to close when the request could not be read as sent or left
// body bytes on the wire.
void AdaptRequest(Conn& c, const Ctx& ctx, const Handler& handler, const httplib::Request& hreq,
                  httplib::Response& res);

}  // namespace calvane::http::detail
