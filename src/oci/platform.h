// The supported platforms and the platform mismatch error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace calvane::oci {

inline constexpr std::string_view kDefaultPlatform = "linux/amd64";

// A platform as image indexes describe it.
struct Platform {
  std::string os;
  std::string architecture;
  std::string variant;
  std::string os_version;
  std::vector<std::string> os_features;

  // "os/architecture" plus "/variant" when set.
  std::string String() const;
  bool operator==(const Platform&) const = default;
};

struct ParsedPlatform {
  std::string text;  // "linux/amd64" or "linux/arm64"
  Platform platform;  // os and architecture set, the rest empty
};

// "image platform mismatch"
extern const Error kErrPlatformMismatch;

// Trims white space; empty means the default. The texts of the fixed table
// and their aliases ("arm64", "linux/arm64/v8", "x86_64", ...) are accepted
// (case matters) and give the table's text: otherwise "unsupported platform
// %q" followed by the supported ones.
Result<ParsedPlatform> ParsePlatform(std::string_view text);

// Whether text has the shape of a platform: one to three slash-separated
// words of which one is a known operating system or architecture. A value
// that fails it was most likely meant for another option.
bool CouldBePlatform(std::string_view text);

// The fixed table's keys, in order.
const std::vector<std::string>& SupportedPlatforms();

}  // namespace calvane::oci
