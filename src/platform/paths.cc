#include "platform/paths.h"

#include <vector>

#include "base/lexical_path.h"
#include "base/text.h"

namespace calvane::platform {

namespace {

#ifdef _WIN32
constexpr char kSep = '\\';
bool IsSep(char c) { return c == '\\' || c == '/'; }
#else
constexpr char kSep = '/';
bool IsSep(char c) { return c == '/'; }
#endif

// The part of p that names its root: "/" on Linux; on Windows "C:\", "C:",
// "\\host\share\" or "\" (the current drive's root).
size_t RootLength(std::string_view p) {
#ifdef _WIN32
  if (p.size() >= 2 && p[1] == ':') return p.size() >= 3 && IsSep(p[2]) ? 3 : 2;
  if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
    // \\host\share\ (and \\?\C:\ or \\.\device\ alike): two more elements.
    size_t at = 2;
    for (int element = 0; element < 2 && at < p.size(); ++element) {
      while (at < p.size() && !IsSep(p[at])) ++at;
      if (at < p.size()) ++at;
    }
    return at;
  }
#endif
  return !p.empty() && IsSep(p[0]) ? 1 : 0;
}

}  // namespace

bool IsAbsolutePath(std::string_view p) {
#ifdef _WIN32
  return (p.size() >= 3 && p[1] == ':' && IsSep(p[2])) || (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1]));
#else
  return !p.empty() && p[0] == '/';
#endif
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const size_t root_len = RootLength(p);
  std::string root(p.substr(0, root_len));
  for (auto& c : root) {
    if (IsSep(c)) c = kSep;
  }
  const bool rooted = !root.empty() && IsSep(root.back());
  std::string joined = CleanPathElements(p.substr(root_len), rooted, IsSep, kSep);
  if (!root.empty()) return root + joined;
  return joined.empty() ? "." : joined;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (IsSep(dir.back())) return std::string(dir) + std::string(name);
  return std::string(dir) + kSep + std::string(name);
}

std::string BaseName(std::string_view p) {
  size_t at = p.size();
  while (at > RootLength(p) && !IsSep(p[at - 1])) --at;
  return std::string(p.substr(at));
}

}  // namespace calvane::platform
