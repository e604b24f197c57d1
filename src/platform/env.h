// The process environment.
#pragma once

#include <string>

#include "base/error.h"

namespace calvane::platform {

// Sets (or replaces) one environment variable of this process.
Result<void> SetEnv(const std::string& key, const std::string& value);

}  // namespace calvane::platform
