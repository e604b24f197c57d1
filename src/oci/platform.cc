/*
 * Turns a user's platform text into a row of a fixed table and judges whether a stray value even
 * looks like a platform. ParsePlatform scans the table from the top and copies the matching row's
 * text, os and architecture. SupportedPlatforms is built from the same table, so a new row reaches
 * both the parser and its error message. CouldBePlatform goes by a wider word list and does not
 * consult the table.
 */
#include "oci/platform.h"

#include <fmt/format.h>

#include "base/text.h"

namespace calvane::oci {

const Error kErrPlatformMismatch = Error::Sentinel("image platform mismatch");

namespace {

struct PlatformRow {
  std::string text;
  std::string os;
  std::string architecture;
  // Other spellings that mean this row, as users of other container tools
  // write them.
  std::vector<std::string_view> aliases;
};

const std::vector<PlatformRow>& PlatformTable() {
  static const std::vector<PlatformRow> kTable = {
      {"linux/amd64", "linux", "amd64", {"amd64", "x86_64", "linux/x86_64"}},
      {"linux/arm64", "linux", "arm64",
       {"arm64", "aarch64", "linux/aarch64", "linux/arm64/v8", "linux/aarch64/v8"}},
  };
  return kTable;
}

// Operating system and architecture words of image indexes, so that a
// platform this build does not pull is told apart from a value that is no
// platform at all.
bool KnownPlatformWord(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "linux",  "windows", "darwin",  "freebsd", "netbsd", "openbsd", "solaris", "illumos", "aix",
      "plan9",  "android", "ios",     "js",      "wasip1", "amd64",   "arm64",   "arm",     "386",
      "i386",   "x86",     "x86_64",  "aarch64", "ppc64",  "ppc64le", "s390x",   "riscv64", "mips",
      "mipsle", "mips64",  "mips64le", "loong64", "wasm",  "unknown",
  };
  for (auto k : kWords) {
    if (k == w) return true;
  }
  return false;
}

}  // namespace

std::string Platform::String() const {
  std::string s = os + "/" + architecture;
  if (!variant.empty()) s += "/" + variant;
  return s;
}

const std::vector<std::string>& SupportedPlatforms() {
  static const std::vector<std::string> kEys = [] {
    std::vector<std::string> out;
    for (const auto& row : PlatformTable()) out.push_back(row.text);
    return out;
  }();
  return kEys;
}

Result<ParsedPlatform> ParsePlatform(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) trimmed = kDefaultPlatform;
  for (const auto& row : PlatformTable()) {
    bool alias = false;
    // Aliases match exactly: "aarch64" gives the text "linux/arm64", while "ARM64" matches no row
    // and fails. "linux/arm64/v8" is folded into the same row, so the variant stays empty in the
    // result.
    for (auto a : row.aliases) alias = alias || a == trimmed;
    if (row.text == trimmed || alias) {
      ParsedPlatform out;
      out.text = row.text;
      out.platform.os = row.os;
      out.platform.architecture = row.architecture;
      return out;
    }
  }
  return Fail(fmt::format("unsupported platform {} (supported: {})", Quote(trimmed), Join(SupportedPlatforms(), ", ")));
}

bool CouldBePlatform(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // Empty passes because ParsePlatform reads it as the default platform.
  if (t.empty()) return true;
  size_t parts = 0;
  bool known = false;
  // The bound is <= so that a trailing slash still yields a last, empty part: "linux/" has size 6,
  // the second pass starts at 6, and the empty part returns false.
  for (size_t start = 0; start <= t.size(); ++parts) {
    size_t end = t.find('/', start);
    if (end == std::string_view::npos) end = t.size();
    std::string_view part = t.substr(start, end - start);
    if (part.empty()) return false;
    for (char c : part) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.';
      if (!ok) return false;
    }
    // Letter case is strict when parsing, but "Linux" still names a platform.
    known = known || KnownPlatformWord(ToLower(part));
    start = end + 1;
  }
  // "linux/foo" passes on one known word, "foo/bar" fails for lack of one, and "linux/arm/v7/x"
  // fails with four parts.
  return parts <= 3 && known;
}

}  // namespace calvane::oci
