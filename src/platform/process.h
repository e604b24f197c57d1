// Process-wide protections set once at start.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace calvane::platform {

// No core file and no ptrace attach by other processes of the same user:
// the process holds registry and proxy passwords in memory.
Result<void> DisableCoreDumps();

// Large blocks (1 MiB and more) come from and go back to the system at once.
// glibc otherwise learns from the first freed block to keep blocks that big
// in its per-thread pools, and a pull whose upload threads each held a chunk
// once keeps all of those chunks resident.
inline constexpr int kLargeBlockBytes = 1024 * 1024;
void ReturnLargeBlocksWhenFreed();

// The command-line arguments after the program's name, in UTF-8 (on
// Windows read again from the system's UTF-16 command line).
std::vector<std::string> Arguments(int argc, char** argv);

}  // namespace calvane::platform
