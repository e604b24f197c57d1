#include "platform/process.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>

#include "platform/errors.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace calvane::platform {

void ReturnLargeBlocksWhenFreed() {
#ifdef __GLIBC__
  // A fixed threshold also fixes the trim threshold (no dynamic raise).
  (void)::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
#endif
}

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
