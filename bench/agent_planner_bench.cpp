// Costs of planning: the coordinator's own work in one planned turn over
// instant scripted models (aim: < 2 ms beyond the two model rounds, which
// BM_TwoPlainRounds measures alone), Normalize + Validate + Render of a
// 50-step plan (aim < 100 us) and Compare + RenderDiff of two 50-step
// revisions (aim < 200 us).

#include <benchmark/benchmark.h>

#include <string>

#include "agent/agent.h"
#include "agent/coordinator.h"
#include "agent/planner_prompt.h"
#include "agent/submit_plan.h"
#include "plancontract/plan.h"
#include "testing/scripted_provider.h"
#include "tool/registry.h"

namespace {

using namespace tw;
using testing::ProviderScript;
using testing::ScriptedProvider;

// Ten phases of four sub-steps each, with files, risks and dependencies.
plancontract::Plan FiftySteps(std::string_view tag) {
  // Ten phases with four sub-steps each make 10 x (1 + 4) = 50 steps. The tag goes into the phase
  // titles only, so plans built with different tags differ in ten titles and nothing else.
  plancontract::Plan p;
  p.Objective = "Rework the session store";
  // The list markers here and on the next line, and the leading space in the phase titles, are raw
  // input. Both benchmarks pass the plan through Normalize before using it.
  p.Assumptions = {{"1. the log format stays", "read log.h"}};
  p.NonGoals = {"- no migration"};
  for (int phase = 0; phase < 10; ++phase) {
    plancontract::Step s;
    s.ID = "p" + std::to_string(phase);
    s.Title = " Phase " + std::to_string(phase) + std::string(tag);
    // The phases form a chain without cycles: p0 depends on nothing, p1 on p0, and so on up to p9.
    if (phase > 0) s.DependsOn = {"p" + std::to_string(phase - 1)};
    s.VerifiedFiles = {"src/session/store.cpp", "src/session/log.h"};
    // The phase is pushed before its sub-steps, and as a copy, so s.ID can still be read in the
    // loop below.
    p.Steps.push_back(s);
    for (int sub = 0; sub < 4; ++sub) {
      // A sub-step sets no ID of its own and is tied to its phase through ParentID alone.
      plancontract::Step c;
      c.ParentID = s.ID;
      c.Title = "Sub-step " + std::to_string(sub) + " of " + s.ID;
      c.CandidateFiles = {"src/session/part" + std::to_string(sub) + ".cpp"};
      c.Risks = {"breaks resume"};
      p.Steps.push_back(c);
    }
  }
  return p;
}

void BM_NormalizeValidateRender(benchmark::State& state) {
  const plancontract::Plan p = FiftySteps("");
  for (auto _ : state) {
    plancontract::Plan n = plancontract::Normalize(p);
    Error err = plancontract::Validate(n);
    std::string text = plancontract::Render(n);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_NormalizeValidateRender)->Unit(benchmark::kMicrosecond);

void BM_CompareRenderDiff(benchmark::State& state) {
  // Both plans are normalized before the loop, so the timing holds only the comparison and the
  // rendering of its result.
  const plancontract::Plan a = plancontract::Normalize(FiftySteps(""));
  plancontract::Plan b = plancontract::Normalize(FiftySteps(" (revised)"));
  b.Revision = 2;
  // In the order FiftySteps builds them, index 0 is phase p0 and indexes 1 to 4 are its sub-steps,
  // so index 3 is meant as the third sub-step. It gains a second risk, which adds a change inside
  // a step to the changed titles.
  b.Steps[3].Risks.push_back("slow");
  for (auto _ : state) {
    plancontract::Diff d = plancontract::Compare(a, b);
    std::string text = plancontract::RenderDiff(d);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_CompareRenderDiff)->Unit(benchmark::kMicrosecond);

// Five steps: phase p1 with one sub-step and p2 with two, linked by parent_id.
constexpr std::string_view kPlan =
    R"({"objective":"Add a README","steps":[{"id":"p1","title":"Survey the tree"},)"
    R"({"title":"Read CMakeLists.txt","parent_id":"p1"},{"id":"p2","title":"Write README.md"},)"
    R"({"title":"Describe the build","parent_id":"p2"},{"title":"Describe the layout","parent_id":"p2"}]})";

ProviderScript Answer() {
  return {{ScriptedProvider::Text("done"), ScriptedProvider::Usage(5, 2, "stop")}};
}
// The round ends with "tool_calls" rather than "stop", because it asks for a tool; the tool itself
// comes from Tools().
ProviderScript Submit() {
  return {{ScriptedProvider::Call("call_plan", "submit_plan", std::string(kPlan)),
           ScriptedProvider::Usage(5, 2, "tool_calls")}};
}

std::shared_ptr<tool::Registry> Tools() {
  auto tools = std::make_shared<tool::Registry>();
  tools->Add(std::make_shared<agent::SubmitPlanTool>());
  return tools;
}

// The planned turn: planner round, plan delivery, handoff, executor round.
void BM_PlannedTurn(benchmark::State& state) {
  // Planner and executor have separate providers, so each takes replies from its own queue and
  // neither can use up the other's script.
  auto planner = std::make_shared<ScriptedProvider>("planner");
  auto executor_prov = std::make_shared<ScriptedProvider>("executor");
  // The executor starts without a session; the loop sets one before each Run.
  auto executor = agent::Agent::New(executor_prov, std::make_shared<tool::Registry>(), nullptr, nullptr, {});
  agent::AgentOptions po;
  po.system_prompt = agent::PlannerPromptWithContext("");
  auto c = agent::NewCoordinatorWithPlannerPolicy(planner, agent::NewSession(po.system_prompt), nullptr, Tools(),
                                                  executor, nullptr, nullptr, 0, po);
  for (auto _ : state) {
    state.PauseTiming();
    // Both conversations start afresh on each pass, otherwise history would pile up and later
    // passes would measure longer conversations. One script per provider is queued for the one
    // round each side is expected to make.
    executor->SetSession(agent::NewSession("executor"));
    c->ResetPlannerSession();
    planner->Enqueue(Submit());
    executor_prov->Enqueue(Answer());
    state.ResumeTiming();
    if (Error err = c->Run(Background(), "add a README")) state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_PlannedTurn)->Unit(benchmark::kMillisecond);

// The same two model rounds without a coordinator: a planner agent's round
// with its plan submission, then a plain executor round.
void BM_TwoPlainRounds(benchmark::State& state) {
  auto planner_prov = std::make_shared<ScriptedProvider>("planner");
  auto executor_prov = std::make_shared<ScriptedProvider>("executor");
  auto executor = agent::Agent::New(executor_prov, std::make_shared<tool::Registry>(), nullptr, nullptr, {});
  auto planner = agent::NewPlannerAgent(planner_prov, Tools(), nullptr, nullptr, {});
  for (auto _ : state) {
    state.PauseTiming();
    executor->SetSession(agent::NewSession("executor"));
    planner->SetSession(agent::NewSession("planner"));
    planner_prov->Enqueue(Submit());
    executor_prov->Enqueue(Answer());
    // Each pass gets its own submission object, handed to the planner through the context, so no
    // plan is left over from the pass before.
    auto submission = std::make_shared<agent::PlanSubmission>();
    const Context ctx = agent::WithPlanSubmission(Background(), submission);
    state.ResumeTiming();
    if (Error err = planner->Run(ctx, "add a README")) state.SkipWithError(err.Message().c_str());
    // The executor gets the bare request and a plain context, not the plan. Subtracting this
    // benchmark's time from BM_PlannedTurn leaves roughly the coordinator's share.
    if (Error err = executor->Run(Background(), "add a README")) state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_TwoPlainRounds)->Unit(benchmark::kMillisecond);

}  // namespace
