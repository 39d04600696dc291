#pragma once

// The errors and the call-context value of the agent's recovery from refused
// requests, which the controller produces or recognises: the manual protocol
// recovery a turn asks for, its "unavailable or stale" answer, the refusal
// of a reply whose reasoning cannot be replayed, and an incomplete read.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tw::provider {
struct ReadPause;
}  // namespace tw::provider

namespace tw::agent {

// "protocol recovery is unavailable or stale".
extern const Error ErrProtocolRecoveryUnavailable;

// A context whose turn recovers the pending protocol-recovery record with
// this identifier: its first model request replaces the history up to the
// failed request by its reasoning-stripped projection with recovery facts.
Context WithProtocolRecovery(const Context& ctx, std::string id);

// The issue of a reply's reasoning: "incomplete_reasoning",
// "reasoning_overflow" or "missing_required_reasoning".
using ReasoningReplayFailure = std::string;
inline constexpr std::string_view kIncompleteReasoning = "incomplete_reasoning";
inline constexpr std::string_view kReasoningOverflow = "reasoning_overflow";
inline constexpr std::string_view kMissingRequiredReasoning = "missing_required_reasoning";

// A reply the agent refused for its reasoning; its tools were not run.
struct ReasoningReplayError {
  ReasoningReplayFailure kind;

  std::string Text() const;
  Error ToError() const;
};

// A read_file read that ended with unread content.
struct IncompleteReadError {
  std::shared_ptr<const provider::ReadPause> pause;
  std::string reason;
  std::string path;
  std::string tool_call_id;
  std::string result_ref;
  int64_t next_offset = 0;
  int64_t consumed_bytes = 0;
  int64_t total_bytes = 0;

  std::string Text() const;
  Error ToError() const;
};

}  // namespace tw::agent
