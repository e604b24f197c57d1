// The default archive name of a pull, shared by the command line and the
// browser interface's task queue.
#pragma once

#include <string>
#include <string_view>

namespace calvane::multipull {

// image + "_" + platform with every character other than A-Z a-z 0-9 . - _
// replaced by one "_" (a multi-byte character counts as one), then ".tar".
std::string DefaultFilename(std::string_view image, std::string_view platform);

}  // namespace calvane::multipull
