// The "/mcp" manager and report in process: a frame of the manager's list
// over 1,000 servers, the "/mcp list" report of 50 servers with 100 tools
// each, and the manager's snapshot of 50 configured servers with the load
// of the configuration; and the save of the default model that "/model"
// makes on the chat's loop. Aims: a frame under 1 ms, the report under
// 3 ms, the snapshot under 10 ms, the save under 20 ms.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/chat/chat.h"
#include "cli/chat/mcp_manager.h"

namespace {

using namespace tw;
using namespace tw::cli::chat;

void BM_MCPManagerFrame1000Rows(benchmark::State& state) {
  mcpManager m;
  m.snapshot.configPath = "/home/user/.tarnwick/config.toml";
  for (int i = 0; i < 1000; ++i) {
    mcpServerView v;
    v.Name = "server-" + std::to_string(i);
    v.Transport = i % 2 ? "stdio" : "http";
    v.Status = i % 7 ? "connected" : "failed";
    v.Configured = true;
    v.Source = i % 5 ? "user_config" : "project_config";
    v.Tools = i % 40;
    m.snapshot.servers.push_back(std::move(v));
  }
  int n = 0;
  for (auto _ : state) {
    m.sel = n++ % 1000;
    benchmark::DoNotOptimize(m.render(120));
  }
}
BENCHMARK(BM_MCPManagerFrame1000Rows);

void BM_MCPStatusRender50x100(benchmark::State& state) {
  std::vector<plugin::ServerStatus> statuses;
  std::vector<plugin::ToolInfo> tools;
  for (int t = 0; t < 100; ++t) {
    tools.push_back(plugin::ToolInfo{"tool_" + std::to_string(t), "Does one thing well, every time it is asked", false,
                                     false, t % 10 ? "" : "bad schema"});
  }
  for (int i = 0; i < 50; ++i) {
    plugin::ServerStatus s;
    s.Name = "server-" + std::to_string(i);
    s.Transport = "stdio";
    s.Tools = 100;
    statuses.push_back(std::move(s));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(renderMCPStatus(120, statuses, {}, {}, {}, {}, [&](const std::string&) { return tools; }));
  }
}
BENCHMARK(BM_MCPStatusRender50x100);

void BM_MCPSnapshot50Servers(benchmark::State& state) {
  char dir[] = "/tmp/tw-mcp-snapshot-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  ::setenv("TARNWICK_HOME", dir, 1);
  {
    std::ofstream cfg(std::string(dir) + "/config.toml");
    for (int i = 0; i < 50; ++i) {
      cfg << "[[plugins]]\nname = \"server-" << i << "\"\ncommand = \"node\"\nargs = [\"s" << i << ".js\"]\n";
    }
  }
  chatTUI chat;
  for (auto _ : state) benchmark::DoNotOptimize(chat.buildMCPSnapshot());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_MCPSnapshot50Servers);

void BM_ModelSwitchPersist(benchmark::State& state) {
  char dir[] = "/tmp/tw-model-persist-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  ::setenv("TARNWICK_HOME", dir, 1);
  std::ofstream(std::string(dir) + "/config.toml")
      << "# mine\n[[providers]]\nname = \"p\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
         "models = [\"m1\", \"m2\"]\n";
  chatTUI chat;
  int n = 0;
  for (auto _ : state) chat.persistModel(n++ % 2 ? "p/m1" : "p/m2");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ModelSwitchPersist);

}  // namespace
