// Text helpers whose output other programs and tests read back: quoting and
// duration text; plus small string utilities. Times and their text are in
// base/clock.h and base/time_format.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace calvane {

// s in double quotes: \" and \\ escaped, printable UTF-8 kept, \n-style
// escapes for control characters, \xNN for invalid bytes, \uNNNN and
// \UNNNNNNNN for other unprintable code points.
std::string Quote(std::string_view s);
// The largest fitting units with a shortest fraction: "0s", "1.5ms", "20s",
// "1m30s", "1h0m0s".
std::string DurationText(std::chrono::nanoseconds d);

// ASCII white space: blank, \t, \n, \v, \f, \r.
bool IsSpace(char c);
std::string_view TrimSpace(std::string_view s);
std::string TrimSpaceCopy(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
// Splits at every sep; an empty input gives one empty element.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits around runs of white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);
// Unicode white space: the ASCII set, U+0085, U+00A0 and
// the other code points with the White_Space property (U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsUnicodeSpace(uint32_t r);
// Fields around runs of Unicode white space; invalid UTF-8 bytes are kept.
std::vector<std::string> UnicodeFields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool Contains(std::string_view s, std::string_view sub);

// Decimal 64-bit integer (optional sign), the whole text; nullopt otherwise.
std::optional<int64_t> ParseInt64(std::string_view s);
std::optional<uint64_t> ParseUint64(std::string_view s);

std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);
std::string HexEncode(std::string_view data);
// Standard base32 alphabet, no padding, upper case.
std::string Base32Encode(std::string_view data);

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// Text from another machine made safe for a console: ToValidUTF8, and every
// control character (C0, DEL, C1) and the line and paragraph separators
// U+2028 and U+2029 written as an escape ("\n", "\x1b", "\u009b",
// "\u2028"), so it cannot move the cursor, break a line or rewrite the
// screen. With keep_newlines, "\n" stays a line break (for messages that
// list their causes one per line).
std::string EscapeControl(std::string_view s, bool keep_newlines = false);

}  // namespace calvane
