// The error values that are the same on every system.
#include <cctype>
#include <cerrno>

#include "platform/errors.h"

namespace calvane::platform {

const Error kErrNotExist = Error::Sentinel("file does not exist");
const Error kErrExist = Error::Sentinel("file already exists");
const Error kErrPermission = Error::Sentinel("permission denied");

Error SysErrorValue(std::string message, int code, unsigned long native) {
  // Codes outside the three groups leave kind default-constructed, so such an error is recognised
  // only by its SysError payload.
  Error kind;
  if (code == ENOENT) {
    kind = kErrNotExist;
  } else if (code == EEXIST || code == ENOTEMPTY) {
    kind = kErrExist;
  } else if (code == EACCES || code == EPERM) {
    kind = kErrPermission;
  }
  return Error::WithPayload(std::move(message), SysError{code, native}, kind);
}

std::string LowerFirstLetter(std::string s) {
  // The second letter decides: a capital there marks an acronym, which stays as it is. The
  // unsigned char casts matter because isupper and tolower are undefined for negative values.
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Error PathError(std::string_view op, std::string_view path, int code) {
  return SysErrorValue(std::string(op) + " " + std::string(path) + ": " + ErrnoText(code), code, 0);
}

Error SyscallError(std::string_view op, int code) {
  return SysErrorValue(std::string(op) + ": " + ErrnoText(code), code, 0);
}

int ErrnoOf(const Error& err) {
  const SysError* e = err.As<SysError>();
  // Zero also comes back for a SysError whose native code had no matching errno, so it does not
  // prove that no system call failed.
  return e ? e->code : 0;
}

}  // namespace calvane::platform
