#include "platform/console.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/files.h"

namespace calvane::platform {

bool IsCharDevice(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

bool IsTerminal(int fd) { return isatty(fd) == 1; }

int TerminalWidth(int fd) {
  struct winsize ws = {};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

namespace {

// Counts window resizes; the handler only bumps it (async-signal-safe).
std::atomic<uint32_t> resizes{0};

void OnResize(int) { resizes.fetch_add(1, std::memory_order_relaxed); }

void WatchResizes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa = {};
    sa.sa_handler = OnResize;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGWINCH, &sa, nullptr);
  });
}

}  // namespace

int TerminalColumns(int fd, int fallback) {
  WatchResizes();
  // The width is asked once and again only after a resize.
  static std::mutex mu;
  // (fd, device) -> (resize count, width); the device keeps a reused
  // descriptor number from inheriting another terminal's width.
  static std::map<std::pair<int, dev_t>, std::pair<uint32_t, int>> known;
  uint32_t now = resizes.load(std::memory_order_relaxed);
  struct stat st = {};
  if (fstat(fd, &st) != 0) st.st_rdev = 0;
  const std::pair<int, dev_t> key{fd, st.st_rdev};
  int cols = 0;
  {
    std::lock_guard lock(mu);
    auto it = known.find(key);
    if (it != known.end() && it->second.first == now) {
      cols = it->second.second;
    } else {
      cols = TerminalWidth(fd);
      known[key] = {now, cols};
    }
  }
  return cols > 0 ? cols : ColumnsFromEnv(fallback);
}

}  // namespace calvane::platform
