#pragma once

// The schedule book, schedules.json: prompts sent to one agent or one group
// once, daily, on chosen weekdays or every so many minutes. The store keeps
// the book and computes next run times; running schedules is its users'
// business. Writers serialise on schedules.json.lock; ScheduleBook reads
// without a lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "teamroster/store.h"

namespace tw::teamroster {

inline constexpr size_t kMaxSchedules = 128;

struct Schedule {
  std::string id;
  std::string name;
  std::string agent;  // exactly one of agent and group
  std::string group;
  std::string prompt;
  std::string repeat;     // "once", "daily", "weekly" or "every"
  std::string timezone;   // a named zone, not "Local"
  std::string clock;      // "HH:MM" for "daily" and "weekly"
  std::vector<int> days;  // weekdays for "weekly", 0 = Sunday
  int intervalMinutes = 0;
  Timestamp anchor;
  bool enabled = false;
  Timestamp next;
  std::string lastOccurrence;
  std::string lastOutcome;
  Timestamp lastAt;

  // The first failure of the schedule's rules.
  Error Validate() const;
  // The next run strictly after t, or the zero time when there is none.
  Time NextAfter(Time t) const;
};
TW_JSON_RECORD(Schedule, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(name, "name"),
               TW_JSON_FIELD(agent, "agent", json::OmitEmpty), TW_JSON_FIELD(group, "group", json::OmitEmpty),
               TW_JSON_FIELD(prompt, "prompt"), TW_JSON_FIELD(repeat, "repeat"), TW_JSON_FIELD(timezone, "timezone"),
               TW_JSON_FIELD(clock, "clock", json::OmitEmpty), TW_JSON_FIELD(days, "days"),
               TW_JSON_FIELD(intervalMinutes, "intervalMinutes", json::OmitEmpty), TW_JSON_FIELD(anchor, "anchor"),
               TW_JSON_FIELD(enabled, "enabled"), TW_JSON_FIELD(next, "next"),
               TW_JSON_FIELD(lastOccurrence, "lastOccurrence", json::OmitEmpty),
               TW_JSON_FIELD(lastOutcome, "lastOutcome", json::OmitEmpty), TW_JSON_FIELD(lastAt, "lastAt"));

// A user request that saved or ran a schedule, kept so that a repeated
// request gets its first answer.
struct ScheduleReceipt {
  std::string Key;
  std::string Digest;
  std::string Target;
  std::string Outcome;  // "" for a save; "dispatching", "delivered" or "failed"
};
TW_JSON_RECORD(ScheduleReceipt, TW_JSON_FIELD(Key, "Key"), TW_JSON_FIELD(Digest, "Digest"),
               TW_JSON_FIELD(Target, "Target"), TW_JSON_FIELD(Outcome, "Outcome"));

struct ScheduleBook {
  int schemaVersion = 1;
  uint64_t revision = 0;
  std::vector<Schedule> schedules;
  std::vector<ScheduleReceipt> receipts;  // oldest first, the newest 512
};
TW_JSON_RECORD(ScheduleBook, TW_JSON_FIELD(schemaVersion, "schemaVersion"), TW_JSON_FIELD(revision, "revision"),
               TW_JSON_FIELD(schedules, "schedules", json::AlwaysList),
               TW_JSON_FIELD(receipts, "receipts", json::AlwaysList));

// fn's answer: whether it changed the book.
using ScheduleFunc = std::function<Result<bool>(ScheduleBook&)>;

std::string NewScheduleID();
// The book; a missing file is an empty book at revision 0.
Result<ScheduleBook> ReadScheduleBook(const Store& store);
// Runs fn on the book under its lock. With expected given and different
// from the revision, kErrConflict. A change is validated, raises the
// revision by one and is written; no change writes nothing.
Result<ScheduleBook> UpdateSchedules(const Context& ctx, const Store& store, std::optional<uint64_t> expected,
                                     const ScheduleFunc& fn);

namespace internal {
Result<ScheduleBook> decodeScheduleBook(std::string_view text);
}  // namespace internal

}  // namespace tw::teamroster
