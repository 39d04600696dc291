/*
 * Checks reading, writing and arithmetic of times, zones and dates, mostly with tables of cases
 * that are run in a loop. The cases sit at the edges: both ends of WallTime, years 1 and 9999,
 * fractions before 1970, leap days and changes of offset. Expected values are written out as text,
 * so a failure shows the clock reading that went wrong. Named zones are read from the system's
 * tzdata, and the tests of the local zone change the TZ variable of the process and put it back.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tw {
namespace {

using namespace std::chrono_literals;

// The instant nanos after unix_seconds. The parts are added, so At(-1, 500000000) is half a second
// before 1970, not one and a half.
WallTime At(int64_t unix_seconds, int64_t nanos = 0) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(unix_seconds) +
                                                                 std::chrono::nanoseconds(nanos)));
}

TEST(TimeTest, Format) {
  struct Case {
    WallTime t;
    const char* secs;
    const char* millis;
    const char* nano;
  };
  const Case cases[] = {
      {At(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z"},
      {At(1797533337), "2026-12-17T18:48:57Z", "2026-12-17T18:48:57.000Z", "2026-12-17T18:48:57Z"},
      {At(1797533337, 120000000), "2026-12-17T18:48:57Z", "2026-12-17T18:48:57.120Z", "2026-12-17T18:48:57.12Z"},
      {At(1797533337, 1), "2026-12-17T18:48:57Z", "2026-12-17T18:48:57.000Z", "2026-12-17T18:48:57.000000001Z"},
      {At(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z", "2000-02-29T00:00:00Z"},
      {At(-1, 500000000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.500Z", "1969-12-31T23:59:59.5Z"},
      // The ends of the range. Times of the first day that WallTime holds
      // only in part overflowed while being formatted, and the first and
      // last seconds were refused when read.
      {WallTime::min(), "1677-09-21T00:12:43Z", "1677-09-21T00:12:43.145Z", "1677-09-21T00:12:43.145224192Z"},
      {WallTime::min() + 2min, "1677-09-21T00:14:43Z", "1677-09-21T00:14:43.145Z", "1677-09-21T00:14:43.145224192Z"},
      {WallTime::max(), "2262-04-11T23:47:16Z", "2262-04-11T23:47:16.854Z", "2262-04-11T23:47:16.854775807Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.secs);
    EXPECT_EQ(FormatRFC3339Millis(c.t), c.millis);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    Result<WallTime> back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, c.t) << c.nano;
  }
}

// Offsets are taken off to reach UTC: 13:18:57-05:30 is 13:18:57 + 5:30 = 18:48:57Z. "-00:00"
// counts as offset 0, and a fraction of zeros equals none.
TEST(TimeTest, Parse) {
  struct Case {
    const char* text;
    WallTime want;
  };
  const Case cases[] = {
      {"2026-12-17T18:48:57Z", At(1797533337)},
      {"2026-12-18T02:48:57+08:00", At(1797533337)},
      {"2026-12-17T13:18:57-05:30", At(1797533337)},
      {"2026-12-17T18:48:57-00:00", At(1797533337)},
      {"2026-12-17T18:48:57.5Z", At(1797533337, 500000000)},
      {"2026-12-17T18:48:57.123456789+00:00", At(1797533337, 123456789)},
      {"2026-12-17T18:48:57.000Z", At(1797533337)},
      {"1970-01-01T00:00:00Z", At(0)},
      {"1969-12-31T23:59:59.999999999Z", At(-1, 999999999)},
      {"2024-02-29T23:59:59Z", At(1709251199)},
  };
  for (const Case& c : cases) {
    Result<WallTime> r = ParseRFC3339(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// The reason expected shows which check caught the text. The last five cases pass parseFields and
// fail on the 64-bit count of nanoseconds: 1677-09-21T00:12:43.145224191Z, one nanosecond below
// WallTime::min(), in the addition, and 2262-04-11T23:47:17Z already in the multiplication.
TEST(TimeTest, ParseErrors) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"", "not in RFC 3339 format"},
      {"2026-12-17", "not in RFC 3339 format"},
      {"2026-12-17 18:48:57Z", "not in RFC 3339 format"},
      {"2026-12-17t18:48:57Z", "not in RFC 3339 format"},
      {"2026-12-17T18:48:57", "not in RFC 3339 format"},
      {"2026-12-17T18:48:57z", "not in RFC 3339 format"},
      {"2026-12-17T18:48:57+0800", "not in RFC 3339 format"},
      {"2026-12-17T18:48:57+08", "not in RFC 3339 format"},
      {"2026-12-17T18:48:57.Z", "not in RFC 3339 format"},
      {"2026-12-17T18:48:57.1234567890Z", "more than nine fraction digits"},
      {"2026-12-17T18:48:57Zjunk", "not in RFC 3339 format"},
      {"2026-1a-17T18:48:57Z", "not in RFC 3339 format"},
      {"+026-12-17T18:48:57Z", "not in RFC 3339 format"},
      {"2026-13-17T18:48:57Z", "month out of range"},
      {"2026-00-17T18:48:57Z", "month out of range"},
      {"2025-02-29T18:48:57Z", "day out of range"},
      {"2026-04-31T18:48:57Z", "day out of range"},
      {"2026-12-00T18:48:57Z", "day out of range"},
      {"2026-12-17T24:00:00Z", "hour out of range"},
      {"2026-12-17T18:60:57Z", "minute out of range"},
      {"2026-12-17T18:48:60Z", "second out of range"},
      {"2026-12-17T18:48:57+24:00", "time zone offset out of range"},
      {"2026-12-17T18:48:57+08:60", "time zone offset out of range"},
      {"0001-01-01T00:00:00Z", "time out of range"},
      {"9999-12-31T23:59:59Z", "time out of range"},
      {"1677-09-21T00:12:43.145224191Z", "time out of range"},
      {"2262-04-11T23:47:16.854775808Z", "time out of range"},
      {"2262-04-11T23:47:17Z", "time out of range"},
  };
  for (const Case& c : cases) {
    Result<WallTime> r = ParseRFC3339(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), std::string("parsing time ") + Quote(c.text) + ": " + c.reason);
  }
}

// Time values written and read with their offset, and their default text form.
TEST(TimeValueTest, RFC3339AndText) {
  struct Case {
    const char* text;
    const char* rfc3339;  // written back
    const char* str;      // default text form
    int offset;
  };
  // An offset without a name appears twice in the text form, as number and as abbreviation: "+0800
  // +0800". "+00:00" likewise shows "+0000" there and not "UTC", though its RFC 3339 form ends in
  // "Z".
  const Case cases[] = {
      {"2026-03-01T10:00:00.5+08:00", "2026-03-01T10:00:00.5+08:00", "2026-03-01 10:00:00.5 +0800 +0800", 28800},
      {"2026-03-01T09:00:00Z", "2026-03-01T09:00:00Z", "2026-03-01 09:00:00 +0000 UTC", 0},
      {"2026-03-01T10:00:00+01:00", "2026-03-01T10:00:00+01:00", "2026-03-01 10:00:00 +0100 +0100", 3600},
      {"2026-03-01T10:00:00.120000-05:30", "2026-03-01T10:00:00.12-05:30", "2026-03-01 10:00:00.12 -0530 -0530",
       -19800},
      {"2026-03-01T10:00:00.000+00:00", "2026-03-01T10:00:00Z", "2026-03-01 10:00:00 +0000 +0000", 0},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01 00:00:00 +0000 UTC", 0},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", "9999-12-31 23:59:59.999999999 +0000 UTC",
       0},
      // In range as an instant, though the year written is 0.
      {"0000-12-31T23:30:00-01:00", "0000-12-31T23:30:00-01:00", "0000-12-31 23:30:00 -0100 -0100", -3600},
  };
  for (const Case& c : cases) {
    Result<Time> t = Time::ParseRFC3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->FormatRFC3339Nano(), c.rfc3339);
    EXPECT_EQ(t->String(), c.str);
    EXPECT_EQ(t->OffsetSeconds(), c.offset) << c.text;
    // Equality looks at the instant alone, so the offset needs its own check. The zone is not
    // compared: "+00:00" is written as "Z" and comes back as UTC.
    Result<Time> back = Time::ParseRFC3339(t->FormatRFC3339Nano());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *t);
    EXPECT_EQ(back->OffsetSeconds(), c.offset);
  }

  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T08:00:00+08:00")->IsZero());
  EXPECT_FALSE(Time::ParseRFC3339("0001-01-01T00:00:00.000000001Z")->IsZero());

  // Just outside the range once converted to UTC: 0001-01-01T00:00:00+00:01 is 23:59:00 on the
  // last day of year 0, and 9999-12-31T23:59:59-00:01 is 00:00:59 in year 10000.
  for (const char* text :
       {"0000-12-31T23:59:59.999999999Z", "0001-01-01T00:00:00+00:01", "9999-12-31T23:59:59-00:01"}) {
    Result<Time> t = Time::ParseRFC3339(text);
    ASSERT_FALSE(t.ok()) << text;
    EXPECT_EQ(t.error().Message(), std::string("parsing time ") + Quote(text) + ": time out of range");
  }
  // The reasons of the WallTime reader hold for Time too.
  EXPECT_EQ(Time::ParseRFC3339("2025-02-29T18:48:57Z").error().Message(),
            "parsing time \"2025-02-29T18:48:57Z\": day out of range");
}

// The offset plays no part in order, equality or difference, and one nanosecond is enough to tell
// two times apart.
TEST(TimeValueTest, ComparesInstants) {
  const Time shanghai = *Time::ParseRFC3339("2026-03-01T10:00:00+08:00");
  const Time utc = *Time::ParseRFC3339("2026-03-01T02:00:00Z");
  const Time later = *Time::ParseRFC3339("2026-03-01T02:00:00.000000001Z");
  EXPECT_EQ(shanghai, utc);
  EXPECT_LT(shanghai, later);
  EXPECT_GT(later, utc);
  EXPECT_EQ(later.Sub(shanghai), Duration(1));
  EXPECT_EQ(shanghai.Sub(later), Duration(-1));
  // Nearly 10000 years do not fit in a 64-bit count of nanoseconds, so the result stops at the
  // lower limit.
  EXPECT_EQ(Time().Sub(*Time::ParseRFC3339("9999-12-31T23:59:59Z")), Duration::min());
  EXPECT_EQ(utc.In(Zone::Fixed({}, 28800)).FormatRFC3339Nano(), "2026-03-01T10:00:00+08:00");
  EXPECT_EQ(shanghai.In(Zone::UTC()).FormatRFC3339Nano(), "2026-03-01T02:00:00Z");
  EXPECT_EQ(utc.In(Zone::Fixed("XST", -3600)).String(), "2026-03-01 01:00:00 -0100 XST");
}

// WallTime to Time and back has to be exact, with both formatters agreeing on the text. The values
// include the two ends and a fraction before 1970, where FromWallTime borrows a second and
// ToWallTime gives it back.
TEST(TimeValueTest, WallTimeConversions) {
  for (WallTime w : {WallTime::min(), At(-1, 500000000), At(1797533337, 1), WallTime::max()}) {
    Result<WallTime> back = Time::FromWallTime(w).ToWallTime();
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, w);
    EXPECT_EQ(Time::FromWallTime(w).FormatRFC3339Nano(), FormatRFC3339Nano(w));
  }
  EXPECT_EQ(Time().ToWallTime().error().Message(),
            "time 0001-01-01T00:00:00Z is outside the range of WallTime (1677-09-21T00:12:43.145224192Z to "
            "2262-04-11T23:47:16.854775807Z)");
  // Time holds these instants, so parsing succeeds and the conversion must fail. They lie one
  // nanosecond outside; the third is the same instant as the second, since 07:47:16 at +08:00 is
  // 23:47:16Z the day before.
  for (const char* text :
       {"1677-09-21T00:12:43.145224191Z", "2262-04-11T23:47:16.854775808Z", "2262-04-12T07:47:16.854775808+08:00"}) {
    EXPECT_FALSE(Time::ParseRFC3339(text)->ToWallTime().ok()) << text;
  }
}

// Runs with TZ set to a value and the local zone read again, then restores
// both.
class LocalZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, because setenv may invalidate the pointer that getenv returned. An
    // unset TZ leaves saved_ without a value.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    // Unset and empty differ: an empty TZ means UTC, while without TZ the system's own setting
    // counts. So a variable that was not set is removed again rather than set to "".
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Has to follow the change of TZ, since the local zone is kept between calls; otherwise later
    // tests would still see the zone of this one.
    Zone::ResetLocal();
  }
  void SetTZ(const char* value) {
    setenv("TZ", value, 1);
    Zone::ResetLocal();
  }
  std::optional<std::string> saved_;
};

// One instant, 2026-03-01T02:00:00.5Z, is shown under each TZ value. The cases cover a bare name,
// a leading ':', the zoneinfo prefix, an empty value, names of UTC, and an unknown name, which
// falls back to UTC. In New York it is still 21:00 the evening before.
TEST_F(LocalZoneTest, FromTZ) {
  struct Case {
    const char* tz;
    const char* name;
    const char* rfc3339;
    const char* str;
  };
  const Case cases[] = {
      {"Asia/Shanghai", "Asia/Shanghai", "2026-03-01T10:00:00.5+08:00", "2026-03-01 10:00:00.5 +0800 CST"},
      {":America/New_York", "America/New_York", "2026-02-28T21:00:00.5-05:00", "2026-02-28 21:00:00.5 -0500 EST"},
      {"/usr/share/zoneinfo/Europe/Paris", "Europe/Paris", "2026-03-01T03:00:00.5+01:00",
       "2026-03-01 03:00:00.5 +0100 CET"},
      {"", "UTC", "2026-03-01T02:00:00.5Z", "2026-03-01 02:00:00.5 +0000 UTC"},
      // Names of UTC answered without the time zone database, as it answers.
      {"Etc/UTC", "Etc/UTC", "2026-03-01T02:00:00.5Z", "2026-03-01 02:00:00.5 +0000 UTC"},
      {"/usr/share/zoneinfo/Etc/UTC", "Etc/UTC", "2026-03-01T02:00:00.5Z", "2026-03-01 02:00:00.5 +0000 UTC"},
      {"UTC", "UTC", "2026-03-01T02:00:00.5Z", "2026-03-01 02:00:00.5 +0000 UTC"},
      {"Not/AZone", "UTC", "2026-03-01T02:00:00.5Z", "2026-03-01 02:00:00.5 +0000 UTC"},
  };
  const FakeClock clock(*ParseRFC3339("2026-03-01T02:00:00.5Z"));
  for (const Case& c : cases) {
    SetTZ(c.tz);
    EXPECT_EQ(Zone::Local().Name(), c.name) << c.tz;
    const Time now = LocalNow(clock);
    EXPECT_EQ(now.FormatRFC3339Nano(), c.rfc3339) << c.tz;
    EXPECT_EQ(now.String(), c.str) << c.tz;
    // The zone of the same name read from the database agrees.
    if (Result<Zone> named = Zone::Named(c.name); named.ok()) {
      const Time there = Time::FromWallTime(clock.Now()).In(*named);
      EXPECT_EQ(there.String(), c.str) << c.tz;
      EXPECT_EQ(StartOfDay(CivilDate{2026, 3, 1}, Zone::Local()).FormatRFC3339Nano(),
                StartOfDay(CivilDate{2026, 3, 1}, *named).FormatRFC3339Nano())
          << c.tz;
    }
  }
  // Without TZ the zone depends on the machine, so the test asks for no more than a name that is
  // not empty.
  unsetenv("TZ");
  Zone::ResetLocal();
  EXPECT_FALSE(Zone::Local().Name().empty());
}

TEST(ZoneTest, Named) {
  Result<Zone> unknown = Zone::Named("Mars/Olympus_Mons");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "unknown time zone \"Mars/Olympus_Mons\"");
  EXPECT_FALSE(Zone::Named("../../../etc/passwd").ok());
  EXPECT_EQ(Zone::Named("UTC")->Name(), "UTC");
  Result<Zone> ny = Zone::Named("America/New_York");
  ASSERT_TRUE(ny.ok()) << ny.error().Message();
  EXPECT_EQ(ny->Name(), "America/New_York");
  const Time summer = Time::ParseRFC3339("2026-07-01T12:00:00Z")->In(*ny);
  EXPECT_EQ(summer.String(), "2026-07-01 08:00:00 -0400 EDT");
  // Adding keeps the zone and follows its changes.
  const Time before = Time::ParseRFC3339("2026-03-08T01:59:59-05:00")->In(*ny);
  // 01:59:59-05:00 plus one second is 07:00:00Z, when New York is already at -04:00, so the clock
  // shows 03:00:00. An Add that kept the old offset would give 02:00:00 -0500.
  EXPECT_EQ(before.Add(std::chrono::seconds(1)).String(), "2026-03-08 03:00:00 -0400 EDT");
}

// Days across changes of offset: a gap moves the clock time forward by its
// length, a repeated hour takes the earlier instant.
TEST(ZoneTest, DaylightSaving) {
  struct Case {
    const char* zone;
    const char* date;
    int hours;  // the length of the day
    int hour, minute;
    const char* local;  // that clock time on that day
  };
  // 23 hours marks a day with a gap, 25 one with a repeated hour, 24 one without a change. On
  // 2026-11-01 New York shows 01:30 first at -04:00 and again at -05:00, and the earlier is
  // expected.
  const Case cases[] = {
      {"America/New_York", "2026-03-08", 23, 2, 30, "2026-03-08 03:30:00 -0400 EDT"},
      {"America/New_York", "2026-11-01", 25, 1, 30, "2026-11-01 01:30:00 -0400 EDT"},
      {"America/New_York", "2026-03-09", 24, 2, 30, "2026-03-09 02:30:00 -0400 EDT"},
      {"Asia/Shanghai", "2026-03-08", 24, 2, 30, "2026-03-08 02:30:00 +0800 CST"},
      {"Asia/Shanghai", "1988-04-17", 23, 2, 30, "1988-04-17 03:30:00 +0900 CDT"},
      {"Asia/Shanghai", "1988-09-11", 25, 1, 30, "1988-09-11 01:30:00 +0900 CDT"},
      // Midnight itself skipped: the day starts at the end of the gap.
      {"America/Sao_Paulo", "2018-11-04", 23, 0, 30, "2018-11-04 01:30:00 -0200 -02"},
  };
  for (const Case& c : cases) {
    Result<Zone> zone = Zone::Named(c.zone);
    ASSERT_TRUE(zone.ok()) << zone.error().Message();
    const CivilDate date = *CivilDate::Parse(c.date);
    const Time start = StartOfDay(date, *zone);
    EXPECT_EQ(start.Date(), date) << c.zone << " " << c.date;
    // Sub measures elapsed time between the two starts, so the change of offset shows in the
    // length: from 2026-03-08T05:00Z to 2026-03-09T04:00Z is 23 hours.
    EXPECT_EQ(StartOfDay(date.AddDays(1), *zone).Sub(start), std::chrono::hours(c.hours)) << c.zone << " " << c.date;
    EXPECT_EQ(Time::FromLocal(date, c.hour, c.minute, 0, 0, *zone).String(), c.local) << c.zone << " " << c.date;
  }
  const Zone sp = *Zone::Named("America/Sao_Paulo");
  // The day starts at 01:00, where the gap ends, while the 00:30 of the table moves forward to
  // 01:30.
  EXPECT_EQ(StartOfDay(*CivilDate::Parse("2018-11-04"), sp).String(), "2018-11-04 01:00:00 -0200 -02");
}

// 1900 is not a leap year but 2000 is, which the February rows rely on. The long steps go from
// 1970 to year 1 and between years 1 and 9999, where negative day counts need the division that
// rounds down.
TEST(CivilDateTest, Arithmetic) {
  struct Case {
    const char* date;
    Weekday weekday;
    int days_in_month;
    int64_t add;
    const char* later;
  };
  const Case cases[] = {
      {"2026-03-01", Weekday::kSunday, 31, 0, "2026-03-01"},
      {"2026-03-01", Weekday::kSunday, 31, -1, "2026-02-28"},
      {"2024-02-28", Weekday::kWednesday, 29, 1, "2024-02-29"},
      {"1900-02-28", Weekday::kWednesday, 28, 1, "1900-03-01"},
      {"2000-02-29", Weekday::kTuesday, 29, 366, "2001-03-01"},
      {"1970-01-01", Weekday::kThursday, 31, -719162, "0001-01-01"},
      {"0001-01-01", Weekday::kMonday, 31, 3652058, "9999-12-31"},
      {"9999-12-31", Weekday::kFriday, 31, -3652058, "0001-01-01"},
  };
  for (const Case& c : cases) {
    Result<CivilDate> d = CivilDate::Parse(c.date);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(d->String(), c.date);
    EXPECT_EQ(d->GetWeekday(), c.weekday) << c.date;
    EXPECT_EQ(d->DaysInMonth(), c.days_in_month) << c.date;
    const CivilDate later = d->AddDays(c.add);
    EXPECT_EQ(later.String(), c.later) << c.date;
    EXPECT_EQ(DaysBetween(*d, later), c.add) << c.date;
  }
  EXPECT_EQ(DaysInMonth(2026, 13), 0);
  EXPECT_LT(*CivilDate::Parse("2026-02-28"), *CivilDate::Parse("2026-03-01"));
  // The date of a time is its date in its own zone.
  EXPECT_EQ(Time::ParseRFC3339("2026-03-01T23:30:00-05:00")->Date().String(), "2026-03-01");

  // Naming std::pair in the first element fixes the type of the list, to which the bare braces
  // after it convert. Year 0000 has the right shape and is refused for its range.
  for (auto [text, reason] : {std::pair{"2026-3-01", "not in YYYY-MM-DD format"},
                              {"2026-03-01T", "not in YYYY-MM-DD format"},
                              {"0000-01-01", "year out of range"},
                              {"2026-13-01", "month out of range"},
                              {"2025-02-29", "day out of range"}}) {
    Result<CivilDate> d = CivilDate::Parse(text);
    ASSERT_FALSE(d.ok()) << text;
    EXPECT_EQ(d.error().Message(), std::string("parsing date ") + Quote(text) + ": " + reason);
  }
}

}  // namespace
}  // namespace tw
