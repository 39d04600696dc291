/*
 * Checks the reading of TZ strings and TZif files and the periods computed from them. Rules are
 * tested on literal strings with worked-out instants; the file tests read /usr/share/zoneinfo, so
 * they need a host with that database. The last test takes the C library as its reference, which
 * means changing TZ for the whole process; it puts the old value back after the last zone.
 */
#include "base/tzif.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/read_file.h"

namespace tw::tzif {
namespace {

namespace fs = std::filesystem;

TEST(TzifRuleTest, Parse) {
  struct Case {
    const char* text;
    const char* err;  // "" when it reads
    int32_t std_offset, dst_offset;
    const char* std_abbrev;
    const char* dst_abbrev;
  };
  // The strings count hours west, the expected offsets seconds east, so "EST5" pairs with -18000.
  // In the IST row daylight saving time lies behind standard time: 0 against 3600.
  const Case cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", "", -18000, -14400, "EST", "EDT"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "", 3600, 7200, "CET", "CEST"},
      {"<-03>3", "", -10800, 0, "-03", ""},
      {"<+0545>-5:45", "", 20700, 0, "+0545", ""},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", "", 3600, 0, "IST", "GMT"},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "", -7200, -3600, "-02", "-01"},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", "", 36000, 39600, "AEST", "AEDT"},
      {"EST5EDT,0/0,J365/25", "", -18000, -14400, "EST", "EDT"},
      {"PST8PDT,M3.2.0/2:00:00,M11.1.0/2:00:00", "", -28800, -25200, "PST", "PDT"},
      {"", "bad TZ string \"\": name shorter than 3 characters", 0, 0, "", ""},
      {"EST", "bad TZ string \"EST\": the standard offset is missing", 0, 0, "", ""},
      {"EST5EDT", "bad TZ string \"EST5EDT\": the daylight saving rule is missing", 0, 0, "", ""},
      {"EST5EDT,M3.2.0", "bad TZ string \"EST5EDT,M3.2.0\": the end of daylight saving time is missing", 0, 0, "", ""},
      {"EST5EDT,M13.2.0,M11.1.0", "bad TZ string \"EST5EDT,M13.2.0,M11.1.0\": 13 is out of range", 0, 0, "", ""},
      {"EST25", "bad TZ string \"EST25\": 25 is out of range", 0, 0, "", ""},
      {"<EST5", "bad TZ string \"<EST5\": unterminated quoted name", 0, 0, "", ""},
      {"EST5EDT,M3.2.0,M11.1.0/168", "bad TZ string \"EST5EDT,M3.2.0,M11.1.0/168\": 168 is out of range", 0, 0, "", ""},
      {"EST5EDT,M3.2.0,M11.1.0x", "bad TZ string \"EST5EDT,M3.2.0,M11.1.0x\": unexpected text after the rule", 0, 0, "",
       ""},
  };
  for (const Case& c : cases) {
    Result<Rule> r = Rule::Parse(c.text);
    if (*c.err) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(r->std_offset, c.std_offset) << c.text;
    EXPECT_EQ(r->std_abbrev, c.std_abbrev) << c.text;
    // An empty dst_abbrev in the row means that no daylight saving time is expected; its offset is
    // then not compared.
    EXPECT_EQ(r->has_dst, *c.dst_abbrev != '\0') << c.text;
    if (r->has_dst) {
      EXPECT_EQ(r->dst_offset, c.dst_offset) << c.text;
      EXPECT_EQ(r->dst_abbrev, c.dst_abbrev) << c.text;
    }
  }
}

TEST(TzifRuleTest, PeriodsFollowTheRule) {
  // New York in 2026: daylight saving time from 8 March 07:00Z to
  // 1 November 06:00Z.
  const Rule ny = *Rule::Parse("EST5EDT,M3.2.0,M11.1.0");
  const Period summer = ny.PeriodAt(1782864000);  // 2026-07-01
  EXPECT_EQ(summer.offset, -14400);
  EXPECT_EQ(summer.abbrev, "EDT");
  EXPECT_EQ(summer.begin, 1772953200);  // 2026-03-08T07:00:00Z
  EXPECT_EQ(summer.end, 1793512800);    // 2026-11-01T06:00:00Z
  // The end is exclusive, so that instant already belongs to winter, and the second before
  // summer.begin to the winter before.
  const Period winter = ny.PeriodAt(summer.end);
  EXPECT_EQ(winter.abbrev, "EST");
  EXPECT_EQ(winter.begin, summer.end);
  EXPECT_EQ(ny.PeriodAt(summer.begin - 1).end, summer.begin);
  // Southern hemisphere: summer time spans the turn of the year.
  const Rule sydney = *Rule::Parse("AEST-10AEDT,M10.1.0,M4.1.0/3");
  EXPECT_EQ(sydney.PeriodAt(1767225600).abbrev, "AEDT");  // 2026-01-01
  EXPECT_EQ(sydney.PeriodAt(1782864000).abbrev, "AEST");  // 2026-07-01
  // Daylight saving time all year.
  const Rule always = *Rule::Parse("EST5EDT,0/0,J365/25");
  // The first second, the middle and the last second of 2026. The changes meet at 05:00Z on
  // January 1: the old year's end is December 31 + 25 h + 4 h, the new start January 1 + 0 h + 5
  // h. The first instant thus still falls in 2025's period.
  for (int64_t t : {int64_t{1767225600}, int64_t{1782864000}, int64_t{1798761599}}) {
    EXPECT_EQ(always.PeriodAt(t).abbrev, "EDT") << t;
  }
  // No daylight saving time: one period for ever.
  const Period fixed = Rule::Parse("<-03>3")->PeriodAt(0);
  EXPECT_EQ(fixed.begin, INT64_MIN);
  EXPECT_EQ(fixed.end, INT64_MAX);
  EXPECT_EQ(fixed.offset, -10800);
}

// A fatal ASSERT needs a void function, so a failed read is recorded and an empty string returned.
std::string ReadAll(const fs::path& p) {
  Result<std::string> bytes = ReadWholeFile(p.string());
  EXPECT_TRUE(bytes.ok()) << p;
  return bytes.ok() ? *bytes : std::string();
}

TEST(TzifDataTest, DamagedFilesAreRefused) {
  const std::string ny = ReadAll("/usr/share/zoneinfo/America/New_York");
  ASSERT_GT(ny.size(), 100u);
  ASSERT_TRUE(Data::Parse(ny).ok());
  EXPECT_EQ(Data::Parse("").error().Message(), "not a TZif file");
  EXPECT_EQ(Data::Parse("# tzdb data for zone.tab\n").error().Message(), "not a TZif file");
  // Each cut keeps the first header, so the error is damage and not a foreign file. 44 leaves that
  // header alone; the last cut takes off the footer's closing newline.
  for (size_t cut : {size_t{44}, size_t{60}, ny.size() / 2, ny.size() - 1}) {
    Result<Data> d = Data::Parse(std::string_view(ny).substr(0, cut));
    ASSERT_FALSE(d.ok()) << cut;
    EXPECT_TRUE(d.error().Message().starts_with("damaged TZif file: ")) << d.error().Message();
  }
  // A footer that is no TZ string.
  std::string bad_footer = ny.substr(0, ny.rfind('\n', ny.size() - 2) + 1) + "EST5EDT\n";
  // The search from size - 2 passes over the closing newline and finds the one that opens the
  // footer, so just the TZ string was swapped.
  EXPECT_EQ(Data::Parse(bad_footer).error().Message(),
            "damaged TZif file: bad TZ string \"EST5EDT\": the daylight saving rule is missing");
}

// The offset and abbreviation glibc gives for t under TZ=zone.
struct Local {
  int32_t offset;
  std::string abbrev;
};
// localtime_r works from the zone last set up by tzset, so the caller must set TZ and call that
// first. The abbreviation is copied because tm_zone points into the library's own storage.
Local GlibcAt(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm{};
  localtime_r(&tt, &tm);
  return {static_cast<int32_t>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : ""};
}

// Every zone of the system's database agrees with the C library's reading
// of the same files on each side of every change from 1900 to 2100 (the
// changes after the last listed transition come from the footer's rule).
TEST(TzifDataTest, AgreesWithTheCLibraryOnEveryZone) {
  const fs::path root = "/usr/share/zoneinfo";
  std::optional<std::string> saved;
  // Copied, since a later setenv may invalidate the pointer; an empty optional stands for an unset
  // TZ, as opposed to an empty one.
  if (const char* tz = std::getenv("TZ")) saved = tz;
  int zones = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    // Leap-second zones count seconds otherwise; posix/ repeats the rest.
    if (it->is_directory() && (rel == "right" || rel == "posix")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string bytes = ReadAll(it->path());
    Result<Data> d = Data::Parse(bytes);
    if (!bytes.starts_with("TZif")) {
      EXPECT_FALSE(d.ok()) << rel;
      continue;
    }
    ASSERT_TRUE(d.ok()) << rel << ": " << d.error().Message();
    ++zones;
    ::setenv("TZ", it->path().c_str(), 1);
    ::tzset();
    int64_t t = -2208988800;  // 1900-01-01
    for (int n = 0; n < 2000 && t < 4102444800; ++n) {
      const Period p = d->PeriodAt(t);
      ASSERT_LE(p.begin, t) << rel;
      ASSERT_GT(p.end, t) << rel;
      // Probes t and the last second of its period; a period without an end is probed at t alone.
      for (int64_t at : {t, p.end == INT64_MAX ? t : p.end - 1}) {
        const Local want = GlibcAt(at);
        const Period got = d->PeriodAt(at);
        ASSERT_EQ(got.offset, want.offset) << rel << " at " << at;
        ASSERT_EQ(got.abbrev, want.abbrev) << rel << " at " << at;
      }
      if (p.end == INT64_MAX) break;
      // The next period must begin exactly where this one ends, also where the table hands over to
      // the footer's rule.
      ASSERT_EQ(d->PeriodAt(p.end).begin, p.end) << rel << " at " << p.end;
      t = p.end;
    }
  }
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // Keeps the test from passing when the walk found next to nothing.
  EXPECT_GT(zones, 300);
}

}  // namespace
}  // namespace tw::tzif
