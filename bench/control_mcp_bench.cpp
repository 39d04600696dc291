// The controller's MCP manager and read accessors:
//   - re-registering the 1,000 tools of a connected server (the server is
//     already connected, its current tools replace those under its prefix;
//     aim: < 5 ms);
//   - History of a conversation of 10,000 messages (aim: < 5 ms).
//
// Run from the Release tree: build/bench/control_mcp_bench.
// RelWithDebInfo on a shared machine (load 8-14): the re-registration
// 1.8 ms (9.9 ms while the registry canonicalised every live tool's schema
// again at each registration), History 1.9 ms.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "base/context.h"
#include "control/controller.h"
#include "control/mcp_manager.h"
#include "plugin/host.h"
#include "plugin/spec.h"
#include "provider/provider.h"
#include "tool/registry.h"

namespace tw {
namespace {

void BM_ReregisterConnectedServer1000Tools(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / ("control_mcp_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string tools = dir + "/tools.json";
  {
    std::ofstream out(tools);
    out << "[";
    for (int i = 0; i < 1000; ++i) {
      out << (i ? "," : "") << R"({"name":"tool-)" << i << R"(","inputSchema":{"type":"object","properties":{"x":)"
          << R"({"type":"string"}}}})";
    }
    out << "]";
  }
  auto reg = std::make_shared<tool::Registry>();
  auto manager = std::make_unique<control::mcpManager>();
  manager->init(reg, "core-v1");
  plugin::Spec s;
  s.Name = "big";
  s.Command = TW_MCP_SCRIPTED_SERVER;
  s.Args = {R"({"toolsFile":")" + tools + "\"}"};
  s.Authorized = true;
  Result<int> first = manager->connectSpec(s);
  if (!first.ok() || *first != 1000) {
    state.SkipWithError(first.ok() ? "not 1000 tools" : first.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    Result<int> again = manager->connectSpec(s);
    benchmark::DoNotOptimize(again);
  }
  manager->close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReregisterConnectedServer1000Tools)->Unit(benchmark::kMillisecond);

void BM_History10000Messages(benchmark::State& state) {
  std::vector<provider::Message> messages;
  messages.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    messages.push_back(provider::Message{.role = i % 2 ? "assistant" : "user",
                                         .id = "m" + std::to_string(i),
                                         .content = "message " + std::to_string(i) + " " + std::string(200, 'x')});
  }
  agent::AgentOptions ao;
  ao.model_ref = "bench/m";
  auto conversation = std::make_shared<agent::Session>(messages);
  control::Options o;
  o.executor = agent::Agent::New(nullptr, std::make_shared<tool::Registry>(), conversation, nullptr, ao);
  auto c = control::Controller::New(std::move(o));
  for (auto _ : state) {
    std::vector<provider::Message> h = c->History();
    benchmark::DoNotOptimize(h);
  }
  c->Close();
}
BENCHMARK(BM_History10000Messages)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw
