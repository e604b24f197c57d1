// The syntax of local paths, which differs between the systems: Linux has
// one root "/", Windows has drives ("C:\") and shares ("\\host\share\") and
// takes "\" and "/" alike.
#pragma once

#include <string>
#include <string_view>

namespace calvane::platform {

// Whether p names a place without a current folder or drive to start from.
bool IsAbsolutePath(std::string_view p);
// p without empty, "." and ".." elements (lexically, never asking the disk),
// with the system's separator; "." for an empty path.
std::string CleanPath(std::string_view p);
// dir and name with one separator between them.
std::string JoinPath(std::string_view dir, std::string_view name);
// The last element of p.
std::string BaseName(std::string_view p);

}  // namespace calvane::platform
