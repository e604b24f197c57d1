/*
 * Builds transports from plain functions: each factory wraps a callable that owns its client or
 * inner transport, so they can be stacked.
 */
#include "oci/transport.h"

#include "base/text.h"
#include "http/url.h"

namespace calvane::oci {
namespace {

class FuncTransport : public Transport {
 public:
  explicit FuncTransport(RoundTripFunc fn) : fn_(std::move(fn)) {}
  Result<http::Response> RoundTrip(const Ctx& ctx, const http::Request& req) override { return fn_(ctx, req); }

 private:
  RoundTripFunc fn_;
};

}  // namespace

TransportPtr TransportFunc(RoundTripFunc fn) { return std::make_shared<FuncTransport>(std::move(fn)); }

TransportPtr ClientTransport(http::ClientPtr client) {
  return TransportFunc([client = std::move(client)](const Ctx& ctx, const http::Request& req) {
    return client->Do(ctx, req);
  });
}

TransportPtr HttpsOnly(TransportPtr inner) {
  return TransportFunc([inner = std::move(inner)](const Ctx& ctx, const http::Request& req) -> Result<http::Response> {
    auto u = http::ParseURL(req.url);
    // Runs for each request, and GetFollowing() sends redirect hops through the transport too, so
    // a redirect to http fails here. A URL that does not parse gets the same error.
    if (!u || u->scheme != "https") return Fail("authenticated registry requests require HTTPS");
    return inner->RoundTrip(ctx, req);
  });
}

}  // namespace calvane::oci
