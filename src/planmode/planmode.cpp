/*
 * Carries the plan-mode flag in the turn's context and refuses tools declared unsafe while
 * planning.
 */
#include "planmode/planmode.h"

#include "base/error.h"
#include "base/strings.h"

namespace tw::planmode {
namespace {
const ContextKey<bool> kActiveKey{"planmode.active"};
}  // namespace

Context WithActive(const Context& ctx, bool active) {
  return WithValue(ctx, kActiveKey, active);
}

bool Active(const Context& ctx) {
  const bool* v = ctx.Value(kActiveKey);
  // A context that was never marked yields null and counts as inactive.
  return v != nullptr && *v;
}

std::pair<bool, std::string> Policy::Decide(std::string_view tool_name, ToolKind kind) const {
  // Decide does not look at the context, so the caller must check Active first.
  if (kind != ToolKind::kUnsafe) return {false, ""};
  return {true, Sprintf("blocked: %q is not available during the planning workflow. Finish or exit Plan mode before "
                        "calling it.",
                        std::string(TrimSpace(tool_name)))};
}

}  // namespace tw::planmode
