#pragma once

// What became of each tool call of an interrupted, cancelled or resumed
// turn: the one classification of tool results that replay, recovery, the
// interrupted-turn record, full-text indexing and export all use.

#include <string>
#include <string_view>

#include "provider/message.h"

namespace tw::provider {

// The result that stands in for a tool call whose turn was interrupted
// before it completed (78 bytes).
inline constexpr std::string_view kInterruptedToolResult =
    "[no result: the previous turn was interrupted before this tool call completed]";

// The run state of a tool result: its stored state when that is one of the
// nine known values (exactly; any other stored value is "unknown"), else read
// from its trimmed, lower-cased text: "unknown" for an unknown write outcome,
// the interrupted placeholder, or a cancellation mid-way; "not_started" for a
// call cancelled before execution or before a durable dispatch; "completed"
// for anything else.
ToolRunState ToolResultRunState(const Message& message);
// The same reading of a result's text alone (a message without a stored state).
ToolRunState ToolResultTextRunState(std::string_view text);

// Whether message is the placeholder result of an interrupted tool call: a
// tool message without a stored state whose trimmed text is exactly the
// placeholder (case counts).
bool IsInterruptedPlaceholder(const Message& message);

// Files summary under state into one of recovery's lists ("completed",
// "failed", "user_confirmed"; "not_started", "pending" and "cancelled" as not
// started; anything else as unknown). A summary without a name is not filed.
void RecordToolRecovery(InterruptedTurnRecovery& recovery, std::string_view state, InterruptedToolSummary summary);

}  // namespace tw::provider
