#pragma once

// What the host records around a subagent run besides its result text: the
// lifecycle records of the run for the event stream, the host receipts a
// child's answer carries (what the child changed and ran, as the host
// recorded it) and the delegation audit recorded with them, and the
// subagent depth a call context carries. Pure functions over their
// arguments and the sinks they are given; any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/tool_call.h"
#include "base/context.h"
#include "event/sink.h"

namespace tw::evidence {
struct Receipt;
}  // namespace tw::evidence

namespace tw::agent {

class Agent;
class SubagentRun;

// The nesting depth of the agent whose calls run under ctx (0 for none).
Context WithSubagentDepth(const Context& ctx, int depth);
int SubagentDepth(const Context& ctx);

// Records one lifecycle step of a run ("child_created", "child_running",
// "child_completed", ...); nothing without a sink, a run or its reference.
// Without an outcome the status is "running" for "child_running" and
// "queued" otherwise.
void emitSubagentLifecycle(const event::SinkPtr& sink, std::string_view phase, std::string_view parent_tool_call_id,
                           std::string_view worker, const SubagentRun* run, std::string_view model,
                           std::string_view effort, const SubagentOutcome* outcome);
// The terminal phase and outcome of a run's final error: "child_completed"
// without one, else "child_" and the status of the outcome it carries (or
// of the error's disposition).
std::pair<std::string, SubagentOutcome> terminalSubagentLifecycle(const Error& err);

// Records the delegation audit of a child's receipts to the sink of the
// call record of ctx.
void recordDelegationAudit(const Context& ctx, const std::vector<evidence::Receipt>& receipts,
                           const std::string& workspace_root, std::string_view delegation);
// The child's answer with the host receipts of the child's evidence ledger
// appended, the delegation audit recorded.
std::string composeSubagentAnswer(const Context& ctx, std::string_view answer, const Agent* child,
                                  std::string_view delegation);

}  // namespace tw::agent
