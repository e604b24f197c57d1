// The gateway upstream: a server outside this program that pulls an image on
// our behalf and serves the finished archive as one ranged HTTP resource.
// Four requests make up the protocol: open a session (form POST, Basic Auth),
// fetch its plan (Bearer download token), read ranges of the archive (Bearer,
// Range, If-Range) and complete the session (Basic Auth).
//
// Secrets (the gateway password, registry credentials sent in the session
// form, the download token) never appear in error texts.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "http/client.h"
#include "upstream/upstream.h"

namespace calvane::multipull {

// Session creation and complete requests are bounded by this.
inline constexpr Duration kGatewaySessionTimeout = 30s;
// The plan request is bounded by this (the gateway may resolve the image first).
inline constexpr Duration kGatewayPlanTimeout = 120s;
// ReadShortBody reads at most this much of an error answer.
inline constexpr int64_t kGatewayShortBodyBytes = 4096;
// JSON answers of the control requests are capped at this size.
inline constexpr int64_t kGatewayJSONBodyBytes = 1 << 20;

// One configured gateway.
struct GatewayConfig {
  std::string id;        // host without port ("gw" when empty), "-2", "-3" ... for repeats
  std::string name;      // host with the port when one is written
  std::string base_url;  // scheme://host[:port][path without trailing "/"][?query]
  std::string user;
  std::string password;

  bool operator==(const GatewayConfig&) const = default;
};

// Splits at every "," and every run of white space; keeps non-empty words.
std::vector<std::string> SplitURLTokens(std::string_view text);

// Parses the gateway list. No tokens: an empty list. The first error stops
// parsing. Every gateway needs a user and a password, from its URL's user
// information or from the defaults.
Result<std::vector<GatewayConfig>> ParseGatewayConfigs(std::string_view text, std::string_view default_user,
                                                       std::string_view default_password);

// Standard reference resolution of ref against the base URL (absolute URLs
// stay as they are, absolute paths replace the base path).
Result<std::string> ResolveGatewayURL(std::string_view base, std::string_view ref);

// True when err is, or wraps, a RangeError whose status is 400..499 and none
// of 407, 408, 429: the gateway refused the request outright.
bool IsFatalGatewayError(const Error& err);

// At most 4096 bytes of the body, trimmed; the status line ("401
// Unauthorized") when nothing is left. The body is not closed.
std::string ReadShortBody(http::Response& resp);

// The status code and its reason phrase: "401 Unauthorized".
std::string StatusLine(int status);

// GET bytes offset..offset+length-1 of the descriptor's DownloadURL with the
// download token, checking status 206, Content-Range (against total when it
// is above 0) and Content-Length. The body comes under the stall watchdog.
Result<ReadCloserPtr> FetchClosedRange(const Ctx& ctx, const http::ClientPtr& client, const std::string& etag,
                                       int64_t total, int64_t offset, int64_t length, Duration stall_timeout,
                                       const UpstreamDescriptor& descriptor);

// The upstream built on one gateway session. Holds no mutable state after
// construction besides a lazily made default client.
class GatewayUpstream : public Upstream {
 public:
  // descriptor: Type "gateway", Priority, ID, Name, DownloadURL, DownloadToken.
  // config and session_id are empty on an assist node (it never completes).
  GatewayUpstream(UpstreamDescriptor descriptor, GatewayConfig config, std::string session_id, std::string etag,
                  int64_t total);

  // Upstream
  void Complete(const Ctx& ctx, const std::vector<http::ClientPtr>& clients) override;
  std::string ID() const override { return descriptor_.id; }
  std::string Name() const override { return descriptor_.name; }
  Result<ReadCloserPtr> OpenRange(const Ctx& ctx, const http::ClientPtr& client, int64_t offset, int64_t length,
                                  Duration stall_timeout) override;
  int Priority() const override { return descriptor_.priority; }
  Result<void> Probe(const Ctx& ctx, const http::ClientPtr& client, int64_t probe_size,
                     Duration stall_timeout) override;

  // The descriptor handed to assist nodes.
  UpstreamKind Kind() const override { return UpstreamKind::kGateway; }
  bool Shareable() const override { return true; }
  UpstreamDescriptor Descriptor() const override { return descriptor_; }
  const GatewayConfig& config() const { return config_; }
  const std::string& SessionId() const { return session_id_; }
  const std::string& etag() const { return etag_; }
  int64_t total() const { return total_; }

 private:
  http::ClientPtr ClientOr(const http::ClientPtr& client);

  const UpstreamDescriptor descriptor_;
  const GatewayConfig config_;
  const std::string session_id_;
  const std::string etag_;
  const int64_t total_;

  std::mutex mu_;  // guards defaultClient_
  http::ClientPtr default_client_;
};

struct GatewayInit {
  ArchiveSummary plan;
  std::shared_ptr<GatewayUpstream> upstream;
};

// Opens a session on one gateway over the clients in order (the remaining
// time shared out between them) and fetches its plan. A fatal gateway error
// or an incomplete plan ends the attempt at once; other errors move on to
// the next client, and the last one is returned. pinned_digest may be empty.
Result<GatewayInit> InitSingleGateway(const Ctx& ctx, const std::vector<http::ClientPtr>& clients,
                                      std::string_view image, std::string_view platform,
                                      const GatewayConfig& config, std::string_view registry_user,
                                      std::string_view registry_password, std::string_view pinned_digest);

// The session form: keys sorted, keys and values form-encoded, joined by "&".
std::string GatewaySessionForm(std::string_view image, std::string_view platform, std::string_view registry_user,
                               std::string_view registry_password, std::string_view pinned_digest);

}  // namespace calvane::multipull
