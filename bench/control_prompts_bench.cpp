// The prompt and permission paths of the session controller with a crowded
// prompt owner: listing the identities of 1,000 pending prompts (the shared
// list pollers use), resolving one of them by its identity, and a tool
// approval mode round trip (which rebuilds the executor's gate and the
// subagents' gate). Aims: listing and resolving <= 20 us a call, the round
// trip <= 50 us.

#include <benchmark/benchmark.h>

#include "agent/agent.h"
#include "control/controller.h"
#include "control/owners.h"
#include "control/prompts.h"
#include "permission/gate.h"
#include "tool/registry.h"

namespace {

using namespace tw;

// An owner with n prompts whose handlers answer at once (and stay pending).
void fill(control::PendingPromptOwner& owner, int n) {
  for (int i = 0; i < n; ++i) {
    control::PromptIdentity id;
    id.PromptID = "approval-" + std::to_string(i + 1);
    id.TurnID = "01JF8Z6Q3W9K2M4N5P6R7S8T9V";
    id.RuntimeEpoch = "epoch-1";
    id.Kind = "approval";
    owner.Register(control::PendingPrompt{
        id, [](const control::PromptIdentity&, const control::PromptAnswer&) { return Error(); }, nullptr});
  }
}

void BM_IdentitiesRevision1000(benchmark::State& state) {
  control::PendingPromptOwner owner;
  fill(owner, 1000);
  for (auto _ : state) benchmark::DoNotOptimize(owner.IdentitiesRevision());
}
BENCHMARK(BM_IdentitiesRevision1000)->Unit(benchmark::kMicrosecond);

void BM_ResolveExactAmong1000(benchmark::State& state) {
  control::PendingPromptOwner owner;
  fill(owner, 1000);
  control::PromptAnswer answer;
  answer.Allow = true;
  const std::string last = "approval-1000";
  for (auto _ : state) {
    // What the exact resolution does with the owner: the registered
    // identity, then the kind's handler.
    benchmark::DoNotOptimize(owner.Identity(last));
    benchmark::DoNotOptimize(owner.Resolve(last, answer));
  }
}
BENCHMARK(BM_ResolveExactAmong1000)->Unit(benchmark::kMicrosecond);

void BM_ApplyToolApprovalModeRoundTrip(benchmark::State& state) {
  agent::AgentOptions ao;
  control::Options o;
  o.executor =
      agent::Agent::New(nullptr, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
  o.gate = std::shared_ptr<permission::Gate>(permission::NewGate(
      permission::New("ask", {"Bash(git status)", "Read"}, {"Bash(git push:*)"}, {"Bash(rm -rf:*)"}),
      control::NewHeadlessApprover()));
  auto c = control::Controller::New(o);
  c->EnableInteractiveApproval();
  for (auto _ : state) {
    benchmark::DoNotOptimize(c->ApplyToolApprovalMode("danger-full-access"));
    benchmark::DoNotOptimize(c->ApplyToolApprovalMode("workspace-write"));
  }
  c->Close();
}
BENCHMARK(BM_ApplyToolApprovalModeRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
