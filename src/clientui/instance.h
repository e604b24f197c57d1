// Start-up of the browser interface: one running instance per user, found
// through a lock file in the configuration folder, a loopback web server
// from port 9235 upward, and an orderly stop (queue, then event streams,
// then the web server).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "egress/lane.h"
#include "http/server.h"
#include "clientui/queue.h"
#include "upstream/gateway.h"
#include "platform/files.h"

namespace calvane::clientui {

using namespace std::chrono_literals;

inline constexpr int kFirstPort = 9235;
// The lock covers one byte here, past the published line, so other
// processes can still read the line while it is held.
inline constexpr int64_t kLockOffset = 4096;
inline constexpr Duration kAcquireLimit = 5s;
inline constexpr Duration kAcquireRetry = 100ms;
inline constexpr Duration kProbeTimeout = 500ms;
inline constexpr size_t kLockLineMaxBytes = 256;
inline constexpr std::chrono::milliseconds kReadHeaderTimeout = 5s;
inline constexpr std::chrono::milliseconds kIdleTimeout = 90s;
inline constexpr std::chrono::milliseconds kShutdownLimit = 5s;

// The running instance's hold on "ui.lock".
class Instance {
 public:
  explicit Instance(platform::File f) : file_(std::move(f)) {}
  ~Instance();
  // Writes "PORT TOKEN\n" at the start of the emptied file.
  Result<void> Publish(int port, const std::string& entry_token);
  // Empties and closes the file, which releases the lock.
  void Close();

 private:
  platform::File file_;
};

// Either the held instance or the start URL of the one already running.
struct Acquired {
  std::unique_ptr<Instance> held;
  std::string url;
};
Result<Acquired> AcquireInstance(const Ctx& ctx, const std::string& dir);
// Whether the lock was taken; someone else holding it is not an error.
Result<bool> TryLock(platform::File& f);
// The start URL of the instance that published the lock file's line, after
// checking that it answers with its instance header; "" otherwise.
std::string RunningUrl(const Ctx& ctx, platform::File& f);
// The web server on the first free loopback port from first up.
Result<std::unique_ptr<http::Server>> ListenLocal(int first, http::Handler handler, http::ServerOptions opts);
// $XDG_DOWNLOAD_DIR, the XDG download folder, else home + "/Downloads".
std::string DownloadDirectory(const std::string& home, const std::string& config_dir);
// Opens url in the default browser; failures are ignored (the URL is printed).
void OpenBrowser(const std::string& url);

// Runs the interface until ctx ends, the page asks it to stop or the web
// server stops serving by itself (its error is returned); returns at
// once when another instance is running (after reopening it). Tasks added
// without a login use the one saved_logins finds.
Result<void> Run(const Ctx& ctx, Writer& out, std::vector<multipull::GatewayConfig> gateways,
                 std::vector<egress::Lane> lanes, SavedLoginFunc saved_logins = {});

}  // namespace calvane::clientui
