// A pull's engine over in-memory upstreams: scheduler, receiver, tracker and
// local coordinator on a generated archive in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "egress/lane.h"
#include "http/client.h"
#include "multipull/engine/coordinator.h"
#include "multipull/engine/receiver.h"
#include "multipull/engine/scheduler.h"
#include "multipull/engine/tracker.h"
#include "support/fake_upstream.h"
#include "support/process.h"

namespace calvane::multipull::test {

using testing::Eventually;
using testing::FakeStep;
using testing::FakeUpstream;

// The id is what tells two local lanes apart, since node_id and direct are the same for each.
inline egress::Lane LocalLane(const std::string& id) {
  egress::Lane lane;
  lane.node_id = "local";
  lane.id = id;
  lane.direct = true;
  return lane;
}

inline http::ClientPtr NewClient() { return std::make_shared<http::Client>(http::TransportOptions{}); }

// A lower priority number is the better tier: the round test gives the failing upstream 1 and its
// fallback 2.
struct UpstreamSpec {
  std::string id;
  int priority = 1;
};

// Construction order matters: the scheduler needs the ids and priorities gathered from the specs,
// the receiver needs the scheduler, and the coordinator needs both plus the tracker. Upstreams
// keep the order of the specs.
class EngineEnv {
 public:
  // clock is the scheduler's, so its leases' and health table's.
  EngineEnv(int64_t total, int64_t chunk, const std::vector<UpstreamSpec>& specs, uint32_t seed = 7,
            const TimeSource* clock = &SystemClock())
      : archive(testing::MakeArchive(total, seed)) {
    std::map<std::string, int> prio;
    for (const auto& s : specs) {
      auto up = std::make_shared<FakeUpstream>(s.id, s.id, s.priority, archive);
      // Both maps share one object, so a step scripted through fake() is what the engine meets
      // through upstreams.
      fakes[s.id] = up;
      upstreams[s.id] = up;
      order.push_back(s.id);
      prio[s.id] = s.priority;
    }
    auto sc = NewScheduler(
        {.total = total, .gateway_ids = order, .priorities = prio, .chunk_size = chunk, .hooks = {.clock = clock}});
    EXPECT_TRUE(sc) << sc.error().message();
    sched = *sc;
    part_path = (dir.path() / "image.tar.part").string();
    auto rc = NewReceiver(part_path, total, sched);
    EXPECT_TRUE(rc) << rc.error().message();
    recv = *rc;
    tracker = std::make_shared<LaneTracker>();
    coord = std::make_shared<LocalCoordinator>(sched, recv, tracker);
  }

  // An id that was not in the specs throws from at().
  FakeUpstream& fake(const std::string& id) { return *fakes.at(id); }
  std::string PartFile() const { return testing::ReadFile(part_path); }

  // Declared first and so destroyed last, after the members that work on the part file inside it.
  testing::TempDir dir;
  // The bytes that each fake serves, and the reference to compare PartFile() with.
  std::shared_ptr<const std::string> archive;
  std::map<std::string, std::shared_ptr<FakeUpstream>> fakes;
  std::map<std::string, UpstreamPtr> upstreams;
  std::vector<std::string> order;
  SchedulerPtr sched;
  ReceiverPtr recv;
  std::string part_path;
  std::shared_ptr<LaneTracker> tracker;
  std::shared_ptr<LocalCoordinator> coord;
};

}  // namespace calvane::multipull::test
