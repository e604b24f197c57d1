/*
 * Connects the workers' calls to the scheduler, receiver and tracker. Lease asks the scheduler for
 * a task, by way of the receiver when there is one, so that hashing can hold the lease back.
 * Upload then streams the body into the receiver, and Fail hands the task back by its id.
 */
#include "base/clock.h"
#include "multipull/engine/coordinator.h"

namespace calvane::multipull {

Result<void> LocalCoordinator::Fail(const Ctx&, const egress::Lane&, const Task& task, const Error&) {
  if (tracker_) tracker_->RecordError();
  return scheduler_->Fail(task.id);
}

bool LocalCoordinator::Finished() { return scheduler_->Done(); }

Result<Task> LocalCoordinator::Lease(const Ctx& ctx, const egress::Lane& lane, const std::vector<std::string>& ready,
                                     const std::map<std::string, double>& speeds) {
  LeaseRequest req;
  req.lane_key = lane.Key();
  req.ready_gateways = ready;
  req.gateway_speeds = speeds;
  // Run at the moment the lease is taken, so req.now is read after any wait for the hashes, not
  // before it.
  auto lease = [&] {
    req.now = clock ? clock->Now() : Instant{};  // zero: the scheduler's own clock
    return scheduler_->Lease(req);
  };
  if (!receiver_) return lease();
  // The slowest ready source: a stream there takes longest for a chunk.
  double slowest = 0;
  for (const auto& id : ready) {
    auto it = speeds.find(id);
    if (it == speeds.end() || it->second <= 0) return lease();
    // Ready speeds of 8 and 3 give 3. An empty ready list leaves 0, which makes LeaseAfterHashes
    // lease without waiting.
    slowest = slowest == 0 ? it->second : std::min(slowest, it->second);
  }
  return receiver_->LeaseAfterHashes(ctx, slowest, lease);
}

Result<void> LocalCoordinator::Upload(const Ctx& ctx, const egress::Lane&, const Task& task, ReadCloser& stream) {
  std::function<void()> interrupt;
  // A stream of another kind leaves interrupt empty, and the receiver then notices a cancel
  // between reads.
  if (auto* s = dynamic_cast<InterruptibleStream*>(&stream)) interrupt = [s] { s->Interrupt(); };
  auto got = receiver_->Receive(ctx, task.id, stream, std::move(interrupt));
  if (!got) return std::unexpected(got.error());
  return Ok();
}

void LocalCoordinator::ReportLaneStatus(const Ctx&, const egress::Lane& lane, const std::string& upstream_id,
                                        const egress::GatewayStatus& status) {
  if (status.state == egress::HealthState::kReady && status.ewma_speed > 0) {
    scheduler_->ObserveGatewaySpeed(upstream_id, status.ewma_speed);
  }
  if (tracker_) tracker_->UpdateStatus(lane, upstream_id, status);
}

}  // namespace calvane::multipull
