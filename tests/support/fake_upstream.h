// In-memory upstreams for engine tests: they serve ranges of a generated
// archive with a scripted behaviour per request (HTTP status, protocol
// error, stall after N bytes, short or long body), a speed limit, and request
// counters. Bodies sit behind the real stall watchdog, as real upstreams do.
//
// Link calvane_upstream from the test target that uses this.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "upstream/upstream.h"

namespace calvane::testing {

// size bytes of deterministic content that differs per seed.
std::shared_ptr<const std::string> MakeArchive(int64_t size, uint32_t seed = 1);

// Holds the requests of the steps that name it until the test opens it.
class FakeGate {
 public:
  void Open();
  // Requests held at the gate now.
  int Waiting();
  // Waits until the gate is open (true) or ctx ends (false).
  bool Pass(const Ctx& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// What one request does.
struct FakeStep {
  int status = 0;                // non-zero: fail with a RangeError carrying this status
  bool protocol = false;         // fail with a Protocol RangeError
  bool upstream_fatal = false;   // fail with an UpstreamFatal RangeError
  int64_t stall_after_bytes = -1;  // >= 0: deliver this many bytes, then go silent
  bool short_body = false;         // one byte fewer than asked
  bool long_body = false;          // one byte more than asked
  int64_t bytes_per_second = -1;   // >= 0 overrides the upstream's speed (0: unlimited)
  // Non-null: the request waits at this gate once its body has delivered
  // gate_after_bytes; a failing step waits before it fails.
  std::shared_ptr<FakeGate> gate;
  int64_t gate_after_bytes = 0;

  static FakeStep Status(int code) { return FakeStep{.status = code}; }
  static FakeStep Stall(int64_t after = 0) { return FakeStep{.stall_after_bytes = after}; }
};

struct FakeCounts {
  int ranges = 0;       // OpenRange calls
  int probes = 0;       // Probe calls
  int completes = 0;    // Complete calls
  int stalled = 0;      // bodies that went silent
  int64_t served = 0;   // bytes handed out by range bodies
  int64_t probed = 0;   // bytes handed out by probe bodies (a probe cut short gives fewer)
};

class FakeUpstream : public multipull::Upstream {
 public:
  FakeUpstream(std::string id, std::string name, int priority, std::shared_ptr<const std::string> archive);

  // Bytes per second for every body (0: unlimited).
  void SetBytesPerSecond(int64_t bps);
  // Steps used one per request, in order, before the defaults.
  void ScriptRanges(std::vector<FakeStep> steps);
  void ScriptProbes(std::vector<FakeStep> steps);
  void SetRangeDefault(FakeStep step);
  void SetProbeDefault(FakeStep step);
  // Defaults for requests made with one lane's client (tests give each lane
  // its own client); they win over the upstream-wide defaults.
  void SetClientDefaults(const http::Client* client, FakeStep range, FakeStep probe);

  FakeCounts Counts() const;

  void Complete(const Ctx& ctx, const std::vector<http::ClientPtr>& clients) override;
  std::string ID() const override { return id_; }
  std::string Name() const override { return name_; }
  Result<ReadCloserPtr> OpenRange(const Ctx& ctx, const http::ClientPtr& client, int64_t offset, int64_t length,
                                  Duration stall_timeout) override;
  int Priority() const override { return priority_; }
  Result<void> Probe(const Ctx& ctx, const http::ClientPtr& client, int64_t probe_size,
                     Duration stall_timeout) override;
  // Stands in for a gateway that is never offered to assist nodes.
  multipull::UpstreamKind Kind() const override { return multipull::UpstreamKind::kGateway; }
  bool Shareable() const override { return false; }
  multipull::UpstreamDescriptor Descriptor() const override {
    return {.type = multipull::kUpstreamTypeGateway, .priority = priority_, .id = id_, .name = name_};
  }

 private:
  struct Shared;
  FakeStep NextStep(bool probe, const http::Client* client);
  Result<ReadCloserPtr> Open(const Ctx& ctx, bool probe, const FakeStep& step, int64_t offset, int64_t length,
                             Duration stall_timeout);

  std::string id_;
  std::string name_;
  int priority_;
  std::shared_ptr<const std::string> archive_;
  std::shared_ptr<Shared> shared_;

  mutable std::mutex mu_;
  int64_t bps_ = 0;
  std::deque<FakeStep> range_script_;
  std::deque<FakeStep> probe_script_;
  FakeStep range_default_;
  FakeStep probe_default_;
  std::map<const http::Client*, std::pair<FakeStep, FakeStep>> per_client_;
};

// Reads length bytes of the archive from an upstream (whole range into
// memory: for small test images only).
Result<std::string> ReadUpstreamRange(multipull::Upstream& up, const std::shared_ptr<http::Client>& client,
                                      int64_t offset, int64_t length, Duration stall = std::chrono::seconds(10));

}  // namespace calvane::testing
