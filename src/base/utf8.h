/*
 * Converts between UTF-8 bytes and code points, one character at a time. Decoding returns the code
 * point with the number of bytes it used, so a caller can walk a string by dropping that many; bad
 * input uses one byte, which keeps such a loop moving. Encoding appends to the caller's string and
 * does not check its argument.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace calvane {

// A genuine U+FFFD in the text decodes to this value too, but with size 3, so the size tells it
// from an error.
inline constexpr uint32_t kRuneError = 0xFFFD;

// Decodes the first UTF-8 sequence of s. An invalid or truncated sequence
// gives (kRuneError, 1); an empty s gives (kRuneError, 0).
inline std::pair<uint32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  auto cb = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  // Leads 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {((b0 & 0x1Fu) << 6) | cb(1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    uint32_t r = ((b0 & 0x0Fu) << 12) | (cb(1) << 6) | cb(2);
    // Rejects overlong forms and surrogates: E0 80 80 would give 0, which is below 0x800.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    uint32_t r = ((b0 & 0x07u) << 18) | (cb(1) << 12) | (cb(2) << 6) | cb(3);
    if (r < 0x10000 || r > 0x10FFFF) return {kRuneError, 1};
    return {r, 4};
  }
  return {kRuneError, 1};
}

inline void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace calvane
