#pragma once

// The task monitor's records: the states of a background task and the legal
// moves between them, the runtime states and the lease rule that turns a
// task whose runtime went silent into a stale one, the snapshot of a task
// ("snapshot.json") and one audit event (a line of "events.jsonl"), with
// their validation and their JSON form.
//
// The JSON form is one compact object with the keys in field order, times
// as RFC 3339 with up to nine fraction digits and the zone offset (the zero
// time written as 0001-01-01T00:00:00Z), and "<", ">" and "&" escaped as
// \u003c, \u003e and \u0026. Readers ignore unknown keys.
//
// Every time the monitor writes or compares comes from the package clock
// (Now), the system clock unless a test replaces it with SetClock.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace tw::taskmonitor {

// A task state. Values read from files are kept as read, also when they are
// none of the seven known ones.
using TaskState = std::string;
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kWaiting = "waiting";
inline constexpr std::string_view kSucceeded = "succeeded";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kStale = "stale";

// A runtime state: "alive", "exited" or "unknown".
using RuntimeState = std::string;
inline constexpr std::string_view kAlive = "alive";
inline constexpr std::string_view kExited = "exited";
inline constexpr std::string_view kUnknown = "unknown";

// One of the seven known states.
bool IsKnownState(std::string_view s);
// "succeeded", "failed", "cancelled" and "stale".
bool Terminal(std::string_view s);
// Whether a task in state `from` may move to `to`.
bool ValidTransition(std::string_view from, std::string_view to);
// "alive", "exited" or "unknown".
bool IsKnownRuntime(std::string_view r);

// Length limits of identifiers and texts, in bytes.
inline constexpr size_t kMaxIDLength = 256;
inline constexpr size_t kMaxSummaryLength = 1024;

// The current state of one task: the whole of its "snapshot.json".
struct TaskSnapshot {
  int64_t SchemaVersion = 0;
  std::string TaskID;
  std::string JobID;
  std::string SessionID;
  TaskState State;
  RuntimeState Runtime;    // "runtime_state"
  Time RuntimeLeaseUntil;  // the zero time: no lease
  std::string RuntimeOwnerID;
  uint64_t Version = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::string ErrorCode;
  std::string ErrorSummary;

  // The first rule the snapshot breaks, or success.
  Error Validate() const;
  // The lease rule: an "alive" runtime whose lease has run out by `now`
  // reads "exited", and a task that is not terminal then reads "stale".
  void ReconcileRuntime(const Time& now);

  friend bool operator==(const TaskSnapshot&, const TaskSnapshot&) = default;
};

// One audit record: a line of "events.jsonl".
struct TaskEvent {
  int64_t Sequence = 0;  // given by the store on append
  Time Timestamp;
  std::string EventType;
  std::string TaskID;
  std::string JobID;
  std::string SessionID;
  TaskState State;
  RuntimeState Runtime;  // "runtime_state", left out when empty
  std::string ErrorCode;
  std::string ErrorSummary;

  Error Validate() const;

  friend bool operator==(const TaskEvent&, const TaskEvent&) = default;
};

// The JSON forms. Decoding fails on malformed JSON and on a member of the
// wrong type (a "state" that is not a string or null, for instance).
std::string EncodeSnapshot(const TaskSnapshot& s);
Result<TaskSnapshot> DecodeSnapshot(std::string_view text);
std::string EncodeEvent(const TaskEvent& e);
Result<TaskEvent> DecodeEvent(std::string_view text);

// The package clock.
Clock& PackageClock();
// Replaces the package clock (null: the system clock); returns the previous
// one. The clock must outlive its use.
Clock* SetClock(Clock* clock);
// The package clock's time, in UTC.
Time Now();

}  // namespace tw::taskmonitor
