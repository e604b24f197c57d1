// The tunables, each with its default, its unit (in its name or its type)
// and why it has that value. Code, help texts and the manual page read them
// from here, so no default is written twice.
#pragma once

#include <chrono>
#include <cstdint>

namespace calvane::settings {

using namespace std::chrono_literals;

// ---- calvane-client: chunks and the command line ----

// -chunk-size: the unit of leases, retries and resume; larger chunks mean
// fewer requests, smaller ones less to fetch again after a failure.
inline constexpr int64_t kChunkSizeDefaultBytes = 8 << 20;
inline constexpr int64_t kChunkSizeMinBytes = 1 << 20;
inline constexpr int64_t kChunkSizeMaxBytes = 32 << 20;
// -stuck-timeout: how long no chunk may complete while every source keeps
// failing before the pull gives up and keeps its resume state (0 waits
// forever); at most a week.
inline constexpr std::chrono::seconds kStuckTimeoutDefault = 10min;
inline constexpr std::chrono::seconds kStuckTimeoutMax = 7 * 24h;

// ---- calvane-client: the pull ----

// Completions after which the resume state is saved again, besides the
// round's periodic save: a burst of fast chunks is not left unsaved.
inline constexpr uint32_t kSaveEveryChunks = 32;
// Uploads the assist server receives at once.
inline constexpr int kAssistUploadLimit = 64;
// The assist HTTP server's limits: the time for a request head, for an idle
// node connection, and for the server's shutdown.
inline constexpr std::chrono::seconds kAssistReadHeaderTimeout = 15s;
inline constexpr std::chrono::seconds kAssistIdleTimeout = 90s;
inline constexpr std::chrono::seconds kAssistShutdownLimit = 3s;
// Telling the upstreams the download is over: a slow gateway must not hold
// the finished pull.
inline constexpr std::chrono::seconds kCompleteUpstreamsTimeout = 10s;
// Joined assist nodes get this long to hear that the download is finished.
inline constexpr std::chrono::milliseconds kAssistFinishGrace = 300ms;
// Streams per lane when none is given: a lone direct or system route gets
// four (one TCP stream rarely fills a link), other lanes one each.
inline constexpr int kStreamsLoneDirectLane = 4;
inline constexpr int kStreamsPerLaneOtherwise = 1;

// ---- calvane-client: leases of chunks ----

// A lease lasts at least kLeaseTime: on a gateway of unknown speed at least
// the floor, on a known one three times what its speed needs for the chunk
// plus the slack, so a slow but live gateway keeps its chunk.
inline constexpr std::chrono::seconds kLeaseTime = 120s;
inline constexpr std::chrono::seconds kLeaseFloorUnknownSpeed = 300s;
inline constexpr std::chrono::seconds kLeaseSpeedSlack = 15s;
inline constexpr double kLeaseSpeedFactor = 3.0;
// A gateway not given a chunk for this long may be picked out of turn, so
// its speed stays known.
inline constexpr std::chrono::seconds kExploreInterval = 30s;
// Gateways at this share of the best speed or more count as fast; of them
// the least busy gets the chunk.
inline constexpr double kSpeedBandRatio = 0.85;
// A gateway slower than this share of the reference speed gets no second
// chunk while one is in flight.
inline constexpr double kSlowCapRatio = 0.5;

}  // namespace calvane::settings
