// The registry client's view of HTTP: one exchange at a time through a
// Transport, so callers can wrap it (authentication, https-only, fakes).
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace calvane::oci {

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request; redirects are not followed.
  virtual Result<http::Response> RoundTrip(const Ctx& ctx, const http::Request& req) = 0;
};

using TransportPtr = std::shared_ptr<Transport>;
using RoundTripFunc = std::function<Result<http::Response>(const Ctx&, const http::Request&)>;

// A transport made of a function.
TransportPtr TransportFunc(RoundTripFunc fn);
// Requests through a lane's HTTP client.
TransportPtr ClientTransport(http::ClientPtr client);
// Lets only "https" requests through; others fail with
// "authenticated registry requests require HTTPS".
TransportPtr HttpsOnly(TransportPtr inner);

}  // namespace calvane::oci
