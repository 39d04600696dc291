// Lifecycle hooks: what a hook costs a tool call. One `sh -c true` hook
// (aim: at most 3 ms median), 100 of them in a row (aim: under 300 ms), a
// runner without hooks (aim: under 100 ns per PreToolUse), and the hooks of
// 20 installed packages read at a runtime build (aim: at most 20 ms).

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "hook/plugin.h"
#include "hook/run.h"
#include "hook/runner.h"
#include "pluginpkg/installed.h"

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

// A data home whose installed list names 20 native packages, each with
// three hooks over two events.
void BM_AppendPluginHooks20Packages(benchmark::State& state) {
  std::string tmpl = "/tmp/hook-bench-XXXXXX";
  const std::string root = mkdtemp(tmpl.data());
  const std::string home = root + "/home";
  for (int i = 0; i < 20; ++i) {
    const std::string name = "pkg-" + std::to_string(i);
    const std::string dir = root + "/pkgs/" + name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/tarnwick-plugin.json")
        << R"({"apiVersion":"tarnwick/plugin/v2","name":")" << name << R"(","version":"1.0.0","contributes":{"hooks":{)"
        << R"("PreToolUse":[{"command":"${TARNWICK_PLUGIN_ROOT}/guard.sh","match":"bash","env":{"A":"b"}},)"
        << R"({"command":"bin/check","args":["$CLAUDE_PLUGIN_ROOT/x"]}],)"
        << R"("PostToolUse":[{"command":"post","cwd":"sub","contextFile":"ctx.md"}]}}})";
    pluginpkg::InstalledPlugin row;
    row.name = name;
    row.root = dir;
    row.enabled = true;
    row.version = "1.0.0";
    if (pluginpkg::Upsert(home, row)) state.SkipWithError("install");
  }
  for (auto _ : state) {
    std::vector<ResolvedHook> list;
    appendPluginHooks(list, home, root + "/ws");
    if (list.size() != 60) state.SkipWithError("wrong hook count");
    benchmark::DoNotOptimize(list);
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_AppendPluginHooks20Packages)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw::hook
