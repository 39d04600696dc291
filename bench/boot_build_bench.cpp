// The MCP part of a runtime build. Aims (Release): 20 configured MCP server
// entries add under 5 ms to a build and start nothing (the bench fails when
// one of them ran); PluginSpecsForRootWithOptions for 100 entries under
// 1 ms; the reasoning preflight of 20 roles over 3 providers and 50 models
// under 2 ms; a whole build with a planner, a guardian and subagent models
// over those providers under 20 ms; a subagent's start-up in a built
// runtime, from the spawn_agents call to the child's first request at the
// provider (a scripted server on 127.0.0.1), under 30 ms p50.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/tool_call.h"
#include "base/json.h"
#include "boot/boot.h"
#include "boot/mcp_servers.h"
#include "boot/plugin_specs.h"
#include "boot/reasoning_preflight.h"
#include "config/config.h"
#include "control/controller.h"
#include "plugin/host.h"
#include "plugin/spec.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace {

using namespace tw;

// n user-configured stdio servers; each would leave a marker file if it ran.
std::vector<config::PluginEntry> entries(int n, const std::string& marker_dir) {
  std::vector<config::PluginEntry> out;
  for (int i = 0; i < n; ++i) {
    config::PluginEntry e;
    e.name = "server-" + std::to_string(i);
    e.command = "/bin/sh";
    e.args = {"-c", "touch " + marker_dir + "/ran-" + std::to_string(i)};
    e.env = {{"TOKEN", "${HOME}"}};
    e.tool_timeout_seconds = {{"slow_tool", 60}};
    e.source = std::string(config::kSourceUserConfig);
    out.push_back(std::move(e));
  }
  return out;
}

bool anyRan(const std::string& dir) {
  return std::filesystem::exists(dir) && !std::filesystem::is_empty(dir);
}

// One untimed build first: the first build in a data home probes the
// environment's tool versions (go, python, node, git, … as child
// processes, some 200 ms) and keeps them in the cache directory for a day,
// so a later start of the program finds them there; a timed build of a
// fresh home would carry that once-a-day cost divided by the iterations.
bool warmUp(benchmark::State& state, const boot::Options& o) {
  Result<boot::BuildResult> built = boot::BuildRuntime(Background(), o);
  if (!built.ok()) {
    state.SkipWithError(built.error().Message().c_str());
    return false;
  }
  built->controller->Close();
  return true;
}

// A whole runtime build with `state.range(0)` configured MCP entries: the
// difference between the two arms is what the entries add.
void BM_BuildWithMCPEntries(benchmark::State& state) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  tw::testing::TempDir markers;
  std::ostringstream err;
  auto cfg = std::make_shared<config::Config>(config::Default());
  cfg->plugins = entries(static_cast<int>(state.range(0)), markers.path());
  boot::Options o;
  o.workspace_root = std::filesystem::canonical(ws.path()).string();
  o.require_credentials = false;
  o.config = cfg;
  o.err = &err;
  o.skill_watch = false;
  if (!warmUp(state, o)) return;
  for (auto _ : state) {
    Result<boot::BuildResult> built = boot::BuildRuntime(Background(), o);
    if (!built.ok()) {
      state.SkipWithError(built.error().Message().c_str());
      break;
    }
    built->controller->Close();
  }
  if (anyRan(markers.path())) state.SkipWithError("a configured MCP server started during the build");
}
BENCHMARK(BM_BuildWithMCPEntries)->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(30);

// The MCP servers of a build alone (host, specs, lazy toolsets, capability
// runtime) for 20 configured entries.
void BM_BuildMCPServers20(benchmark::State& state) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  tw::testing::TempDir markers;
  config::Config cfg = config::Default();
  cfg.plugins = entries(20, markers.path());
  for (auto _ : state) {
    auto reg = std::make_shared<tool::Registry>();
    boot::MCPServerInputs in;
    in.cfg = &cfg;
    in.root = ws.path();
    in.registry = reg;
    boot::MCPServers mcp = boot::buildMCPServers(in);
    if (!mcp.host->ServerNames().empty()) state.SkipWithError("a server connected");
    mcp.close();
  }
  if (anyRan(markers.path())) state.SkipWithError("a configured MCP server started");
}
BENCHMARK(BM_BuildMCPServers20)->Unit(benchmark::kMillisecond);

void BM_PluginSpecsFor100Entries(benchmark::State& state) {
  tw::testing::TempHome home;
  tw::testing::TempDir state_home;
  const std::vector<config::PluginEntry> list = entries(100, "/nonexistent");
  boot::PluginSpecOptions opts;
  opts.DefaultStartupTimeout = std::chrono::seconds(30);
  opts.DefaultCallTimeout = std::chrono::seconds(300);
  opts.StateHome = state_home.path();
  opts.WriterRoots = {"/ws"};
  for (auto _ : state) {
    std::vector<plugin::Spec> specs = boot::PluginSpecsForRootWithOptions(list, "/ws", opts);
    benchmark::DoNotOptimize(specs.data());
  }
}
BENCHMARK(BM_PluginSpecsFor100Entries)->Unit(benchmark::kMicrosecond);

// 20 roles (execution, planner, vision, guardian, the default subagent and
// 15 named ones) over 3 providers serving 50 models.
void setRoles(config::Config& cfg) {
  cfg.providers.clear();
  for (int p = 0; p < 3; ++p) {
    config::ProviderEntry e;
    e.name = "p" + std::to_string(p);
    e.kind = "openai";
    e.base_url = "https://example.com/v1";
    for (int m = 0; m < (p == 2 ? 16 : 17); ++m) e.models.push_back("m" + std::to_string(m));
    e.model = e.models.front();
    e.supported_efforts = {"low", "medium", "high"};
    cfg.providers.push_back(std::move(e));
  }
  cfg.default_model = "p0/m0";
  cfg.agent.planner_model = "p1/m3";
  cfg.agent.vision_model = "p2/m4";
  cfg.agent.guardian_model = "p2/m5";
  cfg.agent.subagent_model = "p1/m6";
  cfg.agent.subagent_effort = "medium";
  for (int i = 0; i < 15; ++i) {
    const std::string name = "helper-" + std::to_string(i);
    cfg.agent.subagent_models[name] = "p" + std::to_string(i % 3) + "/m" + std::to_string(i);
    cfg.agent.subagent_efforts[name] = "high";
  }
}

void BM_Preflight20Roles(benchmark::State& state) {
  config::Config cfg;
  setRoles(cfg);
  boot::Options o;
  o.effort = "low";
  for (auto _ : state) {
    Error err = boot::preflightRoleReasoning(cfg, o);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_Preflight20Roles)->Unit(benchmark::kMicrosecond);

void BM_BuildWithRoles(benchmark::State& state) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  std::ostringstream err;
  auto cfg = std::make_shared<config::Config>(config::Default());
  setRoles(*cfg);
  boot::Options o;
  o.workspace_root = std::filesystem::canonical(ws.path()).string();
  o.require_credentials = false;
  o.config = cfg;
  o.err = &err;
  o.skill_watch = false;
  o.effort = "low";
  if (!warmUp(state, o)) return;
  for (auto _ : state) {
    Result<boot::BuildResult> built = boot::BuildRuntime(Background(), o);
    if (!built.ok()) {
      state.SkipWithError(built.error().Message().c_str());
      break;
    }
    built->controller->Close();
  }
}
BENCHMARK(BM_BuildWithRoles)->Unit(benchmark::kMillisecond)->Iterations(30);

// One child of spawn_agents in a runtime built over the scripted server:
// its record and child session, its registry and conversation, up to its
// first request. Each iteration is one spawn_agents call with one read-only
// task; the time is taken from the call to the request's arrival.
void BM_SubagentStartUp(benchmark::State& state) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  std::ostringstream err;
  tw::testing::ScriptedServer server;
  server.SetDefaultResponse(tw::testing::StreamResponse(tw::testing::Sse(
      {R"({"choices":[{"delta":{"content":"done"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":1,"total_tokens":6}})",
       "[DONE]"})));
  auto cfg = std::make_shared<config::Config>(config::Default());
  config::ProviderEntry e;
  e.name = "local";
  e.kind = "openai";
  e.base_url = server.url() + "/v1";
  e.model = "m";
  e.models = {"m"};
  cfg->providers = {e};
  cfg->default_model = "local/m";
  boot::Options o;
  o.workspace_root = std::filesystem::canonical(ws.path()).string();
  o.require_credentials = false;
  o.config = cfg;
  o.err = &err;
  o.skill_watch = false;
  Result<boot::BuildResult> built = boot::BuildRuntime(Background(), o);
  if (!built.ok()) {
    state.SkipWithError(built.error().Message().c_str());
    return;
  }
  tool::ToolPtr spawn = built->tools->Get("spawn_agents");
  if (!spawn) {
    state.SkipWithError("no spawn_agents");
    return;
  }
  std::vector<double> ms;
  size_t seen = server.request_count();
  int i = 0;
  for (auto _ : state) {
    const std::string args =
        R"({"tasks":[{"title":"t","task":"look around )" + std::to_string(i++) + R"(","read_only":true}]})";
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point first;
    std::thread watch([&] {
      server.WaitForRequests(seen + 1);
      first = std::chrono::steady_clock::now();
    });
    Result<std::string> out = spawn->Execute(agent::withCallContext(Background(), "c", nullptr, nullptr, false), args);
    watch.join();
    seen = server.request_count();
    if (!out.ok()) {
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(first - start).count());
  }
  built->controller->Close();
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_SubagentStartUp)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}  // namespace
