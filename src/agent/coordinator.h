#pragma once

// The planner-executor coordinator: with a planner model configured it
// stands in front of the executor agent as the runtime's Runner. Each turn a
// route policy decides whether the executor runs the input directly or a
// planner agent first researches read-only and submits a structured plan;
// the plan then goes to the executor as a handoff message, waits for the
// host's approval, or ends the turn without execution (recorded in the
// executor's conversation so the next turn sees it). A failed planner turn
// is rolled back out of the planner's conversation and nothing is executed.
//
// Threads: the planner mutex serialises planner turns with each other and
// with ResetPlannerSession; it is released before the plan is delivered, so
// the executor and the approval wait run outside it. The setters are called
// while no turn runs (SetPlanMode is atomic in each agent).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "agent/planner_route.h"
#include "event/sink.h"
#include "plancontract/plan.h"

namespace tw::provider {
class Provider;
struct Pricing;
}  // namespace tw::provider

namespace tw::agent {

// Decides the route of a turn from its context and raw input.
using PlannerPolicy = std::function<PlannerDecision(const Context& ctx, std::string_view input)>;

// The route kept when it is one of the four, else "executor_only"; the
// reason trimmed, "default" when blank.
PlannerDecision normalizePlannerDecision(std::string_view route, std::string_view reason);

// The planner agent: read-only execution, a visible final answer and MCP
// only through the capability proxy, over the narrowed planner registry.
std::shared_ptr<Agent> NewPlannerAgent(std::shared_ptr<provider::Provider> prov,
                                       std::shared_ptr<tool::Registry> registry, SessionPtr conversation,
                                       event::SinkPtr sink, AgentOptions options);

class Coordinator final : public Runner, public PlannerPlanApproverSetter {
 public:
  struct plannerOutcome {
    std::string message_id;  // of the "text" event that showed the plan
    std::string text;        // the rendered plan
    plancontract::Plan plan;
  };

  Coordinator() = default;
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  Error Run(const Context& ctx, std::string_view input) override;

  std::shared_ptr<Agent> PlannerAgent() const { return planner_agent_; }
  std::shared_ptr<Agent> Executor() const { return executor_; }
  // A fresh planner conversation with the same system prompt.
  void ResetPlannerSession();

  // Forwarded to both agents (skipping an absent one).
  void SetSink(event::SinkPtr sink);
  void SetReasoningLanguage(std::string_view language);
  void SetResponseLanguage(std::string_view language);
  void SetPlanMode(bool on);
  void SetConfigWriteApprover(std::shared_ptr<const tool::ConfigWriteApprover> approver);
  void SetAsker(std::shared_ptr<Asker> asker);
  void SetWriteAccessGate(std::shared_ptr<WriteAccessGate> gate);
  void SetWriteRoots(std::shared_ptr<sandbox::WritableRootSet> roots);
  void SetPermissionPresetProvider(std::function<std::string()> provider);
  // Kept by the coordinator only.
  void SetPlannerPlanApprover(std::shared_ptr<PlannerPlanApprover> approver) override;

 private:
  friend std::shared_ptr<Coordinator> NewCoordinatorWithPlannerPolicy(
      std::shared_ptr<provider::Provider> planner, SessionPtr planner_session,
      std::shared_ptr<const provider::Pricing> planner_pricing, std::shared_ptr<tool::Registry> planner_tools,
      std::shared_ptr<Agent> executor, event::SinkPtr sink, PlannerPolicy policy, double temperature,
      AgentOptions settings);

  Result<plannerOutcome> plan(const Context& ctx, std::string_view planner_input);
  Error deliverPlan(const Context& ctx, std::string_view input, std::string_view route, const plannerOutcome& outcome);
  Error execute(const Context& ctx, std::string_view input, const plannerOutcome& outcome);
  Error persistExecutorNoOp(const Context& ctx, std::string_view input, std::string_view assistant_text,
                            std::string_view message_id);
  Error noOpEnding(const Context& ctx, std::string_view input, const plannerOutcome& outcome, std::string_view note,
                   std::string_view notice);
  void emitPhase(std::string_view text, std::string_view detail, std::string_view source);
  std::string providerName(const std::shared_ptr<provider::Provider>& prov) const;

  std::shared_ptr<provider::Provider> planner_;
  std::string planner_system_;
  std::shared_ptr<const provider::Pricing> planner_pricing_;
  std::string planner_model_ref_;
  std::shared_ptr<Agent> planner_agent_;
  std::shared_ptr<Agent> executor_;
  double temperature_ = 0;
  event::SinkPtr sink_;
  PlannerPolicy policy_;
  std::shared_ptr<PlannerPlanApprover> approver_;
  std::mutex planner_mu_;
  SessionPtr planner_session_;  // guarded by planner_mu_ (without a planner agent)
};

// The coordinator over a planner provider and conversation (none: an empty
// one), the planner's registry (none: no planner agent, so every planning
// route fails), the executor, the event sink (none: discarded) and the
// route policy (none: every turn "plan_and_execute", "always_plan").
std::shared_ptr<Coordinator> NewCoordinatorWithPlannerPolicy(std::shared_ptr<provider::Provider> planner,
                                                             SessionPtr planner_session,
                                                             std::shared_ptr<const provider::Pricing> planner_pricing,
                                                             std::shared_ptr<tool::Registry> planner_tools,
                                                             std::shared_ptr<Agent> executor, event::SinkPtr sink,
                                                             PlannerPolicy policy, double temperature,
                                                             AgentOptions settings);

}  // namespace tw::agent
