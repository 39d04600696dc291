#pragma once

// The session goal as handed out by the goal machine and published in the
// runtime state snapshot: the stored snapshot's fields at the top level of
// one JSON object, then the run-time activation and stop reason.

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace tw::goal {

// Why a goal is blocked.
struct BlockReason {
  std::string code;
  std::string message;

  friend bool operator==(const BlockReason&, const BlockReason&) = default;
};
TW_JSON_RECORD(BlockReason, TW_JSON_FIELD(code, "code"), TW_JSON_FIELD(message, "message"));

struct View {
  std::string id;                             // fixed for the goal's life
  uint64_t revision = 0;                      // 1 at creation
  std::string objective;                      // trimmed, never empty
  std::string phase;                          // "active", "paused", "blocked", "complete"
  std::optional<uint64_t> max_goal_rounds;    // limit of automatic rounds; none means no limit
  uint64_t rounds_started = 0;                // automatic rounds admitted so far
  int64_t work_duration_ms = 0;               // measured work time
  std::optional<BlockReason> blocked_reason;  // present in phase "blocked" only
  WallTime created_at{};
  WallTime updated_at{};
  std::string activation;   // "armed" or "disarmed"
  std::string stop_reason;  // why the goal is not armed

  friend bool operator==(const View&, const View&) = default;
};

// JSON: "id", "revision", "objective", "phase", "maxGoalRounds" (null when
// there is no limit), "roundsStarted", "workDurationMs" (left out when 0),
// "blockedReason" (left out when absent), "createdAt", "updatedAt" (RFC 3339
// in UTC with up to nine fraction digits), "activation", "stopReason" (left
// out when empty).
void WriteJson(json::Writer& w, const View& v);
tw::Error ReadJson(const json::Value& j, View& v);

}  // namespace tw::goal
