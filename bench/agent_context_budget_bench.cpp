// Costs of the context window's arithmetic: the calibrated request estimate
// of a 1 MB request, the fold plan over 2,000 messages, and the search for
// the largest summary prefix that fits over 2,000 messages of 4 MB.

#include <benchmark/benchmark.h>

#include <string>

#include "agent/agent.h"
#include "agent/context_budget.h"
#include "testing/scripted_provider.h"
#include "tool/registry.h"

namespace {

using namespace tw;

std::vector<provider::Message> History(int n, size_t bytes) {
  std::vector<provider::Message> out;
  out.reserve(static_cast<size_t>(n) + 1);
  provider::Message sys;
  sys.role = "system";
  sys.content = "You are a coding agent.";
  out.push_back(sys);
  for (int i = 0; i < n; ++i) {
    provider::Message m;
    m.role = i % 2 == 0 ? "user" : "assistant";
    m.content = std::string(bytes, static_cast<char>('a' + i % 26));
    out.push_back(std::move(m));
  }
  return out;
}

std::shared_ptr<agent::Agent> NewAgent(int64_t window) {
  agent::AgentOptions o;
  o.context_window = window;
  return agent::Agent::New(std::make_shared<testing::ScriptedProvider>(), std::make_shared<tool::Registry>(), nullptr,
                           nullptr, o);
}

// Aim: at most 3 ms.
void BM_EstimatedRequestTokens1MB(benchmark::State& state) {
  auto a = NewAgent(200000);
  provider::Request req;
  req.messages = provider::MessageList(History(1000, 1024));
  for (auto _ : state) benchmark::DoNotOptimize(a->estimatedRequestTokens(req));
}
BENCHMARK(BM_EstimatedRequestTokens1MB)->Unit(benchmark::kMillisecond);

// Aim: at most 5 ms.
void BM_PlanCompaction2000(benchmark::State& state) {
  auto a = NewAgent(200000);
  std::vector<provider::Message> ms = History(2000, 1024);
  for (auto _ : state) benchmark::DoNotOptimize(a->planCompaction(ms, 2, false));
}
BENCHMARK(BM_PlanCompaction2000)->Unit(benchmark::kMillisecond);

// Aim: at most 100 ms.
void BM_MaximumSafeSummaryPrefixEnd2000(benchmark::State& state) {
  auto a = NewAgent(200000);
  std::vector<provider::Message> ms = History(2000, 2048);
  for (auto _ : state) benchmark::DoNotOptimize(a->maximumSafeSummaryPrefixEnd(ms, 1, 2001, ""));
}
BENCHMARK(BM_MaximumSafeSummaryPrefixEnd2000)->Unit(benchmark::kMillisecond);

}  // namespace
