#pragma once

// Replay recovery facts: when reasoning is stripped from the provider-visible
// history, the projection drops tool-call turns whose reasoning can no longer
// be replayed, with their results. These helpers list every dropped call with
// its outcome and attach the recorded outputs of completed ones (bounded) to
// the projection's matching user message, so the model does not repeat work.
// The stored conversation is never changed. Pure functions.

#include <cstdint>
#include <string>
#include <vector>

#include "provider/provider.h"

namespace tw::agent {

inline constexpr size_t kReplayMaxResults = 24;
inline constexpr size_t kReplayMaxOutputBytes = 8192;
inline constexpr size_t kReplayMaxTotalBytes = 32768;

// One captured output of a completed call that the projection dropped.
struct replayCompletedResult {
  int64_t user_turn = 0;   // "user_turn": the 1-based user turn that holds the call
  std::string id;          // "tool_call_id"
  std::string name;        // "name"
  std::string output;      // "output", cut to the limits
  bool truncated = false;  // "output_truncated", omitted when false

  bool operator==(const replayCompletedResult&) const = default;
};

// The projection, or a copy with the facts of the calls of `covered` (whose
// tool messages carry their run states) that the projection dropped.
provider::MessageList withReplayRecoveryFacts(const std::vector<provider::Message>& covered,
                                              const provider::MessageList& projection);

// The "<completed-tool-results>" block; empty for no results.
std::string replayCompletedResultsBlock(const std::vector<replayCompletedResult>& results, int64_t current_user_turn);

}  // namespace tw::agent
