#include "platform/process.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>

#include "platform/errors.h"

namespace calvane::platform {

Result<void> DisableCoreDumps() {
  struct rlimit none = {0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return Fail(SyscallError("setrlimit", errno));
  // Also covers a core pattern that pipes to a handler, which ignores the limit.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Fail(SyscallError("prctl", errno));
  return Ok();
}

std::vector<std::string> Arguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

}  // namespace calvane::platform
