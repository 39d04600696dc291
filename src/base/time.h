#pragma once

// Points in time. WallTime functions read and write RFC 3339 timestamps in
// UTC ("Z"). Time is an instant from year 1 to 9999 together with the UTC
// offset and zone it is seen in, so stored records keep the offset they were
// written with and the zero time "0001-01-01T00:00:00Z" can be held. Zones
// (UTC, fixed offsets, the local zone and IANA zones from the system's
// tzdata) and civil dates live here too.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace tw {

// "2026-12-17T18:48:57Z": whole seconds, the fraction dropped (rounded down).
std::string FormatRFC3339(WallTime t);
// "2026-12-17T18:48:57.120Z": always three fraction digits, for logs.
std::string FormatRFC3339Millis(WallTime t);
// "2026-12-17T18:48:57.12Z": up to nine fraction digits with trailing zeros
// (and a bare dot) removed, like Go's RFC3339Nano.
std::string FormatRFC3339Nano(WallTime t);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" with up to nine
// fraction digits and any offset, converting to UTC. Fields are range
// checked (the day against its month, no leap second). Fails with
// "parsing time \"<text>\": <reason>"; times that WallTime cannot hold
// (it spans about 1678 to 2262) fail with "time out of range" rather than
// wrapping around.
Result<WallTime> ParseRFC3339(std::string_view text);

struct ZoneData;
class Time;
struct CivilDate;

// A time zone: UTC, a fixed offset, or a named zone of the IANA database
// whose offsets and abbreviations come from the system's tzdata. A cheap
// value; every zone it refers to lives as long as the process. Thread-safe.
class Zone {
 public:
  // UTC.
  Zone() = default;
  static Zone UTC() { return Zone(); }
  // A zone always offset_seconds east of UTC. With an empty name its
  // abbreviation is the offset as "+0100"; otherwise the name.
  static Zone Fixed(std::string_view name, int offset_seconds);
  // The IANA zone of that name ("America/New_York"). Fails with
  // "unknown time zone \"<name>\"" for a name the database lacks (or
  // "load time zone \"<name>\": <cause>" when its data cannot be read).
  static Result<Zone> Named(std::string_view name);
  // The local zone: the zone TZ names (a leading ':' and a
  // ".../zoneinfo/" prefix are dropped; empty means UTC), else the one
  // /etc/localtime links to, else UTC, as is the case when TZ names no zone
  // the database knows. Read once; ResetLocal() reads it again (for tests
  // that change TZ).
  static Zone Local();
  static void ResetLocal();

  // "UTC", the IANA name, or the name given to Fixed ("" when none).
  std::string Name() const;

 private:
  friend class Time;
  friend Time StartOfDay(CivilDate date, const Zone& zone);
  Zone(const ZoneData* data, int32_t offset) : data_(data), offset_(offset) {}
  // Seconds east of UTC in effect at the instant.
  int32_t OffsetAt(int64_t unix_seconds) const;
  std::string AbbreviationAt(int64_t unix_seconds, int32_t offset) const;
  // The instant of a local clock time (seconds since 1970-01-01T00:00:00 on
  // the local clock) under the gap and overlap rules of Time::FromLocal, or
  // with first_instant the end of a gap rather than the time moved forward.
  int64_t LocalToUnix(int64_t local_seconds, bool first_instant) const;

  const ZoneData* data_ = nullptr;  // nullptr is UTC
  int32_t offset_ = 0;              // of an unnamed fixed zone
};

enum class Weekday { kSunday, kMonday, kTuesday, kWednesday, kThursday, kFriday, kSaturday };

// A calendar date of the proleptic Gregorian calendar, in no zone.
struct CivilDate {
  int year = 1;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to the days of the month

  // Reads "YYYY-MM-DD" (years 0001 to 9999, the day checked against its
  // month). Fails with "parsing date \"<text>\": <reason>".
  static Result<CivilDate> Parse(std::string_view text);
  // "YYYY-MM-DD".
  std::string String() const;
  // The date n days later (earlier for n < 0).
  CivilDate AddDays(int64_t n) const;
  Weekday GetWeekday() const;
  int DaysInMonth() const;

  friend auto operator<=>(const CivilDate&, const CivilDate&) = default;
};

// The number of days from `from` to `to` (negative when `to` comes first).
int64_t DaysBetween(CivilDate from, CivilDate to);
// 28 to 31; 0 for a month outside 1 to 12.
int DaysInMonth(int year, int month);

// An instant with nanoseconds, seen in a zone with the UTC offset that zone
// has at that instant. The default value is the zero time,
// 0001-01-01T00:00:00Z. Comparisons compare instants only:
// 10:00+08:00 equals 02:00Z.
class Time {
 public:
  Time() = default;
  // The same instant, in UTC. Every WallTime fits.
  static Time FromWallTime(WallTime t);
  // The instant that the clock time shows on that date in the zone. The
  // fields add up (hour 24 is the next day's midnight). A clock time that a
  // forward change skips (02:30 on a day that jumps from 02:00 to 03:00) is
  // moved forward by the length of the gap (03:30); one that a backward
  // change shows twice takes the earlier instant.
  static Time FromLocal(CivilDate date, int hour, int minute, int second, int nanosecond, const Zone& zone);
  // Reads the form of ParseRFC3339(std::string_view) above, keeping the
  // offset: "Z" gives UTC, any other offset an unnamed fixed zone. Times
  // before year 1 or after 9999 in UTC fail with "time out of range".
  static Result<Time> ParseRFC3339(std::string_view text);

  // The same instant as a WallTime; fails outside what WallTime holds
  // (1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z).
  Result<WallTime> ToWallTime() const;
  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }

  // The same instant in another zone.
  Time In(const Zone& zone) const;
  Zone GetZone() const { return Zone(zone_, offset_); }
  // Seconds east of UTC in effect at this instant in its zone.
  int OffsetSeconds() const { return offset_; }
  // "UTC", "EDT", "CST", or the offset as "+0100" for an unnamed fixed zone.
  std::string ZoneAbbreviation() const;
  // The date this instant falls on in its zone.
  CivilDate Date() const;
  int64_t UnixSeconds() const { return sec_; }
  int Nanosecond() const { return nsec_; }

  // The instant d later, in the same zone.
  Time Add(Duration d) const;
  // this minus u, saturated at the limits of Duration (about 292 years).
  Duration Sub(const Time& u) const;

  // "2026-03-01T10:00:00.5+08:00": local clock time, the fraction with its
  // trailing zeros removed (none when zero), then "Z" for offset 0 or the
  // offset to the minute.
  std::string FormatRFC3339Nano() const;
  // "2026-03-01 10:00:00.5 +0800 CST": date, clock time with the fraction
  // as above, offset, zone abbreviation.
  std::string String() const;

  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  friend Time StartOfDay(CivilDate date, const Zone& zone);
  static constexpr int64_t kZeroUnixSeconds = -62'135'596'800;  // 0001-01-01T00:00:00Z
  Time(int64_t sec, int32_t nsec, int32_t offset, const ZoneData* zone)
      : sec_(sec), nsec_(nsec), offset_(offset), zone_(zone) {}

  int64_t sec_ = kZeroUnixSeconds;  // since 1970-01-01T00:00:00Z
  int32_t nsec_ = 0;                // 0 to 999'999'999
  int32_t offset_ = 0;
  const ZoneData* zone_ = nullptr;  // nullptr is UTC
};

// The start of that date in the zone (its first instant: midnight, or the
// end of a gap that skips midnight).
Time StartOfDay(CivilDate date, const Zone& zone);

// The clock's instant in the local zone.
Time LocalNow(const Clock& clock);

}  // namespace tw
