#pragma once

// The turn context: the session-context block (environment, workspace,
// background memory, skills catalogue) that the host computes for a turn
// and hands to the agent inside the turn's context. The agent appends it to
// the conversation when the model has not seen it or it changed.

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "provider/message.h"
#include "sessioncontext/sessioncontext.h"

namespace tw::agent {

struct TurnContextBundle {
  sessioncontext::Snapshot executor;
  sessioncontext::Snapshot planner;
  bool initial_only = false;  // the block may only open a conversation
};

enum class turnContextRole : unsigned char { kExecutor = 0, kPlanner = 1 };
// "planner" or "executor".
std::string String(turnContextRole role);

// The context carrying the bundle; ctx itself when both blocks are empty.
Context WithTurnContextBundle(const Context& ctx, TurnContextBundle bundle);
// A context with the planner role.
Context withPlannerTurnContext(const Context& ctx);
// A context in which no bundle is visible.
Context WithoutTurnContextBundle(const Context& ctx);

struct turnContextFound {
  sessioncontext::Snapshot snapshot;
  bool initial_only = false;
  turnContextRole role = turnContextRole::kExecutor;
};
// The role's block of the bundle when it still parses to its own digest;
// an empty snapshot otherwise.
turnContextFound turnContextFromContext(const Context& ctx);

// Role "user", origin "host" and content that parses as a block.
bool isSessionContextMessage(const provider::Message& message);
// Any message whose role is not "system" and that is not local-only.
template <class List>
bool hasPriorConversation(const List& messages) {
  for (const provider::Message& m : messages) {
    if (m.role != provider::kRoleSystem && !m.local_only) return true;
  }
  return false;
}
// "runtime_changed", "memory_changed", "skills_changed", or
// "snapshot_changed" when no section differs.
std::vector<std::string> changedTurnContextReasons(const sessioncontext::Snapshot& previous,
                                                   const sessioncontext::Snapshot& next);

// What the turn recorded about its block: reported with every request.
struct turnContextDiagnostics {
  sessioncontext::Snapshot snapshot;
  sessioncontext::Diagnostics stats;
  std::string target;
  std::vector<std::string> reasons;
};

}  // namespace tw::agent
