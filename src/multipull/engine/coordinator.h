// The local coordinator: the work client of a pull's own workers, joining the
// scheduler, the receiver and the lane tracker directly.
#pragma once

#include <memory>

#include "base/clock.h"
#include "multipull/engine/receiver.h"
#include "multipull/engine/scheduler.h"
#include "multipull/engine/tracker.h"
#include "multipull/engine/worker.h"

namespace calvane::multipull {

class LocalCoordinator : public WorkClient, public LaneStatusClient {
 public:
  // tracker may be null.
  LocalCoordinator(SchedulerPtr scheduler, ReceiverPtr receiver, std::shared_ptr<LaneTracker> tracker)
      : scheduler_(std::move(scheduler)), receiver_(std::move(receiver)), tracker_(std::move(tracker)) {}

  Result<void> Fail(const Ctx& ctx, const egress::Lane& lane, const Task& task, const Error& err) override;
  bool Finished() override;
  Result<Task> Lease(const Ctx& ctx, const egress::Lane& lane, const std::vector<std::string>& ready,
                     const std::map<std::string, double>& speeds) override;
  Result<void> Upload(const Ctx& ctx, const egress::Lane& lane, const Task& task, ReadCloser& stream) override;
  void ReportLaneStatus(const Ctx& ctx, const egress::Lane& lane, const std::string& upstream_id,
                        const egress::GatewayStatus& status) override;

  // The time passed to the scheduler's Lease; null means the scheduler's clock.
  const TimeSource* clock = nullptr;

 private:
  SchedulerPtr scheduler_;
  ReceiverPtr receiver_;
  std::shared_ptr<LaneTracker> tracker_;
};

}  // namespace calvane::multipull
