#pragma once

// The goal of a controller that does not own its session exclusively: an
// objective, its run status, its delivery scope and counters, kept in
// memory and stored as the "goal/state" payload of schema version 1. A
// restored goal is always disarmed: shown, not pursued, until it is set
// again or resumed. Also the helpers of goal notices.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "evidence/delivery_checkpoint.h"

namespace tw::control {

// The goal counters that front ends show.
struct GoalRuntimeView {
  int64_t turns_used = 0;
  int64_t tokens_used = 0;
  int64_t requests_used = 0;
  int64_t work_duration_ms = 0;
  int64_t tokens_limit = 0;
  int64_t no_progress_turns = 0;
  std::string last_reason;
  std::string stop_cause;
  int64_t budget_extensions = 0;

  friend bool operator==(const GoalRuntimeView&, const GoalRuntimeView&) = default;
};
TW_JSON_RECORD(GoalRuntimeView, TW_JSON_FIELD(turns_used, "turnsUsed"), TW_JSON_FIELD(tokens_used, "tokensUsed"),
               TW_JSON_FIELD(requests_used, "requestsUsed", json::OmitEmpty),
               TW_JSON_FIELD(work_duration_ms, "workDurationMs", json::OmitEmpty),
               TW_JSON_FIELD(tokens_limit, "tokensLimit"), TW_JSON_FIELD(no_progress_turns, "noProgressTurns"),
               TW_JSON_FIELD(last_reason, "lastReason", json::OmitEmpty),
               TW_JSON_FIELD(stop_cause, "stopCause", json::OmitEmpty),
               TW_JSON_FIELD(budget_extensions, "budgetExtensions"));

// The "goal/state" payload of schema version 1.
struct goalState {
  int64_t schema_version = 1;
  std::string goal;
  std::string status;
  std::string scope_id;
  evidence::DeliveryCheckpoint delivery_checkpoint;
  std::string block;
  int64_t turns_used = 0;
  int64_t tokens_used = 0;
  int64_t requests_used = 0;
  int64_t work_duration_ms = 0;
  int64_t tokens_limit = 0;
  int64_t no_progress_turns = 0;
  std::string last_continuation_reason;
  std::string last_evaluator_reason;
  std::string stop_cause;
  int64_t budget_extensions = 0;
  std::vector<std::string> progress_evidence;
};

// "goal-" and 32 hex digits of the system's random source, or
// "goal-fallback-<pid>-<unix ns>" when that source fails.
std::string newGoalScopeID();
// The payload's members that schema version 1 does not define, or none.
std::optional<std::map<std::string, std::string>> goalStateUnknownFields(std::string_view payload);
// The payload of a state; with unknown members, those are added (a known
// member is never overwritten) and the members come out in name order.
Result<std::string> marshalGoalState(const std::map<std::string, std::string>& extra, const goalState& state);
// Reads a payload of schema version 1; refuses another schema version
// ("unsupported goal schema: %d") and the members of earlier versions
// ("retired goal field: %s").
Result<goalState> decodeGoalState(std::string_view payload);
// The text on one line with single spaces, cut to 160 code points and "...".
std::string ShortGoalForNotice(std::string_view text);
// "0s", "%ds", "%dm", "%dh %dm" or "%dh".
std::string GoalWorkDurationText(int64_t ms);
// Existing then added entries, trimmed, non-empty, at most 128 bytes, each
// once, the last 512; and whether an added entry was taken.
std::pair<std::vector<std::string>, bool> mergeGoalProgressEvidence(const std::vector<std::string>& existing,
                                                                    const std::vector<std::string>& added);

// Every operation holds the machine's lock for its whole run; it takes no
// other lock.
class goalMachine {
 public:
  explicit goalMachine(int64_t token_budget, std::function<std::string()> new_scope_id = newGoalScopeID);
  goalMachine(const goalMachine&) = delete;
  goalMachine& operator=(const goalMachine&) = delete;

  // The goal text and the status ("stopped" for a disarmed running goal).
  std::pair<std::string, std::string> snapshot() const;
  std::string goalText() const;
  // Armed, with a goal, "running".
  bool active() const;
  std::string statusForDisplay() const;
  // Sets the trimmed text as the goal (blank clears it); false when the
  // same goal is already running and armed.
  bool set(std::string_view text);
  void stop(std::string_view status);
  void pauseFor(std::string_view cause, std::string_view block);
  bool resume();
  evidence::DeliveryCheckpoint deliveryState() const;
  // The payload to store, or none when it cannot be written.
  std::optional<std::string> eventState() const;
  // Restores from a stored payload; a refused payload leaves the machine as
  // it was.
  Error restoreGoalEvent(std::string_view payload);
  GoalRuntimeView runtimeView() const;
  void markExplicitStart();
  bool consumeExplicitStart();
  uint64_t continuationEpoch() const;
  int64_t tokensLimit() const;

 private:
  void installGoalLocked(std::string text);
  void restoreDecodedState(std::string_view payload, const goalState& state);
  Result<std::string> marshalStateLocked() const;

  mutable Mutex mu_{"controller goalMachine.mu", LockRank::kControllerGoalMachine};
  std::function<std::string()> new_scope_id_;
  std::string goal_;
  std::string status_;
  std::string scope_id_;
  evidence::DeliveryCheckpoint delivery_checkpoint_;
  std::string block_;
  uint64_t continuation_epoch_ = 0;
  int64_t token_budget_ = 0;
  int64_t turns_used_ = 0;
  int64_t tokens_used_ = 0;
  int64_t requests_used_ = 0;
  int64_t work_duration_ms_ = 0;
  int64_t tokens_limit_ = 0;
  int64_t no_progress_turns_ = 0;
  std::string last_continuation_reason_;
  bool explicit_start_ = false;
  bool disarmed_ = false;
  std::string last_evaluator_reason_;
  std::string stop_cause_;
  int64_t budget_extensions_ = 0;
  std::vector<std::string> progress_evidence_;
  std::map<std::string, std::string> state_extra_;
};

}  // namespace tw::control
