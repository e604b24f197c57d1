// Process-wide protections set once at start.
#pragma once

#include "base/error.h"

namespace calvane::platform {

// No core file and no ptrace attach by other processes of the same user:
// the process holds registry and proxy passwords in memory.
Result<void> DisableCoreDumps();

}  // namespace calvane::platform
