// A gateway server for tests, on a free port of 127.0.0.1. It answers the
// four gateway requests (open session, plan, ranged download, complete) by
// resolving the image from a registry with our own direct upstream and
// serving ranges of the same archive layout from it, so its plan is
// byte-identical to the registry's.
//
//   RegistryFixture reg;  ... push "owner/app:v1" ...
//   GatewayFixture gw;
//   ASSERT_TRUE(gw.Start({.registry_insecure = true}));
//   // gw.url() is "http://127.0.0.1:PORT"; Basic Auth gw.user() / gw.password()
//   GatewayBehavior b;
//   b.session_status = 429;              // refuse session creation
//   gw.SetBehavior(b);
//   ... gw.Counts().sessions, gw.Counts().completes ...
//
// Control requests (sessions, complete) need Basic Auth with the fixture's
// user and password; plan and ranges need the session's bearer token. A
// wrong credential is answered 401 (403 for another session's token)
// whatever the behaviour says. The image
// is resolved from the reference's own registry, or from registry_host when
// set (so a Docker Hub reference can be served from a loopback registry
// without any traffic leaving the machine).
//
// Link calvane_upstream and calvane_http from the test target that uses
// this (the support library itself links only calvane_base).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "upstream/upstream.h"
#include "support/fake_upstream.h"

namespace calvane::http {
class Server;
class Client;
}  // namespace calvane::http

namespace calvane::testing {

struct GatewayFixtureOptions {
  std::string user = "gateway-user";
  std::string password = "gateway-secret";
  // Registry to pull from instead of the reference's own ("127.0.0.1:PORT").
  std::string registry_host;
  // The registry speaks plain HTTP (or its TLS is not checked).
  bool registry_insecure = false;
  // Trust for a TLS registry (RegistryFixture::ca_file()).
  std::string registry_ca_file;
};

// How the fixture misbehaves; the default is a correct gateway. Changed at
// any time with SetBehavior; each request reads the behaviour once.
struct GatewayBehavior {
  int session_status = 0;   // non-zero: session creation answers this status
  bool legacy_session = false;  // session answer without plan_url and download_token
  int plan_status = 0;      // non-zero: the plan request answers this status
  int range_status = 0;     // non-zero: range requests answer this status
  // Non-empty: sessions serve this image reference, whatever was asked (a
  // gateway that answers with another image's plan and bytes).
  std::string serve_reference;
  // Changes the plan of sessions opened from now on (the ETag served and
  // compared with If-Range included), e.g. another ETag or platform.
  std::function<void(multipull::ArchiveSummary&)> edit_plan;
  bool ignore_if_range = false;    // ranges answered 200 with the whole archive
  int64_t stall_after_bytes = -1;  // >= 0: a range body stops after this many bytes and stays silent
  int64_t content_range_shift = 0;      // added to first and last byte in Content-Range
  int64_t content_range_last_shift = 0;  // added to the last byte only
  int64_t content_range_complete = -1;  // >= 0: complete length written in Content-Range
  int64_t content_length_extra = 0;     // declared Content-Length is the range length plus this
  // Runs before a complete request is answered (it may block, holding the
  // caller in its completion step).
  std::function<void()> on_complete;
  // Archive offsets whose byte is flipped in the range bodies that cover
  // them: wrong tar headers, config or manifest.json bytes from a lying
  // gateway. Only the first flip_bodies such bodies when that is >= 0.
  std::vector<int64_t> flip_bytes;
  int flip_bodies = -1;
};

// Requests per route, refused ones included.
struct GatewayCounts {
  int sessions = 0;
  int plans = 0;
  int ranges = 0;
  int completes = 0;
  int64_t bytes_served = 0;  // range body bytes written
  int flipped_bodies = 0;    // range bodies with a byte of flip_bytes flipped
};

// One opened session as the fixture saw it.
struct GatewaySessionRecord {
  std::string id;
  std::string token;
  std::string form;                           // the request body as sent
  std::map<std::string, std::string> fields;  // decoded form
  std::string etag;                           // as served in the plan
  bool completed = false;
};

class GatewayFixture {
 public:
  GatewayFixture();
  ~GatewayFixture();
  GatewayFixture(const GatewayFixture&) = delete;
  GatewayFixture& operator=(const GatewayFixture&) = delete;

  // Listens on 127.0.0.1:0. On failure adds a gtest failure and returns false.
  bool Start(GatewayFixtureOptions opts = {});
  void Stop();

  std::string url() const;   // "http://127.0.0.1:PORT"
  std::string host() const;  // "127.0.0.1:PORT"
  const std::string& user() const { return opts_.user; }
  const std::string& password() const { return opts_.password; }

  void SetBehavior(GatewayBehavior b);
  GatewayCounts Counts() const;
  std::vector<GatewaySessionRecord> Sessions() const;

  struct State;

 private:
  GatewayFixtureOptions opts_;
  std::shared_ptr<State> state_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace calvane::testing
