// Lifecycle hooks: what a hook costs a tool call. One `sh -c true` hook
// (aim: at most 3 ms median), 100 of them in a row (aim: under 300 ms), and
// a runner without hooks (aim: under 100 ns per PreToolUse).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include "hook/run.h"
#include "hook/runner.h"

namespace tw::hook {
namespace {

ResolvedHook trueHook() {
  ResolvedHook h;
  h.event = "PreToolUse";
  h.command = "true";
  h.scope = "global";
  return h;
}

Payload prePayload() {
  Payload p;
  p.event = "PreToolUse";
  p.cwd = "/tmp";
  p.tool_name = "bash";
  p.tool_args = R"({"command":"rm -rf x"})";
  return p;
}

void BM_OneShTrueHook(benchmark::State& state) {
  const std::vector<ResolvedHook> hooks = {trueHook()};
  const Payload p = prePayload();
  for (auto _ : state) {
    RunResult r = Run(Background(), hooks, nullptr, p);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_OneShTrueHook)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_HundredSequentialHooks(benchmark::State& state) {
  auto runner = Runner::New(std::vector<ResolvedHook>(100, trueHook()), "/tmp", nullptr, nullptr);
  for (auto _ : state) {
    Runner::Blocked b = runner->PreToolUse(Background(), "bash", R"({"command":"ls"})");
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_HundredSequentialHooks)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RunnerWithoutHooks(benchmark::State& state) {
  auto runner = Runner::New({}, "/tmp", nullptr, nullptr);
  for (auto _ : state) {
    Runner::Blocked b = runner->PreToolUse(Background(), "bash", R"({"command":"ls"})");
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_RunnerWithoutHooks);

}  // namespace
}  // namespace tw::hook
