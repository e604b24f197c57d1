#include "multipull/engine/coordinator.h"

namespace calvane::multipull {

Result<void> LocalCoordinator::Fail(const Ctx&, const egress::Lane&, const Task& task, const Error&) {
  if (tracker) tracker->RecordError();
  return scheduler->Fail(task.ID);
}

bool LocalCoordinator::Finished() { return scheduler->Done(); }

Result<Task> LocalCoordinator::Lease(const Ctx&, const egress::Lane& lane, const std::vector<std::string>& ready,
                                     const std::map<std::string, double>& speeds) {
  LeaseRequest req;
  req.LaneKey = lane.Key();
  req.ReadyGateways = ready;
  req.GatewaySpeeds = speeds;
  req.Now = clock ? clock() : Time{};  // zero: the scheduler's own clock
  return scheduler->Lease(req);
}

Result<void> LocalCoordinator::Upload(const Ctx& ctx, const egress::Lane&, const Task& task, ReadCloser& stream) {
  std::function<void()> interrupt;
  if (auto* s = dynamic_cast<InterruptibleStream*>(&stream)) interrupt = [s] { s->Interrupt(); };
  auto got = receiver->Receive(ctx, task.ID, stream, std::move(interrupt));
  if (!got) return std::unexpected(got.error());
  return Ok();
}

void LocalCoordinator::ReportLaneStatus(const Ctx&, const egress::Lane& lane, const std::string& upstream_id,
                                        const egress::GatewayStatus& status) {
  if (status.State == egress::HealthState::kReady && status.EWMASpeed > 0) {
    scheduler->ObserveGatewaySpeed(upstream_id, status.EWMASpeed);
  }
  if (tracker) tracker->UpdateStatus(lane, upstream_id, status);
}

}  // namespace calvane::multipull
