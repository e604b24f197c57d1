// System errors as values: "op path: reason" with the errno kept as a payload
// and, for the common cases, a sentinel in the chain so callers test Is().
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace calvane::platform {

// The errno behind a failed system call. On Windows the system's own error
// code is kept in native, and code is the errno it corresponds to (0 when
// none does).
struct SysError {
  int code = 0;
  unsigned long native = 0;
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
// An error with message carrying SysError{code, native}, and the sentinel
// of code's kind in its chain where it has one.
Error SysErrorValue(std::string message, int code, unsigned long native);
// s with its first letter lower-cased when it starts a word of lower case
// ("No such file" -> "no such file"; "EOF" stays).
std::string LowerFirstLetter(std::string s);
// The errno carried anywhere in err's chain, 0 when there is none.
int ErrnoOf(const Error& err);
// Whether err says the disk or the user's quota is full.
bool IsNoSpace(const Error& err);

}  // namespace calvane::platform
