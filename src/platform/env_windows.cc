#include "platform/env.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>

#include "platform/errors.h"
#include "platform/windows_util.h"

namespace calvane::platform {

Result<void> SetEnv(const std::string& key, const std::string& value) {
  // A NUL would silently cut the name or the value short; "=" ends a name.
  if (key.empty() || key.find_first_of(std::string_view("\0=", 2)) != std::string::npos ||
      value.find('\0') != std::string::npos) {
    return Fail(SyscallError("setenv", EINVAL));
  }
  // The C runtime's copy (getenv) and the process environment (children,
  // GetEnvironmentVariableW) both change.
  if (_wputenv_s(win::Widen(key).c_str(), win::Widen(value).c_str()) != 0) return Fail(SyscallError("setenv", EINVAL));
  return Ok();
}

}  // namespace calvane::platform
