#pragma once

// The texts that pass between the planner and the executor, which never read
// each other's conversations: the planner's system prompt, the planner-turn
// block at the end of every planner input, and the handoff message the
// executor starts from after a plan.

#include <string>
#include <string_view>
#include <vector>

namespace tw::agent {

class Agent;

// The built-in planner prompt, followed by "# Planning context" and the
// trimmed context when that is not blank.
std::string PlannerPromptWithContext(std::string_view context);
// The trimmed input, a blank line and the planner-turn block naming the
// route (the reason is not part of it).
std::string plannerTurnInput(std::string_view input, std::string_view route, std::string_view reason);
// What the executor's request holds of MCP tools; empty without any.
std::string executorToolHandoffContext(const Agent* executor);
// The names joined by ", ", the first `limit` of them and "... +N more"
// when there are more; "(none)" without names.
std::string boundedToolNames(const std::vector<std::string>& names, int limit);
// The executor's handoff message for a task and its rendered plan; only the
// first extra text (the tool context) is used.
std::string formatHandoffWithDecision(std::string_view input, std::string_view plan, std::string_view route,
                                      std::string_view reason, const std::vector<std::string>& extra = {});

}  // namespace tw::agent
