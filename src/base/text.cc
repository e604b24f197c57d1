#include "base/text.h"

#include <charconv>
#include <cstring>
#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/core.h>

#include "base/utf8.h"

namespace calvane {

namespace {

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
    if (r == kRuneError && size == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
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
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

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

std::string DurationText(std::chrono::nanoseconds d) {
  // Built from the smallest unit up, then reversed.
  int64_t n = d.count();
  bool neg = n < 0;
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

namespace {

// A date and time of day in the proleptic Gregorian calendar.
struct Civil {
  int year, month, day, hour, minute, second;
};

int64_t SecondsFromCivil(const Civil& c) {
  using namespace std::chrono;
  const sys_days d{year_month_day{year{c.year}, month{static_cast<unsigned>(c.month)},
                                  day{static_cast<unsigned>(c.day)}}};
  return d.time_since_epoch().count() * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

Civil CivilFromSeconds(int64_t secs) {
  using namespace std::chrono;
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rest = secs - days * 86400;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(rest / 3600),
          static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60)};
}

// The local time zone's offset from UTC at secs, from the C library's
// local time (the only portable way to the system's zone rules); 0 where
// the library has no answer.
long LocalOffsetSeconds(int64_t secs) {
  static std::mutex mu;
  const time_t tt = static_cast<time_t>(secs);
  std::lock_guard lock(mu);
  const struct tm* local = std::localtime(&tt);
  if (!local) return 0;
  const Civil c{local->tm_year + 1900, local->tm_mon + 1, local->tm_mday,
                local->tm_hour,        local->tm_min,     local->tm_sec};
  return static_cast<long>(SecondsFromCivil(c) - secs);
}

std::string FormatTime(Time t, bool utc) {
  if (IsZeroTime(t)) return "0001-01-01T00:00:00Z";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  long offset = utc ? 0 : LocalOffsetSeconds(secs);
  const Civil c = CivilFromSeconds(secs + offset);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (offset == 0) {
    out += "Z";
  } else {
    char sign = offset < 0 ? '-' : '+';
    long a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a % 3600) / 60);
  }
  return out;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::string FormatRFC3339Nano(Time t) { return FormatTime(t, false); }
std::string FormatRFC3339NanoUTC(Time t) { return FormatTime(t, true); }

std::string FormatLocalMinute(Time t) {
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const Civil c = CivilFromSeconds(secs + LocalOffsetSeconds(secs));
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute);
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("parsing time {}: invalid RFC 3339 time", Quote(s))); };
  if (s == "0001-01-01T00:00:00Z") return Time{};
  if (s.size() < 20) return bad();
  auto num = [&](size_t pos, size_t len) -> int {
    int v = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int year = num(0, 4), mon = num(5, 2), day = num(8, 2), hh = num(11, 2), mm = num(14, 2), ss = num(17, 2);
  if (year < 0 || mon < 1 || day < 1 || hh < 0 || mm < 0 || ss < 0 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return bad();
  // timegm would quietly carry 2024-13-45T25:61:61 into a later date.
  if (mon > 12 || day > DaysInMonth(year, mon) || hh > 23 || mm > 59 || ss > 59) return bad();
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) {
        frac = frac * 10 + (s[i] - '0');
        digits++;
      }
      i++;
    }
    if (digits == 0) return bad();
    while (digits < 9) {
      frac *= 10;
      digits++;
    }
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = num(i + 1, 2), om = num(i + 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  int64_t secs = SecondsFromCivil({year, mon, day, hh, mm, ss}) - offset;
  auto d = std::chrono::seconds(secs) + std::chrono::nanoseconds(frac);
  return Time(std::chrono::duration_cast<Time::duration>(d));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) b++;
  while (e > b && IsSpace(s[e - 1])) e--;
  return s.substr(b, e - b);
}

std::string TrimSpaceCopy(std::string_view s) { return std::string(TrimSpace(s)); }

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
    bool invalid = r == kRuneError && size == 1;
    if (!invalid && IsUnicodeSpace(r)) {
      if (!field.empty()) out.push_back(std::move(field));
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
  if (s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> ParseUint64(std::string_view s) {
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
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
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
  for (int k = 0; k < 64; k++) map[static_cast<unsigned char>(kB64[k])] = k;
  if (text.size() % 4 != 0) return Fail("illegal base64 data: bad length");
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        pad++;
        continue;
      }
      if (pad) return Fail("illegal base64 data: misplaced padding");
      v[k] = map[static_cast<unsigned char>(c)];
      if (v[k] < 0) return Fail(fmt::format("illegal base64 data at input byte {}", i + k));
    }
    uint32_t x = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((x >> 16) & 0xff);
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
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kB32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kB32[(buffer << (5 - bits)) & 31];
  return out;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, size] = DecodeRune(s.substr(i));
    if (r == kRuneError && size == 1) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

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
