/*
 * Builds the two texts that tell the model about a goal. Each function first checks that the
 * view's phase and activation fit, then encodes the goal's data as one line of JSON through an
 * envelope type of its own, and sets that line between a pair of tags with fixed instructions
 * around it. A failed check or encoding comes back as an error, and no state is kept between
 * calls.
 */
#include "goal/prompts.h"

#include <cstdint>
#include <optional>

#include "base/json.h"
#include "goal/goal.h"

namespace tw::goal {

namespace {

// Filled by position in ContinuationPrompt, so the order of the fields matters. A missing limit is
// written as null rather than left out.
struct ContinuationEnvelope {
  std::string goal_id;
  uint64_t revision = 0;
  std::string objective;
  uint64_t round = 0;
  std::optional<uint64_t> max_goal_rounds;
};
TW_JSON_FIELDS(ContinuationEnvelope, TW_JSON_FIELD(goal_id, "goalId"), TW_JSON_FIELD(revision, "revision"),
               TW_JSON_FIELD(objective, "objective"), TW_JSON_FIELD(round, "round"),
               TW_JSON_FIELD(max_goal_rounds, "maxGoalRounds"));

// Also filled by position. It carries the rounds already started, not the number of the next one,
// and an empty stop reason is left out.
struct RecoveryEnvelope {
  std::string goal_id;
  uint64_t revision = 0;
  std::string objective;
  std::string phase;
  std::string activation;
  uint64_t rounds_started = 0;
  std::string stop_reason;
};
TW_JSON_FIELDS(RecoveryEnvelope, TW_JSON_FIELD(goal_id, "goalId"), TW_JSON_FIELD(revision, "revision"),
               TW_JSON_FIELD(objective, "objective"), TW_JSON_FIELD(phase, "phase"),
               TW_JSON_FIELD(activation, "activation"), TW_JSON_FIELD(rounds_started, "roundsStarted"),
               TW_JSON_FIELD(stop_reason, "stopReason", json::OmitEmpty));

}  // namespace

Result<std::string> ContinuationPrompt(const View& v) {
  if (v.phase != "active" || v.activation != "armed") {
    return Error{"GOAL_INVALID_TRANSITION", "goal is not eligible for continuation"}.ToError();
  }
  // The writer escapes < > & and the line separators, so the objective can
  // neither close the block nor break its line.
  Result<std::string> envelope =
      json::Marshal(ContinuationEnvelope{v.id, v.revision, v.objective, v.rounds_started + 1, v.max_goal_rounds});
  if (!envelope.ok()) return envelope.error().Wrap("encode goal continuation");
  return "Continue making concrete progress on the current goal. Verify the work you perform.\n\n<goal-round>\n" +
         *envelope +
         "\n</goal-round>\n\n"
         "Call get_goal before update_goal and use its exact goal_id and revision. "
         "Mark complete only when the whole objective is done. If useful work remains, leave the goal active; "
         "do not treat a round summary as completion. Mark blocked only for a concrete persistent blocker.";
}

Result<std::string> RecoveryPrompt(const View& v) {
  // A blocked goal qualifies whatever its activation, an active one only while disarmed. Paused
  // and complete goals are refused.
  if (v.phase != "blocked" && !(v.phase == "active" && v.activation == "disarmed")) {
    return Error{"GOAL_INVALID_TRANSITION", "goal is not eligible for user-authorized recovery"}.ToError();
  }
  // The objective passes through the same escaping writer as above, so it cannot close the
  // recovery block either.
  Result<std::string> envelope = json::Marshal(
      RecoveryEnvelope{v.id, v.revision, v.objective, v.phase, v.activation, v.rounds_started, v.stop_reason});
  if (!envelope.ok()) return envelope.error().Wrap("encode goal recovery");
  return "An existing long-running goal is waiting for recovery. Interpret the user's request in that context; do "
         "not replace the objective with the text of this turn.\n\n<goal-recovery>\n" +
         *envelope +
         "\n</goal-recovery>\n\n"
         "If the user is asking to continue: Call get_goal and then update_goal with action resume using the exact "
         "goal_id and revision. "
         "A user-paused goal may only be resumed through an explicit host UI or command.";
}

}  // namespace tw::goal
