/*
 * Turns an errno into an Error whose text is for people and whose payload and sentinel are for
 * code: both public builders go through Make, and ErrnoOf reads the payload back.
 */
#include "platform/errors.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace calvane::platform {

const Error kErrNotExist = Error::Sentinel("file does not exist");
const Error kErrExist = Error::Sentinel("file already exists");
const Error kErrPermission = Error::Sentinel("permission denied");

std::string ErrnoText(int code) {
  std::string s = strerrordesc_np(code) ? strerrordesc_np(code) : "errno " + std::to_string(code);
  // "No such file" becomes "no such file", but a text that opens with two capitals, such as an
  // acronym, keeps its case.
  if (!s.empty() && s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

namespace {

Error Make(std::string message, int code) {
  // Stays an empty Error for other codes; callers tell those apart through ErrnoOf.
  Error kind;
  if (code == ENOENT) {
    kind = kErrNotExist;
  } else if (code == EEXIST || code == ENOTEMPTY) {
    kind = kErrExist;
  } else if (code == EACCES || code == EPERM) {
    kind = kErrPermission;
  }
  return Error::WithPayload(std::move(message), SysError{code}, kind);
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, int code) {
  return Make(std::string(op) + " " + std::string(path) + ": " + ErrnoText(code), code);
}

Error SyscallError(std::string_view op, int code) { return Make(std::string(op) + ": " + ErrnoText(code), code); }

int ErrnoOf(const Error& err) {
  const SysError* e = err.As<SysError>();
  return e ? e->code : 0;
}

}  // namespace calvane::platform
