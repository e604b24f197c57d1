/*
 * Quotes, formats, splits, parses and encodes text without keeping any state between calls. The
 * functions that care about characters (Quote, UnicodeFields, ToValidUTF8, EscapeControl) walk the
 * input with DecodeRune and move on by the size it returns, taking kRuneError with size 1 to mean
 * one invalid byte. The others work on single bytes and know only ASCII letters and spaces.
 * DurationText builds its result backwards through FmtFrac and FmtInt, and Base64Encode and
 * Base64Decode share one alphabet table.
 */
#include "base/text.h"

#include <charconv>
#include <cstring>
#include <chrono>

#include <fmt/core.h>

#include "base/utf8.h"

namespace calvane {

namespace {

// Decides which code points Quote copies as they are. Beyond the control ranges it refuses
// characters that are invisible or change the layout, such as U+202E, which reverses the text
// direction, so that quoted text shows what it holds. U+00A0 passes, as the C1 range ends just
// before it.
bool IsPrintRune(uint32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r >= 0x80 && r < 0xa0) return false;
  if (r == 0xad) return false;  // soft hyphen
  if (r >= 0x2028 && r <= 0x202e) return false;
  if (r >= 0x2060 && r <= 0x206f) return false;
  if (r == 0xfeff || r == 0xfff9 || r == 0xfffa || r == 0xfffb) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  if (r >= 0xd800 && r <= 0xdfff) return false;
  return r <= 0x10ffff;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto [r, size] = DecodeRune(s.substr(i));
    // The size tells a bad byte from a properly encoded kRuneError, which takes more than one
    // byte. Only the bad byte is skipped, so decoding resumes at the very next one: a lone 0xff
    // becomes \xff.
    if (r == kRuneError && size == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    // Must come before the print test, since both characters are printable and would otherwise be
    // copied bare and end or garble the quoted text.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7f) {
            out += fmt::format("\\x{:02x}", r);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    i += size;
  }
  out += '"';
  return out;
}

namespace {

// Writes the fraction of v/10^prec, dropping trailing zeros; returns v/10^prec.
uint64_t FmtFrac(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    // Digits come lowest first, so print stays false through the trailing zeros and then stays
    // true. With v = 1500000 and prec = 6, five zeros are dropped, "5" and "." are appended and 1
    // is returned; with v = 2000000 nothing is appended, not even the point.
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

// Appends the digits lowest first, for the caller to reverse. Zero needs its own case because the
// loop would write nothing.
void FmtInt(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

// Below one second a single unit with a fraction is used, from there on hours, minutes and
// seconds. 90 seconds builds "s03m1", which reverses to "1m30s". Once a larger unit is present the
// smaller ones are written even when zero, as in "1h0m0s".
std::string DurationText(std::chrono::nanoseconds d) {
  // Built from the smallest unit up, then reversed.
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating the smallest int64_t directly would overflow, so 1 is added before the negation and
  // again after it, in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string rev;
  if (u < 1000000000ULL) {
    int prec = 0;
    rev += 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      rev += 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The final reversal goes byte by byte, so the two UTF-8 bytes of the sign are stored in
      // swapped order here.
      rev += "\xb5\xc2";  // "µ" reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = FmtFrac(rev, u, prec);
    FmtInt(rev, u);
  } else {
    rev += 's';
    u = FmtFrac(rev, u, 9);
    FmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      FmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        FmtInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The result is a view into s and is valid only as long as the caller's buffer; TrimSpaceCopy
// gives an owned string. The second loop stops at b, so text of white space alone gives an empty
// view.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) b++;
  while (e > b && IsSpace(s[e - 1])) e--;
  return s.substr(b, e - b);
}

std::string TrimSpaceCopy(std::string_view s) { return std::string(TrimSpace(s)); }

// Only A to Z change. Bytes of 0x80 and above are left alone, which keeps UTF-8 sequences whole
// and the result free of any locale. EqualFold inherits this: "É" and "é" do not match.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // find would match an empty separator at every position without moving on, so this case splits
  // into single bytes instead. Empty input then gives no elements.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    // Separators next to each other or at the ends give empty elements: "a,,b" gives "a", "" and
    // "b".
    start = p + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) i++;
    size_t b = i;
    while (i < s.size() && !IsSpace(s[i])) i++;
    // After trailing white space the last round finds no field, and this test keeps an empty one
    // out.
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xa0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

std::vector<std::string> UnicodeFields(std::string_view s) {
  std::vector<std::string> out;
  std::string field;
  while (!s.empty()) {
    auto [r, size] = DecodeRune(s);
    // An invalid byte is never taken as a space, so it stays in the field unchanged.
    bool invalid = r == kRuneError && size == 1;
    if (!invalid && IsUnicodeSpace(r)) {
      if (!field.empty()) out.push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is cleared before the next field is
      // gathered.
      field.clear();
    } else {
      field.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
  if (!field.empty()) out.push_back(std::move(field));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars takes a minus sign but no plus, so a plus is removed first.
  if (s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops without an error at the first character that does not fit, hence the check of
  // the end pointer: "12x" gives nullopt. A value beyond 64 bits sets ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> ParseUint64(std::string_view s) {
  // Signs are refused outright, so "+5", which ParseInt64 takes, gives nullopt here.
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  // Writing the bound as i + 2 avoids data.size() - 2, which would wrap around for inputs shorter
  // than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte left over fills two characters, two bytes fill three, with zero bits at the end and
  // "=" up to four. "M" (0x4d) gives the indexes 19 and 16, so "TQ==".
  if (i + 1 == data.size()) {
    uint32_t v = b(i) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  int map[256];
  for (int& m : map) m = -1;
  // Inverts the alphabet; characters outside it keep -1, which is how they are found below.
  for (int k = 0; k < 64; k++) map[static_cast<unsigned char>(kB64[k])] = k;
  if (text.size() % 4 != 0) return Fail("illegal base64 data: bad length");
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = text[i + k];
      // Padding counts only as the third or fourth character of the last group. Anywhere else "="
      // is looked up in the map and fails as an illegal character.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        pad++;
        continue;
      }
      // Once a "=" was seen only another may follow, so "TQ=A" fails here.
      if (pad) return Fail("illegal base64 data: misplaced padding");
      v[k] = map[static_cast<unsigned char>(c)];
      if (v[k] < 0) return Fail(fmt::format("illegal base64 data at input byte {}", i + k));
    }
    uint32_t x = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((x >> 16) & 0xff);
    // Each "=" drops one output byte: "TQ==" has pad 2 and yields only 0x4d.
    if (pad < 2) out += static_cast<char>((x >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(x & 0xff);
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Base32Encode(std::string_view data) {
  static const char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint64_t buffer = 0;
  int bits = 0;
  for (unsigned char c : data) {
    // Old bits may be shifted out at the top without harm: at most 4 are pending when a byte
    // arrives, so only the lowest 12 matter.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kB32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The remaining 1 to 4 bits are filled up with zeros on the right. "f" (0x66) gives 01100 and
  // then 110 as 11000, so "MY".
  if (bits > 0) out += kB32[(buffer << (5 - bits)) & 31];
  return out;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, size] = DecodeRune(s.substr(i));
    if (r == kRuneError && size == 1) {
      // These are the UTF-8 bytes of U+FFFD. Each invalid byte gets its own, so two bad bytes in a
      // row give two.
      out += "\xef\xbf\xbd";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

// Unlike Quote, this adds no quotes and leaves backslashes alone, so the result is for reading and
// cannot be turned back into the input.
std::string EscapeControl(std::string_view s, bool keep_newlines) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto [r, size] = DecodeRune(s.substr(i));
    if (r == kRuneError && size == 1) {
      out += "\xef\xbf\xbd";
    } else if (r == '\n' && keep_newlines) {
      out += '\n';
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x20 || r == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if ((r >= 0x80 && r <= 0x9f) || r == 0x2028 || r == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

}  // namespace calvane
