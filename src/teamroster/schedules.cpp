/*
 * Stores the schedule book as one JSON file and works out when a schedule is next due. Reading
 * decodes the text and validates the schedules in it, so one bad schedule makes the whole book
 * unreadable. UpdateSchedules does that same read under a lock, hands the book to the caller's
 * function, then validates and rewrites the file if the function reports a change. NextAfter is
 * pure calculation: nothing here copies its result into a schedule's next field, and it does not
 * look at enabled.
 */
#include "teamroster/schedules.h"

#include <algorithm>

#include "base/path.h"
#include "base/strings.h"
#include "teamroster/roster.h"

namespace tw::teamroster {

TW_JSON_DEFINE(Schedule);
TW_JSON_DEFINE(ScheduleReceipt);
TW_JSON_DEFINE(ScheduleBook);

namespace {

constexpr std::string_view kScheduleBookName = "schedules.json";
constexpr int kMinInterval = 10;
// In minutes: 10080 is 7 * 24 * 60, one week.
constexpr int kMaxInterval = 10080;

std::string scheduleBookPath(const Store& store) {
  return JoinPath(store.Dir, kScheduleBookName);
}

bool twoDigits(std::string_view s, int max, int& out) {
  if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return false;
  out = (s[0] - '0') * 10 + (s[1] - '0');
  return out <= max;
}

bool scheduleClock(std::string_view clock, int& hour, int& minute) {
  // Both parts need two digits, so "9:00" fails on its length, and "24:00" fails on the limit of
  // 23.
  if (clock.size() != 5 || clock[2] != ':') return false;
  return twoDigits(clock.substr(0, 2), 23, hour) && twoDigits(clock.substr(3, 2), 59, minute);
}

Result<Zone> scheduleZone(std::string_view name) {
  if (name.empty() || name == "Local") return kErrInvalid;
  return Zone::Named(name);
}

// The local hour and minute of the instant in its own zone.
void localClock(const Time& t, int& hour, int& minute) {
  int64_t secs = t.UnixSeconds() + t.OffsetSeconds();
  // The remainder keeps the sign of secs, so times before 1970 need the extra step: -1 becomes
  // 86399, which is 23:59.
  int64_t of_day = ((secs % 86400) + 86400) % 86400;
  hour = static_cast<int>(of_day / 3600);
  minute = static_cast<int>(of_day % 3600 / 60);
}

}  // namespace

std::string NewScheduleID() {
  return "s-" + internal::randomHex();
}

Error Schedule::Validate() const {
  const bool has_agent = !agent.empty();
  const bool has_group = !group.empty();
  if (has_agent == has_group || (has_agent && !IsAgentID(agent)) || (has_group && !IsGroupID(group))) {
    return NewFieldError("target", kErrInvalid);
  }
  // Outer spaces count towards the length, although the blank test below ignores them.
  if (RuneCount(name) > 60 || RuneCount(prompt) > 2000) return kErrTooLong;
  if (TrimSpace(name).empty() || TrimSpace(prompt).empty()) return kErrRequired;
  if (!scheduleZone(timezone).ok()) return NewFieldError("timezone", kErrInvalid);
  int hour = 0, minute = 0;
  // From here just the fields this kind of repeat uses are checked: a "once" schedule passes with
  // a malformed clock.
  if (repeat == "once") {
    if (anchor.value.IsZero()) return NewFieldError("anchor", kErrRequired);
  } else if (repeat == "daily") {
    if (!scheduleClock(clock, hour, minute)) return NewFieldError("clock", kErrInvalid);
  } else if (repeat == "weekly") {
    if (!scheduleClock(clock, hour, minute)) return NewFieldError("clock", kErrInvalid);
    if (days.empty() || std::any_of(days.begin(), days.end(), [](int d) { return d < 0 || d > 6; })) {
      return NewFieldError("days", kErrInvalid);
    }
  } else if (repeat == "every") {
    // A missing anchor is reported under "interval" too.
    if (intervalMinutes < kMinInterval || intervalMinutes > kMaxInterval || anchor.value.IsZero()) {
      return NewFieldError("interval", kErrInvalid);
    }
  } else {
    return NewFieldError("repeat", kErrInvalid);
  }
  return Error();
}

Time Schedule::NextAfter(Time t) const {
  auto zone = scheduleZone(timezone);
  if (!zone.ok()) return Time();
  if (repeat == "once") return anchor.value > t ? anchor.value : Time();
  if (repeat == "every") {
    // Validate may not have run on this schedule, and an interval of 0 would divide by zero below.
    if (intervalMinutes < kMinInterval || intervalMinutes > kMaxInterval) return Time();
    if (anchor.value > t) return anchor.value;
    const Duration step = std::chrono::minutes(intervalMinutes);
    // Whole steps passed, plus one, so the result is later than t. From 10:00 in steps of 15,
    // 10:30 gives 30 / 15 + 1 = 3 and so 10:45; 10:44 gives the same.
    const int64_t k = t.Sub(anchor.value) / step + 1;
    return anchor.value.Add(step * k);
  }
  if (repeat != "daily" && repeat != "weekly") return Time();
  int hour = 0, minute = 0;
  if (!scheduleClock(clock, hour, minute)) return Time();
  const CivilDate today = t.In(*zone).Date();
  // Day 7 is needed when today's run is not after t: a Monday 00:00 schedule asked at Monday 00:00
  // is due a week later.
  for (int i = 0; i <= 7; ++i) {
    const Time cand = Time::FromLocal(today.AddDays(i), hour, minute, 0, 0, *zone);
    int h = 0, m = 0;
    localClock(cand, h, m);
    // A clock time that the day's change of offset skips does not run.
    if (h != hour || m != minute || !(cand > t)) continue;
    if (repeat == "weekly") {
      // cand is still in the schedule's zone here. In UTC the weekday can differ: Monday 00:30 in
      // Berlin in summer is Sunday 22:30.
      const int wd = static_cast<int>(cand.Date().GetWeekday());
      if (std::find(days.begin(), days.end(), wd) == days.end()) continue;
    }
    return cand.In(Zone::UTC());
  }
  return Time();
}

namespace internal {

Result<ScheduleBook> decodeScheduleBook(std::string_view text) {
  ScheduleBook book;
  if (json::UnmarshalInto(text, book)) return kErrCorrupt;
  // An absent field keeps its default, so {} reads as version 1 with no schedules.
  if (book.schemaVersion != 1) return kErrNewerVersion;
  for (const auto& s : book.schedules) {
    if (Error err = s.Validate()) return Join({kErrCorrupt, err});
  }
  return book;
}

}  // namespace internal

Result<ScheduleBook> ReadScheduleBook(const Store& store) {
  if (store.Dir.empty()) return kErrNoStoreDir;
  std::string text;
  bool found = false;
  TW_TRY(internal::readWhole(scheduleBookPath(store), text, found));
  if (!found) return ScheduleBook{};
  return internal::decodeScheduleBook(text);
}

Result<ScheduleBook> UpdateSchedules(const Context& ctx, const Store& store, std::optional<uint64_t> expected,
                                     const ScheduleFunc& fn) {
  if (store.Dir.empty()) return kErrNoStoreDir;
  ScheduleBook out;
  TW_TRY(internal::withLock(ctx, store, store.Dir, kScheduleBookName, [&]() -> Error {
    // Read inside the lock, so that no other update can write between this read and the write
    // below.
    TW_ASSIGN_OR_RETURN(ScheduleBook book, ReadScheduleBook(store));
    if (expected && *expected != book.revision) return kErrConflict;
    TW_ASSIGN_OR_RETURN(bool changed, fn(book));
    if (!changed) {
      // If fn edited the book but answered false, the edits go back to the caller unvalidated and
      // unsaved.
      out = std::move(book);
      return Error();
    }
    if (book.schedules.size() > kMaxSchedules) return kErrInvalid;
    for (const auto& s : book.schedules) TW_TRY(s.Validate());
    book.revision++;
    if (book.receipts.size() > kMaxReceipts) {
      // The oldest receipts are at the front: 601 of them lose the first 89.
      book.receipts.erase(book.receipts.begin(), book.receipts.end() - static_cast<ptrdiff_t>(kMaxReceipts));
    }
    TW_ASSIGN_OR_RETURN(std::string text, json::Marshal(book));
    TW_TRY(internal::writeWhole(scheduleBookPath(store), text));
    out = std::move(book);
    return Error();
  }));
  return out;
}

}  // namespace tw::teamroster
