// System errors as values: "op path: reason" with the errno kept as a payload
// and, for the common cases, a sentinel in the chain so callers test Is().
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace calvane::platform {

// The errno behind a failed system call.
struct SysError {
  int code = 0;
};

// "file does not exist" (ENOENT)
extern const Error kErrNotExist;
// "file already exists" (EEXIST)
extern const Error kErrExist;
// "permission denied" (EACCES, EPERM)
extern const Error kErrPermission;

// The system's text for code, lower-cased at the start ("no such file or directory").
std::string ErrnoText(int code);
// "op path: reason"
Error PathError(std::string_view op, std::string_view path, int code);
// "op: reason"
Error SyscallError(std::string_view op, int code);
// The errno carried anywhere in err's chain, 0 when there is none.
int ErrnoOf(const Error& err);

}  // namespace calvane::platform
