// Reading a password from standard input without showing it on a terminal.
#pragma once

#include <string>

#include "base/error.h"

namespace calvane::platform {

// One line from fd without its line end. On a terminal the typed text is
// not echoed while it is read.
Result<std::string> ReadSecretLine(int fd);

}  // namespace calvane::platform
