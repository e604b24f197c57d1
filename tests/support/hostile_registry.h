// A registry stand-in on a free loopback port that serves real images from
// memory (ping, manifests by tag or digest, blobs with byte ranges) and, at
// the flip of a switch, misbehaves on blob range requests as a broken or
// hostile registry does: cut bodies, error statuses, ignored ranges, bad
// redirects.
//
//   HostileRegistry reg;
//   reg.Add("demo/app", "v1", SampleImage("amd64", {3 << 20}));
//   reg.SetFault({.kind = BlobFault::kStatus, .status = 503});
//   ... pull reg.host() + "/demo/app:v1" ...
//   reg.SetFault({});  // healthy again
//
// Manifests, configs and requests without a Range header are always served
// faithfully, so an image resolves; only the byte-range reads of the pull
// meet the fault.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "http/server.h"
#include "support/registry_fixture.h"

namespace calvane::testing {

enum class BlobFault {
  kNone,
  // Declares the range's full length, sends part of it, then drops the
  // connection (a transfer that breaks off, as a flaky front does).
  kTruncate,
  // Answers `status` with a short text body (503, 401, 403, ...).
  kStatus,
  // Answers 200 with the whole blob, as a server that ignores Range does.
  kIgnoreRange,
  // Answers 307 to `location`; an empty location names the request itself,
  // so a client that follows it goes round in circles.
  kRedirect,
  // Declares the range and sends it one byte a second: never silent long
  // enough to stall, never done.
  kDrip,
};

struct FaultSpec {
  BlobFault kind = BlobFault::kNone;
  int status = 503;
  std::string location;
  // Only ranges of this blob ("" for every blob) that contain this blob
  // offset (-1 for every range) meet the fault.
  std::string digest;
  int64_t offset = -1;
};

class HostileRegistry {
 public:
  HostileRegistry();
  ~HostileRegistry();
  HostileRegistry(const HostileRegistry&) = delete;
  HostileRegistry& operator=(const HostileRegistry&) = delete;

  bool ok() const { return server_ != nullptr; }
  // "127.0.0.1:PORT".
  std::string host() const;

  // Serves the image's manifest under tag and under its digest, and its
  // config and layers as blobs of repo.
  void Add(const std::string& repo, const std::string& tag, const TestImage& image);
  void SetFault(FaultSpec fault);
  // Serves bytes as the manifest under tag (and under their own digest),
  // as a registry that holds a hand-made manifest does.
  void AddManifest(const std::string& repo, const std::string& tag, const std::string& bytes,
                   const std::string& media_type);
  // Manifest answers carry this Docker-Content-Digest instead of their
  // bytes' own digest ("" for the faithful one).
  void SetManifestDigestHeader(std::string digest);

  // Blob requests that carried a Range header, and those that met the fault.
  int RangeRequests() const { return range_requests_.load(); }
  // Every Range header of a blob request so far, as "DIGEST bytes=A-B".
  std::vector<std::string> Ranges() const;
  // The connections (peer addresses) that carried requests without a Range
  // header: the ping, manifests, whole blobs.
  size_t WholeRequestPeers() const;
  int Faulted() const { return faulted_.load(); }

 private:
  void Serve(http::ServerRequest& req, http::ServerResponse& resp);

  struct Manifest {
    std::string bytes;
    std::string media_type;
    std::string digest;
  };
  mutable std::mutex mu_;
  std::map<std::string, Manifest> manifests_;  // "repo/reference"
  std::map<std::string, std::shared_ptr<const std::string>> blobs_;  // "repo/digest"
  FaultSpec fault_;
  std::string digest_header_;
  std::vector<std::string> ranges_;  // guarded by mu_
  std::set<std::string> whole_peers_;  // guarded by mu_
  std::atomic<int> range_requests_{0};
  std::atomic<int> faulted_{0};
  // Set first on the way out, so a drip ends within a byte.
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<http::Server> server_;
};

}  // namespace calvane::testing
