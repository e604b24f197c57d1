/*
 * Describes errno values in words, with "errno N" for unknown codes, and counts ENOSPC and EDQUOT
 * as full.
 */
#include "platform/errors.h"

#include <cerrno>
#include <cstring>

namespace calvane::platform {

std::string ErrnoText(int code) {
  return LowerFirstLetter(strerrordesc_np(code) ? strerrordesc_np(code) : "errno " + std::to_string(code));
}

bool IsNoSpace(const Error& err) {
  int n = ErrnoOf(err);
  return n == ENOSPC || n == EDQUOT;
}

}  // namespace calvane::platform
