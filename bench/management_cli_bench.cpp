// `tarnwick preset list`, `tarnwick plugin list` and `tarnwick hook status
// --json`, the whole process from exec to exit, over a data home with a few
// presets, installed packages and hook files: none of them starts a runtime,
// a provider or an MCP host, so each aims under 20 ms with a peak resident
// set under 15 MB (the counter peak_rss_mib: wait4's ru_maxrss of the
// program, the largest of the runs).
//
// Run from the Release tree: build/bench/management_cli_bench.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "measured_run.h"
#include "testing/temp_home.h"

namespace {

void runCommand(benchmark::State& state, const std::vector<std::string>& args) {
  ::setenv("TARNWICK_TELEMETRY", "off", 1);
  tw::testing::TempHome home;
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    home.WriteFile("home/.tarnwick/presets/p" + n + ".md",
                   "---\nname: \"Preset " + n + "\"\ndescription: \"number " + n + "\"\n---\nBe brief.\n");
  }
  std::string rows;
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    home.WriteFile("pkgs/p" + n + "/tarnwick-plugin.json",
                   R"({"apiVersion":"tarnwick/plugin/v2","name":"p)" + n +
                       R"(","version":"1.0.0","contributes":{"hooks":{"SessionStart":[{"command":"true"}]}}})");
    rows += std::string(rows.empty() ? "" : ",") + R"({"name":"p)" + n + R"(","root":")" + home.Join("pkgs/p" + n) +
            R"(","version":"1.0.0","manifestKind":"native","enabled":true})";
  }
  home.WriteFile("home/.tarnwick/plugin-packages.json", R"({"version":1,"plugins":[)" + rows + "]}\n");
  home.WriteFile("home/.tarnwick/settings.json",
                 R"({"hooks":{"PreToolUse":[{"match":"bash","command":"true"}],"Stop":[{"command":"true"}]}})");
  home.WriteFile("ws/.tarnwick/settings.json", R"({"hooks":{"PostToolUse":[{"match":"(","command":"true"}]}})");
  const std::string ws = home.Join("ws");
  long peak = 0;
  for (auto _ : state) {
    auto [code, rss] = tw::bench::RunMeasured(TARNWICK_BIN, args, ws);
    if (code != 0) state.SkipWithError("the program failed");
    peak = std::max(peak, rss);
  }
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
}

void BM_PresetList(benchmark::State& state) {
  runCommand(state, {"preset", "list"});
}
void BM_PluginList(benchmark::State& state) {
  runCommand(state, {"plugin", "list"});
}
void BM_HookStatus(benchmark::State& state) {
  runCommand(state, {"hook", "status", "--json"});
}
BENCHMARK(BM_PresetList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PluginList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HookStatus)->Unit(benchmark::kMillisecond);

}  // namespace
