#pragma once

// The goal records that other packages exchange with the goal machine: the
// request to create a goal, an exact reference to one revision, a change of
// the round limit, the persisted snapshot and the goal failure.

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "goal/view.h"

namespace tw::goal {

// A request to create the session goal.
struct CreateRequest {
  std::string objective;                    // already trimmed and non-empty
  std::optional<uint64_t> max_goal_rounds;  // at least 1; none means no limit on automatic rounds

  friend bool operator==(const CreateRequest&, const CreateRequest&) = default;
};

// The exact reference of one revision of a goal.
struct Ref {
  std::string id;
  uint64_t revision = 0;

  friend bool operator==(const Ref&, const Ref&) = default;
};
TW_JSON_RECORD(Ref, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(revision, "revision"));

// A change of the round limit in an edit. `set` false leaves the limit as it
// is; `set` with no value removes the limit.
struct RoundLimitChange {
  bool set = false;
  std::optional<uint64_t> value;

  friend bool operator==(const RoundLimitChange&, const RoundLimitChange&) = default;
};

// An edit of the goal: a new objective (none keeps it) and a change of the
// round limit.
struct EditRequest {
  std::optional<std::string> objective;
  RoundLimitChange max_goal_rounds;

  friend bool operator==(const EditRequest&, const EditRequest&) = default;
};

// The persisted goal.
struct Snapshot {
  std::string id;
  uint64_t revision = 0;
  std::string objective;
  std::string phase;  // "active", "paused", "blocked", "complete"
  std::optional<uint64_t> max_goal_rounds;
  uint64_t rounds_started = 0;
  int64_t work_duration_ms = 0;
  std::optional<BlockReason> blocked_reason;
  WallTime created_at{};
  WallTime updated_at{};

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// JSON: "id", "revision", "objective", "phase", "maxGoalRounds" (null when
// unlimited), "roundsStarted", "workDurationMs" (left out when 0),
// "blockedReason" (left out when absent), "createdAt", "updatedAt".
void WriteJson(json::Writer& w, const Snapshot& s);
tw::Error ReadJson(const json::Value& j, Snapshot& s);

// The snapshot fields of a view.
Snapshot SnapshotOf(const View& v);

// A goal failure with a stable code ("GOAL_NOT_FOUND", "GOAL_STALE_REVISION",
// ...). As an error its text is the message alone; find it in a chain with
// As<goal::Error>.
struct Error {
  std::string code;
  std::string message;

  tw::Error ToError() const;
  friend bool operator==(const Error&, const Error&) = default;
};

// The code of the first goal Error in err's chain, or "" when there is none.
std::string ErrorCodeOf(const tw::Error& err);

}  // namespace tw::goal
