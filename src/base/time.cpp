/*
 * Converts between instants, civil dates and text with 64-bit integer arithmetic. Dates pass
 * through a count of days from 1970-01-01, which daysFromCivil and civilFromDays build and take
 * apart, and weekdays, date differences and local clock times are derived from that count. Text is
 * read by parseFields, whose result becomes a WallTime after an overflow check or a Time after a
 * range check. A Time keeps UTC seconds, nanoseconds that count forward from them, and the offset
 * of its zone. In looks that offset up, so the methods that compute a new instant end with it.
 */
#include "base/time.h"

#include <chrono>
#include <cstdio>
#include <cstring>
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
  // Division truncates toward zero, so times before 1970 leave a negative remainder. Borrowing one
  // second keeps the fraction at 0 to 999'999'999: ns = -1 gives second 0 and fraction -1 at
  // first, then second -1 and fraction 999'999'999.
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

// Rounds down where / rounds toward zero: floorDiv(-1, 86400) is -1, so the second before 1970
// falls on the day before it. For b > 0 the remainder a - q * b is then 0 to b - 1.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool leapYear(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Days since 1970-01-01 of a proleptic Gregorian date; a month outside 1 to
// 12 or a day outside its month counts on into the next ones.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Month 13 carries into January of the next year, and month 0 becomes December of the year
  // before. Both lines need the quotient of the original month, so y has to change before m.
  y += floorDiv(m - 1, 12);
  m -= floorDiv(m - 1, 12) * 12;
  // Years counted from March, so that the leap day ends the year.
  if (m <= 2) --y;
  // The calendar repeats every 400 years, or 146097 days. Rounding the era down keeps yoe at 0 to
  // 399 for negative years too.
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01, y is 1969, era 4,
  // yoe 369 and doe 135080, so 584388 + 135080 - 719468 gives 0. The day is added last and
  // unchecked, which lets it run past its month.
  return era * 146097 + doe - 719468 + (d - 1);
}

// Inverse of daysFromCivil: splits the day count into 400-year era, March-based year, month and
// day. The year is cast to int, so z has to stand for a year that int holds.
CivilDate civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. On the last day of an era, doe = 146096, this
  // is (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 400, a year too far.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return CivilDate{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)};
}

char* write2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// The year with at least four digits (and a sign before year 0).
char* writeDate(char* p, int year, int month, int day) {
  if (year >= 0 && year <= 9999) {
    p = write2(p, year / 100);
    p = write2(p, year % 100);
  } else {
    p += std::snprintf(p, 16, "%05d", year);
  }
  *p++ = '-';
  p = write2(p, month);
  *p++ = '-';
  return write2(p, day);
}

// "YYYY-MM-DD<sep>HH:MM:SS[.fraction]" of local seconds, the fraction with
// its trailing zeros removed.
char* writeClock(char* p, int64_t local, int32_t nanos, char sep) {
  // local is UTC seconds plus the zone offset, so splitting it gives the clock reading in that
  // zone. Rounding down keeps secs at 0 to 86399 before 1970.
  const int64_t day = floorDiv(local, 86400);
  const int64_t secs = local - day * 86400;
  const CivilDate d = civilFromDays(day);
  p = writeDate(p, d.year, d.month, d.day);
  *p++ = sep;
  p = write2(p, static_cast<int>(secs / 3600));
  *p++ = ':';
  p = write2(p, static_cast<int>(secs / 60 % 60));
  *p++ = ':';
  p = write2(p, static_cast<int>(secs % 60));
  if (nanos != 0) {
    *p++ = '.';
    char digits[9];
    int v = nanos;
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int n = 9;
    while (digits[n - 1] == '0') --n;
    std::memcpy(p, digits, static_cast<size_t>(n));
    p += n;
  }
  return p;
}

// "+08:00" (colon) or "+0800"; seconds of the offset are dropped.
char* writeOffset(char* p, int32_t offset, bool colon) {
  // The sign comes from whole minutes, so an offset of -30 seconds is written with '+' and zeros.
  // -19800 is -330 minutes and gives "-05:30" with the colon.
  int32_t minutes = offset / 60;
  *p++ = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  p = write2(p, minutes / 60 % 100);
  if (colon) *p++ = ':';
  return write2(p, minutes % 60);
}

// 9999-12-31T23:59:59Z
constexpr int64_t kLastUnixSeconds = 253'402'300'799;

// What parseFields read. unix_seconds has the offset already taken off, while offset is kept for
// showing the time as it was written. nanos counts forward from unix_seconds, before 1970 as well.
struct rfc3339Fields {
  int64_t unix_seconds = 0;
  int32_t nanos = 0;
  int32_t offset = 0;
  bool utc = false;  // written with "Z"
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; returns the
// reason it is refused, or nullptr.
const char* parseFields(std::string_view s, rfc3339Fields* out) {
  // The shortest full form has 20 characters, 19 up to the seconds and a "Z". The length is tested
  // first, which also makes s[19] below valid.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return "not in RFC 3339 format";
  }
  const int year = Digits(s, 0, 4);
  const int month = Digits(s, 5, 2);
  const int day = Digits(s, 8, 2);
  const int hour = Digits(s, 11, 2);
  const int minute = Digits(s, 14, 2);
  const int second = Digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
    return "not in RFC 3339 format";
  }
  if (month < 1 || month > 12) return "month out of range";
  if (day < 1 || day > DaysInMonth(year, month)) return "day out of range";
  if (hour > 23) return "hour out of range";
  if (minute > 59) return "minute out of range";
  if (second > 59) return "second out of range";

  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++digits > 9) return "more than nine fraction digits";
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (digits == 0) return "not in RFC 3339 format";
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  int32_t offset = 0;
  const std::string_view zone = s.substr(pos);
  const bool utc = zone == "Z";
  if (!utc) {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
      return "not in RFC 3339 format";
    }
    const int zh = Digits(zone, 1, 2);
    const int zm = Digits(zone, 4, 2);
    if (zh < 0 || zm < 0) return "not in RFC 3339 format";
    if (zh > 23 || zm > 59) return "time zone offset out of range";
    offset = (zh * 60 + zm) * 60;
    if (zone[0] == '-') offset = -offset;
  }
  // Local time minus offset is UTC: 02:48:57+08:00 on the 18th is 18:48:57Z on the 17th.
  out->unix_seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  out->nanos = nanos;
  out->offset = offset;
  out->utc = utc;
  return nullptr;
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
  rfc3339Fields f;
  if (const char* reason = parseFields(text, &f)) return Errorf("parsing time %q: %s", text, reason);
  int64_t secs = f.unix_seconds;
  int64_t nanos = f.nanos;
  // WallTime counts nanoseconds in 64 bits: 1677-09-21T00:12:43.145224192Z
  // to 2262-04-11T23:47:16.854775807Z. Before 1970 the fraction is taken from
  // the next second so that the first second of the range fits too.
  if (secs < 0 && nanos > 0) {
    // For the earliest WallTime, -9'223'372'037 s + 145'224'192 ns becomes -9'223'372'036 s -
    // 854'775'808 ns. The first count of seconds times 10^9 does not fit in 64 bits, the second
    // does.
    ++secs;
    nanos -= 1'000'000'000;
  }
  int64_t total = 0;
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &total) || __builtin_add_overflow(total, nanos, &total)) {
    return Errorf("parsing time %q: time out of range", text);
  }
  return WallTime(std::chrono::duration_cast<WallTime::duration>(nanoseconds(total)));
}

// ---- Time ----

Time Time::FromWallTime(WallTime t) {
  const int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --sec;
  }
  return Time(sec, static_cast<int32_t>(frac), 0, nullptr);
}

Result<WallTime> Time::ToWallTime() const {
  int64_t secs = sec_;
  int64_t nanos = nsec_;
  if (secs < 0 && nanos > 0) {
    ++secs;
    nanos -= 1'000'000'000;
  }
  int64_t total = 0;
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &total) || __builtin_add_overflow(total, nanos, &total)) {
    return Errorf(
        "time %s is outside the range of WallTime (1677-09-21T00:12:43.145224192Z to "
        "2262-04-11T23:47:16.854775807Z)",
        FormatRFC3339Nano());
  }
  return WallTime(std::chrono::duration_cast<WallTime::duration>(nanoseconds(total)));
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  rfc3339Fields f;
  if (const char* reason = parseFields(text, &f)) return Errorf("parsing time %q: %s", text, reason);
  // The range holds for the UTC instant, not the year written: 0001-01-01T08:00:00+08:00 is the
  // zero time and passes, while 0001-01-01T00:00:00+00:01 is a minute too early.
  if (f.unix_seconds < kZeroUnixSeconds || f.unix_seconds > kLastUnixSeconds) {
    return Errorf("parsing time %q: time out of range", text);
  }
  // "Z" and "+00:00" give the same instant and offset but different zones, which shows in
  // ZoneAbbreviation.
  if (f.utc) return Time(f.unix_seconds, f.nanos, 0, nullptr);
  return Time(f.unix_seconds, f.nanos, f.offset, Zone::Fixed({}, f.offset).data_);
}

Time Time::FromLocal(CivilDate date, int hour, int minute, int second, int nanosecond, const Zone& zone) {
  int64_t local =
      daysFromCivil(date.year, date.month, date.day) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  int64_t ns = nanosecond;
  // Carries whole seconds out of the nanoseconds, negative ones too: -1 takes one second off and
  // leaves 999'999'999, since nsec_ must stay within 0 to 999'999'999.
  local += floorDiv(ns, 1'000'000'000);
  ns -= floorDiv(ns, 1'000'000'000) * 1'000'000'000;
  return Time(zone.LocalToUnix(local, false), static_cast<int32_t>(ns), 0, nullptr).In(zone);
}

Time Time::In(const Zone& zone) const {
  return Time(sec_, nsec_, zone.OffsetAt(sec_), zone.data_);
}

std::string Time::ZoneAbbreviation() const {
  return GetZone().AbbreviationAt(sec_, offset_);
}

CivilDate Time::Date() const {
  return civilFromDays(floorDiv(sec_ + offset_, 86400));
}

Time Time::Add(Duration d) const {
  const int64_t ns = d.count();
  int64_t sec = sec_ + ns / 1'000'000'000;
  // Quotient and remainder both carry the sign of d, so frac lies between -999'999'999 and
  // 1'999'999'998 and one correction is enough.
  int64_t frac = nsec_ + ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --sec;
  } else if (frac >= 1'000'000'000) {
    frac -= 1'000'000'000;
    ++sec;
  }
  // Going through In picks up a change of offset crossed on the way.
  return Time(sec, static_cast<int32_t>(frac), 0, nullptr).In(GetZone());
}

Duration Time::Sub(const Time& u) const {
  int64_t total = 0;
  if (__builtin_mul_overflow(sec_ - u.sec_, int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, int64_t{nsec_} - u.nsec_, &total)) {
    return *this < u ? Duration::min() : Duration::max();
  }
  return Duration(total);
}

std::string Time::FormatRFC3339Nano() const {
  char buf[48];
  char* p = writeClock(buf, sec_ + offset_, nsec_, 'T');
  if (offset_ == 0) {
    *p++ = 'Z';
  } else {
    p = writeOffset(p, offset_, true);
  }
  return std::string(buf, p);
}

std::string Time::String() const {
  char buf[48];
  char* p = writeClock(buf, sec_ + offset_, nsec_, ' ');
  *p++ = ' ';
  p = writeOffset(p, offset_, false);
  *p++ = ' ';
  std::string out(buf, p);
  out += ZoneAbbreviation();
  return out;
}

Time StartOfDay(CivilDate date, const Zone& zone) {
  const int64_t local = daysFromCivil(date.year, date.month, date.day) * 86400;
  // true asks for the end of a gap. If clocks jump from 23:30 to 00:30, the day starts at 00:30,
  // whereas FromLocal would move 00:00 forward to 01:00.
  return Time(zone.LocalToUnix(local, true), 0, 0, nullptr).In(zone);
}

Time LocalNow(const Clock& clock) {
  return Time::FromWallTime(clock.Now()).In(Zone::Local());
}

// ---- CivilDate ----

Result<CivilDate> CivilDate::Parse(std::string_view text) {
  auto fail = [&](const char* reason) { return Errorf("parsing date %q: %s", text, reason); };
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return fail("not in YYYY-MM-DD format");
  const int year = Digits(text, 0, 4);
  const int month = Digits(text, 5, 2);
  const int day = Digits(text, 8, 2);
  if (year < 0 || month < 0 || day < 0) return fail("not in YYYY-MM-DD format");
  if (year < 1) return fail("year out of range");
  if (month < 1 || month > 12) return fail("month out of range");
  // The tw:: is needed because the member DaysInMonth() hides the free function here.
  if (day < 1 || day > tw::DaysInMonth(year, month)) return fail("day out of range");
  return CivilDate{year, month, day};
}

std::string CivilDate::String() const {
  char buf[32];
  char* p = writeDate(buf, year, month, day);
  return std::string(buf, p);
}

CivilDate CivilDate::AddDays(int64_t n) const {
  return civilFromDays(daysFromCivil(year, month, day) + n);
}

Weekday CivilDate::GetWeekday() const {
  // 1970-01-01 was a Thursday.
  const int64_t d = daysFromCivil(year, month, day);
  // Takes off whole weeks so that the result is 0 (Sunday) to 6. Day 0 gives 4, Thursday; day 3
  // gives 3 - 7 + 4 = 0, Sunday; day -5 gives -5 + 7 + 4 = 6, Saturday.
  return static_cast<Weekday>(d - floorDiv(d + 4, 7) * 7 + 4);
}

int CivilDate::DaysInMonth() const {
  return tw::DaysInMonth(year, month);
}

int64_t DaysBetween(CivilDate from, CivilDate to) {
  return daysFromCivil(to.year, to.month, to.day) - daysFromCivil(from.year, from.month, from.day);
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && leapYear(year)) return 29;
  return kDays[month - 1];
}

}  // namespace tw
