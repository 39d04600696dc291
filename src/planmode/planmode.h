#pragma once

// Plan mode of a turn: the controller marks a turn's context while plan mode
// is on, and tools and policies ask the context.

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"

namespace tw::planmode {

// A child of ctx in which plan mode is `active`; a later mark hides an
// earlier one.
Context WithActive(const Context& ctx, bool active);

// True when ctx marks plan mode as active for the turn.
bool Active(const Context& ctx);

// How a tool classifies itself for plan mode: it does not classify itself,
// it is safe while planning, or it is not.
enum class ToolKind : int { kUnclassified = 0, kSafe = 1, kUnsafe = 2 };

// The plan-mode tool policy. Tools that do not classify themselves are left
// to the plan boundary of the run-time guards; only tools that declare
// themselves unsafe for planning are refused here.
class Policy {
 public:
  // Refused (true) with "blocked: %q is not available during the planning
  // workflow. Finish or exit Plan mode before calling it." (the trimmed
  // name) for kUnsafe; otherwise not refused and an empty message.
  std::pair<bool, std::string> Decide(std::string_view tool_name, ToolKind kind) const;
};

}  // namespace tw::planmode
