#include "base/time.h"

#include <chrono>
#include <cstdio>
#include <limits>

#include "base/error.h"

namespace tw {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

// "YYYY-MM-DDTHH:MM:SS" of the whole second containing t; *frac_ns receives
// the nanoseconds into that second.
std::string FormatSeconds(WallTime t, int64_t* frac_ns) {
  // Plain integer arithmetic: converting the day or the second back to
  // nanoseconds overflows for the times before the first whole second that
  // WallTime holds (1677-09-21T00:12:43.145224192Z).
  const int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t total_secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --total_secs;
  }
  int64_t day = total_secs / 86400;
  int64_t secs = total_secs % 86400;
  if (secs < 0) {
    secs += 86400;
    --day;
  }
  *frac_ns = frac;
  const std::chrono::year_month_day ymd{sys_days(days(day))};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

// Reads exactly n decimal digits at s[pos..]; -1 when they are not digits.
int Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string FormatRFC3339(WallTime t) {
  int64_t frac = 0;
  return FormatSeconds(t, &frac) + "Z";
}

std::string FormatRFC3339Millis(WallTime t) {
  int64_t frac = 0;
  std::string out = FormatSeconds(t, &frac);
  char buf[8];
  std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(frac / 1'000'000));
  return out + buf + "Z";
}

std::string FormatRFC3339Nano(WallTime t) {
  int64_t frac = 0;
  std::string out = FormatSeconds(t, &frac);
  if (frac != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

Result<WallTime> ParseRFC3339(std::string_view text) {
  auto fail = [&](const char* reason) { return Errorf("parsing time %q: %s", text, reason); };
  const std::string_view s = text;
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return fail("not in RFC 3339 format");
  }
  const int year = Digits(s, 0, 4);
  const int month = Digits(s, 5, 2);
  const int day = Digits(s, 8, 2);
  const int hour = Digits(s, 11, 2);
  const int minute = Digits(s, 14, 2);
  const int second = Digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
    return fail("not in RFC 3339 format");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++digits > 9) return fail("more than nine fraction digits");
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (digits == 0) return fail("not in RFC 3339 format");
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  int64_t offset_seconds = 0;
  std::string_view zone = s.substr(pos);
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
      return fail("not in RFC 3339 format");
    }
    const int zh = Digits(zone, 1, 2);
    const int zm = Digits(zone, 4, 2);
    if (zh < 0 || zm < 0) return fail("not in RFC 3339 format");
    if (zh > 23 || zm > 59) return fail("time zone offset out of range");
    offset_seconds = (zh * 60 + zm) * 60;
    if (zone[0] == '-') offset_seconds = -offset_seconds;
  }

  const int64_t day_number = sys_days(ymd).time_since_epoch().count();
  int64_t secs = day_number * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  // WallTime counts nanoseconds in 64 bits: 1677-09-21T00:12:43.145224192Z
  // to 2262-04-11T23:47:16.854775807Z. Before 1970 the fraction is taken from
  // the next second so that the first second of the range fits too.
  if (secs < 0 && nanos > 0) {
    ++secs;
    nanos -= 1'000'000'000;
  }
  int64_t total = 0;
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &total) || __builtin_add_overflow(total, nanos, &total)) {
    return fail("time out of range");
  }
  return WallTime(std::chrono::duration_cast<WallTime::duration>(nanoseconds(total)));
}

}  // namespace tw
