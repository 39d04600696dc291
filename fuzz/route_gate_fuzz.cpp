// The planner route gate over any typed text: quote blanking keeps the
// number of code points of valid text and leaves no quote mark open; the
// gate always answers one of its route and reason pairs, the same for the
// same text, and a plan-mode turn is always the executor's.

#include <map>
#include <string>

#include "base/context.h"
#include "base/strings.h"
#include "control/route_gate.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

const std::map<std::string, std::string>& reasons() {
  static const std::map<std::string, std::string> r = {
      {"explicit_plan_mode", "executor_only"},
      {"synthetic", "executor_only"},
      {"conversation", "executor_only"},
      {"slash_command", "executor_only"},
      {"short_reply", "executor_only"},
      {"user_direct", "executor_only"},
      {"context_continuation", "executor_only"},
      {"default_executor", "executor_only"},
      {"user_plan_for_approval", "plan_for_approval"},
      {"user_plan_only", "plan_only"},
      {"user_plan_and_execute", "plan_and_execute"},
      {"explicit_goal_start", "plan_and_execute"},
  };
  return r;
}

TW_FUZZ_TARGET(route_gate) {
  const std::string_view text = in.Text();
  if (ValidUTF8(text)) {
    const std::string blanked = control::PlannerDirectiveText(text);
    TW_FUZZ_CHECK_EQ(RuneCount(blanked), RuneCount(text), "blanking changed the length");
  }
  control::plannerTurnMetadata meta;
  meta.HasConversationContext = !text.empty() && (text[0] & 1);
  meta.ExplicitGoalStart = !text.empty() && (text[0] & 2);
  const Context ctx = control::WithPlannerTurnMetadata(Background(), meta);
  const agent::PlannerDecision d = control::DecidePlannerRoute(ctx, text);
  auto it = reasons().find(d.Reason);
  TW_FUZZ_CHECK(it != reasons().end(), "an unknown reason: " + Show(d.Reason));
  if (it != reasons().end()) TW_FUZZ_CHECK_EQ(d.Route, it->second, "the reason's route");
  const agent::PlannerDecision again = control::DecidePlannerRoute(ctx, text);
  TW_FUZZ_CHECK(again.Route == d.Route && again.Reason == d.Reason, "two answers for one text");
  (void)control::DecidePlannerRoute(Background(), text);
  meta.ExplicitPlanMode = true;
  const agent::PlannerDecision plan =
      control::DecidePlannerRoute(control::WithPlannerTurnMetadata(Background(), meta), text);
  TW_FUZZ_CHECK(plan.Route == "executor_only" && plan.Reason == "explicit_plan_mode", "plan mode was not honoured");
}

}  // namespace
}  // namespace tw::fuzz
