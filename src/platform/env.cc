#include "platform/env.h"

#include <cerrno>
#include <cstdlib>

#include "platform/errors.h"

namespace calvane::platform {

Result<void> SetEnv(const std::string& key, const std::string& value) {
  // A NUL would silently cut the name or the value short.
  if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
    return Fail(SyscallError("setenv", EINVAL));
  }
  if (::setenv(key.c_str(), value.c_str(), 1) != 0) return Fail(SyscallError("setenv", errno));
  return Ok();
}

}  // namespace calvane::platform
