#include "base/lexical_path.h"

#include <vector>

#include "base/text.h"

namespace calvane {

std::string CleanPathElements(std::string_view rest, bool rooted, bool (*is_sep)(char), char sep) {
  std::vector<std::string> out;
  std::string part;
  auto flush = [&] {
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
    } else {
      out.push_back(part);
    }
    part.clear();
  };
  for (char c : rest) {
    if (is_sep(c)) {
      flush();
    } else {
      part += c;
    }
  }
  flush();
  return Join(out, std::string(1, sep));
}

std::string CleanSlashPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::string joined = CleanPathElements(p, rooted, [](char c) { return c == '/'; }, '/');
  if (rooted) return "/" + joined;
  return joined.empty() ? "." : joined;
}

}  // namespace calvane
