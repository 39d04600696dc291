/*
 * Checks schedules at two levels. The ScheduleTest cases call NextAfter and Validate on schedules
 * built in memory, from tables that give one input and its expected answer per row. The
 * ScheduleBookTest cases go through schedules.json in a temporary directory, where
 * ReadUpdateAndForm is one long sequence: its later calls depend on the revision and receipts left
 * by the earlier ones.
 */
#include "teamroster/schedules.h"

#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace tw::teamroster {
namespace {

// Takes other offsets as well as Z: "2026-05-04T09:00:00+02:00" is the instant 07:00Z.
Time utc(std::string_view text) {
  auto t = Time::ParseRFC3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return *t;
}

// Valid apart from what the repeat itself needs: clock, days, interval and anchor are left to the
// caller.
Schedule base(std::string repeat) {
  Schedule s;
  s.id = "s-0000000000000001";
  s.name = "Nightly";
  s.agent = "a-00000000000000a1";
  s.prompt = "Run the checks";
  s.repeat = std::move(repeat);
  s.timezone = "UTC";
  return s;
}

TEST(ScheduleTest, NextAfter) {
  struct Case {
    const char* what;
    Schedule s;
    const char* t;
    const char* want;  // "" for none
  };
  Schedule every = base("every");
  every.intervalMinutes = 15;
  every.anchor.value = utc("2026-05-04T10:00:00Z");
  Schedule once = base("once");
  once.anchor.value = utc("2026-05-04T10:00:00Z");
  Schedule daily = base("daily");
  daily.clock = "09:00";
  // Berlin is at UTC+2 in May, so 09:00 there is 07:00Z.
  daily.timezone = "Europe/Berlin";
  Schedule weekly = base("weekly");
  weekly.clock = "00:00";
  // Monday. 2026-05-04 is one, and its midnight is not after itself, so the answer is the 11th.
  weekly.days = {1};
  Schedule gap = base("daily");
  gap.clock = "02:30";
  // The run on 15 March is at 02:30 summer time, UTC-4, hence 06:30Z.
  gap.timezone = "America/New_York";
  // The t used with it is before the anchor, so a known zone would give 10:00Z; the empty answer
  // comes from the zone alone.
  Schedule bad_zone = once;
  bad_zone.timezone = "Mars/Base";
  const std::vector<Case> cases = {
      {"every at a grid point", every, "2026-05-04T10:30:00Z", "2026-05-04T10:45:00Z"},
      {"every before the anchor", every, "2026-05-04T09:00:00Z", "2026-05-04T10:00:00Z"},
      {"once at the anchor", once, "2026-05-04T10:00:00Z", ""},
      {"once before", once, "2026-05-04T09:59:59Z", "2026-05-04T10:00:00Z"},
      {"daily at the clock", daily, "2026-05-04T09:00:00+02:00", "2026-05-05T07:00:00Z"},
      {"daily a minute before", daily, "2026-05-04T08:59:00+02:00", "2026-05-04T07:00:00Z"},
      {"weekly on the day", weekly, "2026-05-04T00:00:00Z", "2026-05-11T00:00:00Z"},
      // 2027-03-14 jumps from 02:00 to 03:00 in New York: that day is skipped.
      {"daily in a spring-forward gap", gap, "2027-03-14T00:00:00-05:00", "2027-03-15T06:30:00Z"},
      {"unknown zone", bad_zone, "2026-05-04T09:00:00Z", ""},
  };
  for (const auto& c : cases) {
    Time got = c.s.NextAfter(utc(c.t));
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(got.IsZero()) << c.what << ": " << got.FormatRFC3339Nano();
    } else {
      // The text must match, so a daily run has to come back in UTC and not in the schedule's
      // zone.
      EXPECT_EQ(got.FormatRFC3339Nano(), c.want) << c.what;
    }
  }
}

TEST(ScheduleTest, Validation) {
  struct Case {
    std::function<void(Schedule&)> edit;
    const char* field;  // "" for a plain error
    Error err;
  };
  const std::vector<Case> cases = {
      {[](Schedule& s) { s.group = "g-0000000000000001"; }, "target", kErrInvalid},
      {[](Schedule& s) { s.agent = ""; }, "target", kErrInvalid},
      {[](Schedule& s) { s.name = std::string(61, 'n'); }, "", kErrTooLong},
      {[](Schedule& s) { s.prompt = " \n"; }, "", kErrRequired},
      {[](Schedule& s) { s.timezone = "Local"; }, "timezone", kErrInvalid},
      {[](Schedule& s) { s.timezone = "Mars/Base"; }, "timezone", kErrInvalid},
      {[](Schedule& s) { s.timezone = ""; }, "timezone", kErrInvalid},
      {[](Schedule& s) { s.repeat = "weekly", s.days = {}; }, "days", kErrInvalid},
      {[](Schedule& s) { s.repeat = "weekly", s.days = {7}; }, "days", kErrInvalid},
      {[](Schedule& s) { s.repeat = "daily", s.clock = "9:00"; }, "clock", kErrInvalid},
      {[](Schedule& s) { s.repeat = "daily", s.clock = "24:00"; }, "clock", kErrInvalid},
      {[](Schedule& s) { s.repeat = "daily", s.clock = "12:60"; }, "clock", kErrInvalid},
      {[](Schedule& s) { s.repeat = "every", s.intervalMinutes = 9; }, "interval", kErrInvalid},
      {[](Schedule& s) { s.repeat = "every", s.intervalMinutes = 10081; }, "interval", kErrInvalid},
      {[](Schedule& s) { s.repeat = "once", s.anchor = {}; }, "anchor", kErrRequired},
      {[](Schedule& s) { s.repeat = "hourly"; }, "repeat", kErrInvalid},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Schedule s = base("weekly");
    // The clock and the anchor are set so that an edit fails for its own reason: a bad clock is
    // reported before bad days, and a missing anchor would also give "interval".
    s.clock = "08:00";
    s.days = {1, 3};
    s.anchor.value = utc("2026-05-04T10:00:00Z");
    ASSERT_FALSE(s.Validate());
    cases[i].edit(s);
    Error err = s.Validate();
    EXPECT_TRUE(Is(err, cases[i].err)) << i << " " << err.Message();
    const FieldError* fe = As<FieldError>(err);
    if (std::string(cases[i].field).empty()) {
      EXPECT_EQ(fe, nullptr) << i;
    } else {
      ASSERT_NE(fe, nullptr) << i;
      EXPECT_EQ(fe->Field, cases[i].field);
    }
  }
  Schedule every = base("every");
  every.anchor.value = utc("2026-05-04T10:00:00Z");
  // Both ends of the range are allowed; 9 and 10081 fail in the table above.
  for (int minutes : {10, 10080}) {
    every.intervalMinutes = minutes;
    EXPECT_FALSE(every.Validate()) << minutes;
  }
}

class ScheduleBookTest : public ::testing::Test {
 protected:
  // Must come before store_, which is initialised from it.
  testing::TempDir tmp_;
  Store store_{tmp_.Join("team")};
};

TEST_F(ScheduleBookTest, ReadUpdateAndForm) {
  auto empty = ReadScheduleBook(store_);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->revision, 0u);
  // Absent fields keep their defaults, so this is a book at revision 0, and the update below can
  // expect 0.
  tmp_.WriteFile("team/schedules.json", "{}", 0600);
  EXPECT_EQ(ReadScheduleBook(store_)->schemaVersion, 1);

  Schedule s = base("once");
  s.anchor.value = utc("2026-05-04T10:00:00Z");
  s.enabled = true;
  // UpdateSchedules does not fill in next; the caller works it out.
  s.next.value = s.NextAfter(utc("2026-05-04T09:00:00Z"));
  auto w = UpdateSchedules(Background(), store_, 0, [&](ScheduleBook& b) -> Result<bool> {
    b.schedules.push_back(s);
    b.receipts.push_back({"req-1", "d1", s.id, ""});
    return true;
  });
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(w->revision, 1u);
  // The text is compact, with no indentation. Empty group, clock, intervalMinutes, lastOccurrence
  // and lastOutcome are left out, while empty days are written as null and the unset lastAt as
  // year 1.
  EXPECT_EQ(tmp_.ReadFile("team/schedules.json"),
            "{\"schemaVersion\":1,\"revision\":1,\"schedules\":[{\"id\":\"s-0000000000000001\",\"name\":\"Nightly\","
            "\"agent\":\"a-00000000000000a1\",\"prompt\":\"Run the checks\",\"repeat\":\"once\",\"timezone\":\"UTC\","
            "\"days\":null,\"anchor\":\"2026-05-04T10:00:00Z\",\"enabled\":true,\"next\":\"2026-05-04T10:00:00Z\","
            "\"lastAt\":\"0001-01-01T00:00:00Z\"}],\"receipts\":[{\"Key\":\"req-1\",\"Digest\":\"d1\","
            "\"Target\":\"s-0000000000000001\",\"Outcome\":\"\"}]}");

  // No change writes nothing, even with a matching revision.
  auto same = UpdateSchedules(Background(), store_, 1, [](ScheduleBook&) -> Result<bool> { return false; });
  EXPECT_EQ(same->revision, 1u);
  // The revision is 1 by now, so expecting 0 conflicts before the callback runs.
  EXPECT_TRUE(Is(UpdateSchedules(Background(), store_, 0, [](ScheduleBook&) -> Result<bool> { return true; }).error(),
                 kErrConflict));
  // An invalid schedule or a 129th is never written.
  auto invalid = UpdateSchedules(Background(), store_, std::nullopt, [](ScheduleBook& b) -> Result<bool> {
    b.schedules[0].timezone = "Local";
    return true;
  });
  EXPECT_NE(As<FieldError>(invalid.error()), nullptr);
  auto full = UpdateSchedules(Background(), store_, std::nullopt, [&](ScheduleBook& b) -> Result<bool> {
    // The copies are valid one by one, so the count is what fails; 128 would pass.
    b.schedules.assign(129, s);
    return true;
  });
  EXPECT_TRUE(Is(full.error(), kErrInvalid));
  // Receipts keep the newest 512.
  auto many = UpdateSchedules(Background(), store_, std::nullopt, [](ScheduleBook& b) -> Result<bool> {
    // With req-1 there are 601 receipts, so 89 go: req-1 and k0 to k87.
    for (int i = 0; i < 600; ++i) b.receipts.push_back({"k" + std::to_string(i), "d", "", ""});
    return true;
  });
  ASSERT_EQ(many->receipts.size(), 512u);
  EXPECT_EQ(many->receipts.back().Key, "k599");
  // Two calls wrote, the first and the last. The unchanged, conflicting and refused ones left the
  // number alone.
  EXPECT_EQ(ReadScheduleBook(store_)->revision, 2u);
}

TEST_F(ScheduleBookTest, DamagedFiles) {
  tmp_.WriteFile("team/schedules.json", "{not json", 0600);
  auto r = ReadScheduleBook(store_);
  EXPECT_TRUE(Is(r.error(), kErrCorrupt));
  EXPECT_EQ(r.error().Message(), "roster file is corrupt");
  // For this book a version other than 1 gives kErrNewerVersion, 0 included.
  tmp_.WriteFile("team/schedules.json", "{\"schemaVersion\":0}", 0600);
  EXPECT_TRUE(Is(ReadScheduleBook(store_).error(), kErrNewerVersion));
  // The schedule lacks both a target and an anchor; the target is tested first, so the message
  // names it.
  tmp_.WriteFile("team/schedules.json",
                 "{\"schemaVersion\":1,\"schedules\":[{\"id\":\"s-1\",\"name\":\"n\",\"prompt\":\"p\","
                 "\"repeat\":\"once\",\"timezone\":\"UTC\"}]}",
                 0600);
  auto bad = ReadScheduleBook(store_);
  EXPECT_TRUE(Is(bad.error(), kErrCorrupt));
  EXPECT_TRUE(Is(bad.error(), kErrInvalid));
  EXPECT_EQ(bad.error().Message(), "roster file is corrupt\ntarget: field value is invalid");
  // An update reads the book first, so it reports the damage and the callback never runs.
  EXPECT_TRUE(Is(
      UpdateSchedules(Background(), store_, std::nullopt, [](ScheduleBook&) -> Result<bool> { return true; }).error(),
      kErrCorrupt));
}

}  // namespace
}  // namespace tw::teamroster
