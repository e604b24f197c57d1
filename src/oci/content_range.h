#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace calvane::oci {

// A parsed "Content-Range: bytes FIRST-LAST/COMPLETE" value.
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t complete = 0;
  bool operator==(const ContentRange&) const = default;
};

// Accepts only a satisfied range with a known complete length:
// 0 <= first <= last < complete. Anything else: "invalid Content-Range %q".
Result<ContentRange> ParseContentRange(std::string_view value);

}  // namespace calvane::oci
