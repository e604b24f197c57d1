// A download round: one worker per stream lane until every chunk is done, an
// error ends it, or the pull is interrupted; meanwhile the progress line is
// redrawn and the resume state saved every second.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "egress/lane.h"
#include "http/client.h"
#include "multipull/engine/progress.h"
#include "multipull/engine/receiver.h"
#include "multipull/engine/scheduler.h"
#include "multipull/engine/tracker.h"
#include "multipull/engine/worker.h"
#include "upstream/upstream.h"

namespace calvane::multipull {

using namespace std::chrono_literals;

inline constexpr Duration kRoundRenderPeriod = 1s;
// A hard kill loses at most about this much completed work.
inline constexpr Duration kRoundSavePeriod = 1s;
inline constexpr Duration kRoundDonePollPeriod = 100ms;

inline constexpr const char* kNoLocalUpstreamMessage =
    "no available upstream on any local lane; check registry access, proxies and Range support";
inline constexpr const char* kAllUpstreamsDisabledMessage =
    "all upstreams disabled for this session; check registry access and Range support before resuming";
// Followed by the no-progress limit, then by the sources' last errors.
inline constexpr const char* kNoProgressMessagePrefix = "no chunk completed for ";
inline constexpr const char* kNoProgressMessageSuffix = " while every source kept failing";

struct RoundSettings {
  int64_t probe_size = 0;
  Duration stall_timeout{};
  // Assist nodes may still deliver chunks after every local stream has ended.
  bool assist_listening = false;
  // The round gives up when no chunk has completed for this long while
  // every usable source has failed since the last one did; 0: it waits.
  Duration no_progress_timeout{};
};

// Everything is owned by the caller and only used during the round.
struct RoundInputs {
  SchedulerPtr scheduler;
  ReceiverPtr receiver;  // read by the progress display; may be null
  std::shared_ptr<LaneTracker> tracker;
  ProgressPrinter* printer = nullptr;
  std::function<Result<void>()> save;
  std::vector<egress::Lane> stream_lanes;
  std::map<std::string, http::ClientPtr> gateway_clients;   // by lane key
  std::map<std::string, http::ClientPtr> registry_clients;  // by lane key
  std::map<std::string, UpstreamPtr> upstreams;
  std::vector<std::string> upstream_order;
  std::shared_ptr<WorkClient> coordinator;
  RoundSettings settings;
  // The round's tickers (redraw, save, done poll, no-progress watch) run on
  // it; tests move one by hand instead of waiting for real seconds.
  const TimeSource* clock = &SystemClock();
  // Applied to each worker before it runs (tests set short request limits).
  std::function<void(Worker&)> configure_worker;
  // Gets one console line (without its newline) when a gateway is dropped
  // while others still serve; may be empty.
  std::function<void(const std::string&)> notice;
  // The gateways named so far; given, it carries them into the next round,
  // so a repair round does not name them again.
  std::shared_ptr<std::set<std::string>> named_drops;
};

// No error when the scheduler reports every chunk done; the context's error
// when interrupted; otherwise a worker's error or one of the three messages,
// the last error of each source below them.
Result<void> RunDownloadRound(const Ctx& ctx, const RoundInputs& in);

// "\n  NAME: LAST ERROR" for every source in upstream order that has failed.
std::string SourceErrorLines(const RoundInputs& in);

}  // namespace calvane::multipull
