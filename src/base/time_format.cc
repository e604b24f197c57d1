/*
 * Converts between points in time and RFC 3339 or minute text, doing the calendar arithmetic on
 * seconds since 1970. Formatting splits off the fraction, shifts the seconds by the zone offset
 * and breaks them into a Civil, while parsing checks the fields, builds the seconds from a Civil
 * and subtracts the offset. The zero Time has a fixed text of its own in both directions.
 * LocalOffsetSeconds is the only part that asks the system and needs a lock.
 */
#include "base/time_format.h"

#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/core.h>

#include "base/text.h"

namespace calvane {

namespace {

// A date and time of day in the proleptic Gregorian calendar.
struct Civil {
  // Month and day count from 1 and the year is the full number, unlike struct tm, so values from
  // there must be shifted first.
  int year, month, day, hour, minute, second;
};

// Reads c as UTC and does not check its ranges; callers pass valid fields. 1970-01-02T00:00:01 is
// day 1 and gives 86401.
int64_t SecondsFromCivil(const Civil& c) {
  using namespace std::chrono;
  const sys_days d{year_month_day{year{c.year}, month{static_cast<unsigned>(c.month)},
                                  day{static_cast<unsigned>(c.day)}}};
  return d.time_since_epoch().count() * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

Civil CivilFromSeconds(int64_t secs) {
  using namespace std::chrono;
  // Rounds down, also before 1970, so that rest stays within 0 to 86399. For secs = -1, days is -1
  // and rest is 86399, which is 1969-12-31 23:59:59; plain division would give day 0 and a
  // negative time.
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
  // localtime returns a pointer to storage shared by all its calls, so the lock is held until the
  // fields have been copied into c.
  static std::mutex mu;
  const time_t tt = static_cast<time_t>(secs);
  std::lock_guard lock(mu);
  const struct tm* local = std::localtime(&tt);
  if (!local) return 0;
  const Civil c{local->tm_year + 1900, local->tm_mon + 1, local->tm_mday,
                local->tm_hour,        local->tm_min,     local->tm_sec};
  // The local wall clock is read as if it were UTC, and the difference is the offset: at secs = 0
  // in a zone two hours ahead it reads 02:00, which gives 7200.
  return static_cast<long>(SecondsFromCivil(c) - secs);
}

std::string FormatTime(Time t, bool utc) {
  if (IsZeroTime(t)) return "0001-01-01T00:00:00Z";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so a time before 1970 leaves a negative fraction. Half a second
  // before the epoch gives secs 0 and frac -500000000, corrected to -1 and 500000000.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  long offset = utc ? 0 : LocalOffsetSeconds(secs);
  const Civil c = CivilFromSeconds(secs + offset);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (frac != 0) {
    // The leading zeros are part of the value: 5000000 ns is padded to "005000000" and then
    // trimmed to ".005".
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

// month indexes the table, so it must be 1 to 12; ParseRFC3339 checks that before it calls. 2000
// is a leap year, 1900 is not.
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
  // Gives -1 when a character is not a digit, which the range checks then refuse. It does not
  // check the length of s; the tests before each use do.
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
      // Digits after the ninth are read but dropped, so finer fractions are cut, not rounded.
      // Shorter ones are scaled up below: ".5" becomes 500000000.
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
  // The text holds local time, so the offset is taken off to reach UTC: 02:00 at +02:00 is 00:00.
  int64_t secs = SecondsFromCivil({year, mon, day, hh, mm, ss}) - offset;
  auto d = std::chrono::seconds(secs) + std::chrono::nanoseconds(frac);
  return Time(std::chrono::duration_cast<Time::duration>(d));
}

}  // namespace calvane
