/*
 * Serves container manifests and blobs from memory over loopback HTTP and spoils chosen ranged
 * blob requests with one configured fault. Add and AddManifest fill maps keyed by repository plus
 * tag or digest, and Serve looks requests up there. The mutex covers the maps, the fault and the
 * request logs; bodies stream from shared copies after it is released. Blob requests without a
 * Range header are served whole and never faulted. The handler points back at the object, so the
 * destructor closes the server before the members go away.
 */
#include "support/hostile_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/sha256.h"
#include "base/text.h"

namespace calvane::testing {

namespace {

// Both ends are inclusive, so the length is last - first + 1.
struct ByteRange {
  int64_t first = 0;
  int64_t last = 0;
};

// "bytes=first-last" or "bytes=first-" within a blob of size bytes.
std::optional<ByteRange> ParseRange(std::string_view header, int64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::nullopt;
  header.remove_prefix(kPrefix.size());
  auto dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = ParseInt64(header.substr(0, dash));
  auto rest = header.substr(dash + 1);
  // An open end means the last byte of the blob. For size 1000, "bytes=900-" gives 900-999.
  auto last = rest.empty() ? std::optional<int64_t>(size - 1) : ParseInt64(rest);
  // A start at or past the end is refused, which also covers an empty blob: size 0 makes the open
  // end -1, below any valid start.
  if (!first || !last || *first < 0 || *first > *last || *first >= size) return std::nullopt;
  // An end past the blob is clamped: "bytes=900-5000" of 1000 bytes becomes 900-999.
  return ByteRange{*first, std::min(*last, size - 1)};
}

void Text(http::ServerResponse& resp, int status, std::string body) {
  resp.status = status;
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.body = std::move(body);
}

}  // namespace

HostileRegistry::HostileRegistry() {
  http::ServerOptions opts;
  opts.max_connections = 0;
  auto s = http::Server::Listen(
      "127.0.0.1:0", [this](http::ServerRequest& req, http::ServerResponse& resp) { Serve(req, resp); }, opts);
  // A constructor cannot use ASSERT, so a failed listen records a test failure and leaves server_
  // null; host() then returns an empty string.
  EXPECT_TRUE(s) << s.error().message();
  if (s) server_ = std::move(*s);
}

HostileRegistry::~HostileRegistry() {
  // Set before Close so that a drip body still running sees it at its next byte and ends. Such
  // bodies share ownership of the flag, so reading it does not depend on this object.
  stopping_->store(true);
  if (server_) server_->Close();
}

std::string HostileRegistry::host() const { return server_ ? server_->Addr() : ""; }

// Stores the manifest under both its tag and its digest, so a client can fetch it either way.
// Digests are taken from the image as given and not recomputed from the bytes. Adding the same tag
// again replaces what it points to, while the older manifest stays reachable by digest.
void HostileRegistry::Add(const std::string& repo, const std::string& tag, const TestImage& image) {
  std::lock_guard lock(mu_);
  Manifest m{image.manifest, image.media_type, image.digest};
  manifests_[repo + "/" + tag] = m;
  manifests_[repo + "/" + image.digest] = m;
  blobs_[repo + "/" + image.config_digest] = std::make_shared<const std::string>(image.config);
  for (const auto& layer : image.layers) {
    blobs_[repo + "/" + layer.digest] = std::make_shared<const std::string>(layer.bytes);
  }
}

// Takes arbitrary bytes without parsing them, so a manifest may be malformed or name blobs that
// were not added. Its digest is computed from those bytes and therefore matches them.
void HostileRegistry::AddManifest(const std::string& repo, const std::string& tag, const std::string& bytes,
                                  const std::string& media_type) {
  std::lock_guard lock(mu_);
  Manifest m{bytes, media_type, Sha256Digest(bytes)};
  manifests_[repo + "/" + tag] = m;
  manifests_[repo + "/" + m.digest] = m;
}

// Changes only the Docker-Content-Digest header of manifest answers; lookup and bytes stay the
// same. An empty string brings back the stored digest.
void HostileRegistry::SetManifestDigestHeader(std::string digest) {
  std::lock_guard lock(mu_);
  digest_header_ = std::move(digest);
}

// One fault is active at a time and this replaces it. A blob request that has already taken its
// copy finishes with the earlier one.
void HostileRegistry::SetFault(FaultSpec fault) {
  std::lock_guard lock(mu_);
  fault_ = std::move(fault);
}

std::vector<std::string> HostileRegistry::Ranges() const {
  std::lock_guard lock(mu_);
  return ranges_;
}

size_t HostileRegistry::WholeRequestPeers() const {
  std::lock_guard lock(mu_);
  return whole_peers_.size();
}

void HostileRegistry::Serve(http::ServerRequest& req, http::ServerResponse& resp) {
  // Runs before the method check and routing, so manifest, "/v2/" and refused requests are
  // recorded as well as whole blobs.
  if (req.headers().Get("Range").empty()) {
    std::lock_guard lock(mu_);
    whole_peers_.insert(req.remote_addr());
  }
  const std::string& path = req.path();
  const bool head = req.method() == "HEAD";
  if (req.method() != "GET" && !head) return Text(resp, 405, "method not allowed");
  resp.headers.Set("Docker-Distribution-API-Version", "registry/2.0");
  if (path == "/v2/" || path == "/v2") {
    resp.headers.Set("Content-Type", "application/json");
    resp.body = "{}";
    return;
  }
  if (!path.starts_with("/v2/")) return Text(resp, 404, "not found");
  const std::string rest = path.substr(4);

  // Searches from the right because repository names contain slashes. "owner/app/manifests/v1" has
  // the marker at 9; skipping its 11 characters leaves "v1", and the key is "owner/app/v1".
  if (auto at = rest.rfind("/manifests/"); at != std::string::npos) {
    std::lock_guard lock(mu_);
    auto it = manifests_.find(rest.substr(0, at) + "/" + rest.substr(at + 11));
    if (it == manifests_.end()) return Text(resp, 404, R"({"errors":[{"code":"MANIFEST_UNKNOWN"}]})");
    resp.headers.Set("Content-Type", it->second.media_type);
    resp.headers.Set("Docker-Content-Digest", digest_header_.empty() ? it->second.digest : digest_header_);
    // The stream runs after the lock is released, so it gets its own copy of the bytes, which a
    // later Add cannot change.
    const auto bytes = std::make_shared<const std::string>(it->second.bytes);
    resp.stream_length = static_cast<int64_t>(bytes->size());
    resp.stream = [bytes](http::StreamWriter& w) { return w.Write(*bytes); };
    return;
  }

  auto at = rest.rfind("/blobs/");
  if (at == std::string::npos) return Text(resp, 404, "not found");
  const std::string digest = rest.substr(at + 7);
  std::shared_ptr<const std::string> blob;
  FaultSpec fault;
  {
    std::lock_guard lock(mu_);
    auto it = blobs_.find(rest.substr(0, at) + "/" + digest);
    if (it == blobs_.end()) return Text(resp, 404, R"({"errors":[{"code":"BLOB_UNKNOWN"}]})");
    blob = it->second;
    // Copied together with the blob pointer, so the whole request is judged by one fault and needs
    // no lock while it streams.
    fault = fault_;
  }
  const int64_t size = static_cast<int64_t>(blob->size());
  resp.headers.Set("Content-Type", "application/octet-stream");
  resp.headers.Set("Docker-Content-Digest", digest);
  resp.headers.Set("Accept-Ranges", "bytes");
  const std::string range_header = req.headers().Get("Range");
  if (range_header.empty()) {
    resp.stream_length = size;
    resp.stream = [blob](http::StreamWriter& w) { return w.Write(*blob); };
    return;
  }
  ++range_requests_;
  {
    std::lock_guard lock(mu_);
    // Logged before parsing, so ranges that end in 416 or in a fault appear in the list too.
    ranges_.push_back(digest + " " + range_header);
  }
  auto range = ParseRange(range_header, size);
  if (!range) {
    resp.headers.Set("Content-Range", "bytes */" + std::to_string(size));
    return Text(resp, 416, "range not satisfiable");
  }
  // An empty digest matches every blob and a negative offset every range. Otherwise the range must
  // cover the offset: 500 hits 0-999 but not 1000-1999.
  const bool hit = fault.kind != BlobFault::kNone && (fault.digest.empty() || fault.digest == digest) &&
                   (fault.offset < 0 || (fault.offset >= range->first && fault.offset <= range->last));
  if (hit) ++faulted_;
  const int64_t length = range->last - range->first + 1;
  if (hit) {
    switch (fault.kind) {
      case BlobFault::kStatus:
        return Text(resp, fault.status, "fault " + std::to_string(fault.status));
      case BlobFault::kIgnoreRange:
        // Sends the entire blob without a Content-Range header or the 206 status, as a server that
        // does not support ranges would.
        resp.stream_length = size;
        resp.stream = [blob](http::StreamWriter& w) { return w.Write(*blob); };
        return;
      case BlobFault::kRedirect:
        resp.status = 307;
        // Without a location the client is sent back to the same target, which loops for as long
        // as its requests still match the fault.
        resp.headers.Set("Location", fault.location.empty() ? req.target() : fault.location);
        return;
      // These two spoil only the body, so they leave the switch to get the normal 206 status and
      // headers, with the full length declared.
      case BlobFault::kTruncate:
      case BlobFault::kDrip:
      case BlobFault::kNone:
        break;
    }
  }
  resp.status = 206;
  resp.headers.Set("Content-Range",
                   "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" +
                       std::to_string(size));
  resp.stream_length = length;
  if (hit && fault.kind == BlobFault::kDrip) {
    // Sends one byte, then waits a second, so a 100-byte range takes well over a minute. The
    // stream ends in failure even if every byte went out.
    resp.stream = [blob, first = range->first, length, stop = stopping_](http::StreamWriter& w) -> Result<void> {
      for (int64_t i = 0; i < length && !stop->load(); ++i) {
        if (auto r = w.Write(std::string_view(*blob).substr(static_cast<size_t>(first + i), 1)); !r) return r;
        // The pace of the drip; the request's end stops it.
        if (w.ctx()->WaitFor(std::chrono::seconds(1))) break;
      }
      return Fail("drip stopped");
    };
    return;
  }
  const bool cut = hit && fault.kind == BlobFault::kTruncate;
  resp.stream = [blob, first = range->first, length, cut](http::StreamWriter& w) -> Result<void> {
    std::string_view all(*blob);
    if (!cut) return w.Write(all.substr(static_cast<size_t>(first), static_cast<size_t>(length)));
    // Sends the first half, rounded down: 500 bytes of 1000, and none of a one-byte range.
    if (auto r = w.Write(all.substr(static_cast<size_t>(first), static_cast<size_t>(length / 2))); !r) return r;
    // The declared rest never comes: the server drops the connection.
    return Fail("cut short on purpose");
  };
}

}  // namespace calvane::testing
