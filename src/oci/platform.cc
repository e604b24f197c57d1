/*
 * Answers platform questions from one fixed table. ParsePlatform looks a text up in it, and
 * SupportedPlatforms derives its key list from the same rows, so a row added there reaches both
 * the lookup and its error message.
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
};

const std::vector<PlatformRow>& PlatformTable() {
  static const std::vector<PlatformRow> kTable = {
      {"linux/amd64", "linux", "amd64"},
      {"linux/arm64", "linux", "arm64"},
  };
  return kTable;
}

}  // namespace

std::string Platform::String() const {
  std::string s = os + "/" + architecture;
  if (!variant.empty()) s += "/" + variant;
  return s;
}

const std::vector<std::string>& SupportedPlatforms() {
  // Built once, on the first call, so the returned reference stays valid for later callers.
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
    if (row.text == trimmed) {
      ParsedPlatform out;
      // The variant stays empty, so String() on the result gives the same text back: "linux" + "/"
      // + "arm64".
      out.text = row.text;
      out.platform.os = row.os;
      out.platform.architecture = row.architecture;
      return out;
    }
  }
  return Fail(fmt::format("unsupported platform {} (supported: {})", Quote(trimmed), Join(SupportedPlatforms(), ", ")));
}

}  // namespace calvane::oci
