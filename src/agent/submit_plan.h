#pragma once

// How a planner delivers its plan: the per-run PlanSubmission that the
// coordinator puts into the planner's call context, the submit_plan tool that
// checks a submitted plan and records it as the next revision, and the
// planner's own tool registry.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "agent/agent.h"
#include "base/context.h"
#include "base/result.h"
#include "plancontract/plan.h"
#include "tool/tool.h"

namespace tw::tool {
class Registry;
}  // namespace tw::tool

namespace tw::agent {

// The plans accepted in one planner run. Its presence in a call context is
// what marks the context as a planner run.
class PlanSubmission {
 public:
  // A copy of the latest accepted plan, and whether one was accepted. An
  // absent submission gives an empty plan and false.
  static std::pair<plancontract::Plan, bool> Plan(const PlanSubmission* s);
  // The difference from the previous accepted plan to the latest, and true,
  // once more than one plan was accepted.
  static std::pair<plancontract::Diff, bool> Revised(const PlanSubmission* s);
  // Number of accepted submissions so far.
  int Attempts() const;

  // Records an accepted plan as the next revision (1, 2, 3 within a run) and
  // returns the recorded copy.
  plancontract::Plan record(plancontract::Plan plan);

 private:
  mutable std::mutex mu_;
  plancontract::Plan plan_;
  plancontract::Plan previous_;
  int attempts_ = 0;
};

Context WithPlanSubmission(const Context& ctx, std::shared_ptr<PlanSubmission> submission);
// The context's submission, or null.
PlanSubmission* planSubmissionFromContext(const Context& ctx);

// submit_plan: read-only, offered only while planning, and the one tool whose
// lone successful call ends a planner's turn.
class SubmitPlanTool final : public tool::Tool, public tool::ContextualTool, public turnFinalizer {
 public:
  std::string Name() const override { return "submit_plan"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  bool ProviderVisible(const Context& ctx) const override { return planSubmissionFromContext(ctx) != nullptr; }
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override;
  void finalizesTurn() const override {}
};

// The planner's registry: submit_plan first, then the runtime's read-only
// tools without delegation, skill-running, installation, background-job,
// task-list and session-title tools and without direct MCP tools, then a
// per-agent copy of the runtime's use_capability.
std::shared_ptr<tool::Registry> PlannerToolRegistry(const std::shared_ptr<tool::Registry>& runtime);

}  // namespace tw::agent
