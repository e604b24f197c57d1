#include "platform/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

#include "platform/errors.h"

extern char** environ;

namespace calvane::platform {

Result<void> OpenBrowser(std::string_view url, const std::string& opener) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return Fail("open browser: not an http or https URL");
  }
  std::string u(url);
  std::vector<char*> argv = {const_cast<char*>(opener.c_str()), u.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, opener.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(PathError("start", opener, rc));
  // Reaped in the background so no zombie is left; the opener's outcome is
  // not ours to report (it often hands off to a running browser and exits).
  std::jthread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

}  // namespace calvane::platform
