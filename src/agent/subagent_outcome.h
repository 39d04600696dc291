#pragma once

// Reading a subagent run's outcome back from its result text, and which tool
// calls delegate to a subagent or skill. Pure functions; any thread.

#include <string_view>
#include <utility>

#include "agent/tool_call.h"
#include "provider/message.h"

namespace tw::agent {

// The outcome written in a run's result text: the ref of the last
// "Subagent reference: " (or "Subagent reference (failed): ") line and the
// status, retryable flag and error code of the last "Subagent outcome:
// status=" line. The final answer is never parsed. Valid when the ref is
// "sa_" followed by ASCII letters, digits, "-" and "_" only, and the status
// is "completed", "failed", "partial" or "cancelled"; the parsed outcome is
// returned either way.
std::pair<SubagentOutcome, bool> ParseSubagentOutcome(std::string_view text);

// Whether the call delegates to a subagent or a skill: one of the delegation
// tool names (exact), or a capability identifier that begins "skill:" once
// trimmed.
bool isSubagentToolCall(const provider::ToolCall& call);

}  // namespace tw::agent
