/*
 * Reduces a tool result message to one run-state string and files tool summaries by such a string.
 * A stored state decides alone; the content is read only when none is stored, through an ordered
 * chain of phrase checks in which the first match wins. Both halves compare against the same state
 * constants.
 */
#include "provider/tool_run_state.h"

#include <array>

#include "base/strings.h"

namespace tw::provider {

namespace {

constexpr std::array<std::string_view, 9> kKnownStates = {
    kToolCompleted, kToolFailed,  kToolCancelled, kToolNotStarted, kToolUserConfirmed,
    kToolPending,   kToolRunning, kToolStarted,   kToolUnknown,
};

}  // namespace

ToolRunState ToolResultRunState(const Message& message) {
  if (!message.tool_run_state.empty()) {
    for (std::string_view known : kKnownStates) {
      if (message.tool_run_state == known) return std::string(known);
    }
    return std::string(kToolUnknown);
  }
  return ToolResultTextRunState(message.content);
}

ToolRunState ToolResultTextRunState(std::string_view content) {
  // Read as lower-cased, without a lowered copy of what may be a long output.
  const std::string_view text = TrimSpace(content);
  // Tested first, so a text that starts with "cancelled:" but also reports an unknown write
  // outcome is not taken for a call that never ran.
  if (LowerContains(text, "write outcome unknown:")) return std::string(kToolUnknown);
  if (LowerEquals(text, kInterruptedToolResult)) return std::string(kToolUnknown);
  if (LowerHasPrefix(text, "cancelled: context cancelled before execution")) return std::string(kToolNotStarted);
  if (LowerHasPrefix(text, "cancelled: tool dispatch was not durable")) return std::string(kToolNotStarted);
  // Must follow the two narrower prefixes above, since "cancelled:" matches those texts too and
  // would turn not started into unknown.
  if (LowerHasPrefix(text, "cancelled:") || LowerContains(text, "context canceled") ||
      LowerContains(text, "context cancelled")) {
    return std::string(kToolUnknown);
  }
  return std::string(kToolCompleted);
}

bool IsInterruptedPlaceholder(const Message& message) {
  return message.role == kRoleTool && message.tool_run_state.empty() &&
         TrimSpace(message.content) == kInterruptedToolResult;
}

void RecordToolRecovery(InterruptedTurnRecovery& recovery, std::string_view state, InterruptedToolSummary summary) {
  if (summary.name.empty()) return;
  if (state == kToolCompleted) {
    recovery.completed_tools.push_back(std::move(summary));
  } else if (state == kToolFailed) {
    recovery.failed_tools.push_back(std::move(summary));
  } else if (state == kToolUserConfirmed) {
    recovery.user_confirmed_tools.push_back(std::move(summary));
  } else if (state == kToolNotStarted || state == kToolPending || state == kToolCancelled) {
    recovery.not_started_tools.push_back(std::move(summary));
  } else {
    // Running, started, unknown and empty states end here.
    recovery.unknown_tools.push_back(std::move(summary));
  }
}

}  // namespace tw::provider
