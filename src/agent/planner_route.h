#pragma once

// How a turn runs when a planner steers the executor: the four routes, the
// decision that names one with its reason, and the approver a plan waits
// for on the route "plan_for_approval" before anything is carried out.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw {
class Context;
}  // namespace tw

namespace tw::agent {

inline constexpr std::string_view kRoutePlanOnly = "plan_only";
inline constexpr std::string_view kRouteExecutorOnly = "executor_only";
inline constexpr std::string_view kRoutePlanAndExecute = "plan_and_execute";
inline constexpr std::string_view kRoutePlanForApproval = "plan_for_approval";

struct PlannerDecision {
  std::string Route;
  std::string Reason;
};

// Asks the person to approve a plan: on approval calls run (at most once)
// and returns its result; otherwise returns without calling it, with no
// error unless the asking itself failed.
class PlannerPlanApprover {
 public:
  virtual ~PlannerPlanApprover() = default;
  virtual Error RunWithPlannerApproval(const Context& ctx, std::string_view plan,
                                       const std::function<Error(const Context&)>& run) = 0;
};

// Optional ability of a turn runner that plans first: it takes the approver
// its plans wait for (none: a plan on the approval route is never carried
// out).
class PlannerPlanApproverSetter {
 public:
  virtual ~PlannerPlanApproverSetter() = default;
  virtual void SetPlannerPlanApprover(std::shared_ptr<PlannerPlanApprover> approver) = 0;
};

}  // namespace tw::agent
