// The pull run: carries one image from the upstreams (registry, mirrors,
// gateways) to the installed archive file. It prepares the lanes and their
// clients, chooses the upstreams and the plan, decides whether an earlier
// attempt resumes, runs download rounds, verifies every layer (repairing
// once), installs the part file and prints how to load it. Cancelling the
// context is the only way to stop a run from outside; the run then saves its
// resume state first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/settings.h"
#include "base/timer.h"
#include "blobstore/store.h"
#include "egress/lane.h"
#include "http/client.h"
#include "multipull/engine/progress.h"
#include "multipull/pull/bundle.h"
#include "upstream/gateway.h"

namespace calvane::multipull {

inline constexpr int64_t kMinCacheSizeBytes = 1048576;
inline constexpr const char* kDefaultPullPlatform = "linux/amd64";
// Plans beyond these are refused before anything is sized by them.
inline constexpr size_t kMaxPlanLayers = 1000;
inline constexpr int64_t kMaxPlanTotalBytes = int64_t{1} << 40;  // 1 TiB
inline constexpr int64_t kMaxPlanChunks = int64_t{1} << 20;

struct PullOptions {
  std::function<void(const Progress&)> on_progress;
  bool no_overwrite = false;
  int per_proxy_concurrency = 0;  // below 1: automatic
  std::string mirrors;            // "", "off" or comma-separated hosts
  bool insecure = false;          // registry clients only
  std::vector<GatewayConfig> gateways;
  std::vector<egress::Lane> lanes;  // empty: the system route
  std::string image;
  std::string platform;  // empty: linux/amd64
  // Two or more: one archive of all of them, each with its own platform and
  // registry login (image, platform and the registry login above unused).
  std::vector<PullImage> images;
  std::string registry_user;
  std::string registry_password;
  std::string output_path;
  int64_t chunk_size = 0;     // below 1: 8 MiB
  int local_concurrency = 0;  // negative: no cap; 0: receive-only (needs ListenAddr)
  std::string listen_addr;    // empty: no assist server
  Duration stall_timeout{};   // below 1 ns: 20 s
  // No chunk completed for this long while every source keeps failing ends
  // the pull (its resume state kept); 0 or less keeps waiting.
  Duration no_progress_timeout = settings::kStuckTimeoutDefault;
  int64_t probe_size = 0;           // below 1: 65536
  Writer* stderr_writer = nullptr;  // null: discarded
  // Set: once installed and verified, the archive is written here and the
  // file at OutputPath removed ("-o -"); the closing lines say so.
  Writer* stdout_writer = nullptr;
  std::function<void(const std::string&)> on_assist_ready;
  // The local blob store's folder; empty: none. Stored layers are read
  // from it before the network, and a finished pull adds its own.
  std::string cache_dir;
  int64_t cache_size = blobstore::kDefaultCapBytes;
};

// The local blob store's folder by default: calvane/blobs in the user's
// cache folder.
Result<std::string> DefaultCacheDir();

struct CacheChoice {
  std::string dir;  // empty: no store
  int64_t size = blobstore::kDefaultCapBytes;
};
// The store a pull uses from -cache and -cache-size: "" is the default
// folder, "off" none, anything else a folder; the size must be at least
// 1 MiB.
Result<CacheChoice> ChooseCache(std::string_view dir, int64_t size);

// None on success (the archive is installed); the context's cancellation
// error when interrupted (after saving); any other error otherwise.
Result<void> RunPull(const Ctx& ctx, PullOptions opts);

// Several pulls, each to its own archive. Every image is resolved before any
// of them downloads, so one that cannot be pulled (a missing platform, say)
// fails them all before a byte is fetched.
Result<void> RunPulls(const Ctx& ctx, std::vector<PullOptions> pulls);

// The output path as the closing "docker load -i" line shows it: wrapped in
// double quotes, with inner double quotes escaped, when it holds a blank, a
// tab or a newline; otherwise as it is.
std::string ShellQuoteOutput(std::string_view path);

// The HTTP client of one lane for a pull. Trust for targets and HTTPS proxies
// follows SSL_CERT_FILE (then CURL_CA_BUNDLE) when set, as OpenSSL-based
// tools do; otherwise the system store.
Result<http::ClientPtr> NewPullLaneClient(const egress::Lane& lane, bool insecure);

}  // namespace calvane::multipull
