// Times as text: RFC 3339 for files and the wire, minutes for display.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace calvane {

// RFC 3339 with nanoseconds, trailing zeros dropped, in the local zone ("Z"
// when the offset is zero). The zero Time gives "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(Time t);
// Same in UTC.
std::string FormatRFC3339NanoUTC(Time t);
// "2006-01-02 15:04" in the local time zone.
std::string FormatLocalMinute(Time t);
// Parses RFC 3339 (with optional fraction and Z or +hh:mm offset).
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace calvane
