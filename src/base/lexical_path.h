// Paths cleaned as text, never asking the disk.
#pragma once

#include <string>
#include <string_view>

namespace calvane {

// The elements of rest (a path after its root) without empty, "." and ".."
// ones, joined by sep; is_sep says which characters separate. A ".." that
// would climb above the start is kept, unless the path is rooted, where it
// stays at the root. "" when nothing is left.
std::string CleanPathElements(std::string_view rest, bool rooted, bool (*is_sep)(char), char sep);

// A "/"-separated path (a URL path, a repository name) cleaned: "/a/./b/../c"
// gives "/a/c", "a/../.." gives "..", "" gives ".". Operating-system paths
// use platform::CleanPath, which knows their roots and separators.
std::string CleanSlashPath(std::string_view p);

}  // namespace calvane
