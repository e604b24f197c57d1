/*
 * Builds a flat file name by walking the joined image and platform one character at a time, so
 * slashes and colons leave no directory part.
 */
#include "multipull/pull/filename.h"

#include "base/utf8.h"

namespace calvane::multipull {

std::string DefaultFilename(std::string_view image, std::string_view platform) {
  std::string in = std::string(image) + "_" + std::string(platform);
  std::string_view rest = in;
  std::string out;
  while (!rest.empty()) {
    // The loop ends only if n is at least 1 for non-empty input.
    auto [r, n] = DecodeRune(rest);
    (void)r;
    char c = rest[0];
    rest.remove_prefix(n);
    bool keep = n == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '-' || c == '_');
    out += keep ? c : '_';
  }
  // Image a/b:1 with linux/amd64 gives a_b_1_linux_amd64.tar, and so does a_b:1: distinct images
  // can share a name.
  return out + ".tar";
}

}  // namespace calvane::multipull
