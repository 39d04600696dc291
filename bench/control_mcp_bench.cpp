// The controller's MCP manager and read accessors:
//   - re-registering the 1,000 tools of a connected server (the server is
//     already connected, its current tools replace those under its prefix;
//     aim: < 5 ms);
//   - History of a conversation of 10,000 messages (aim: < 5 ms);
//   - an MCP App's tool call through the controller, on a session store in
//     /dev/shm: its overhead beyond the server round trip (the same tool
//     called directly), which is mostly its two durable events (aim: p50
//     < 2 ms).
//
// Run from the Release tree: build/bench/control_mcp_bench.
// RelWithDebInfo on a shared machine (load 8-14): the re-registration
// 1.8 ms (9.9 ms while the registry canonicalised every live tool's schema
// again at each registration), History 1.9 ms; Release at load 11: an App
// call's overhead 52-85 us at p50 (the call 173-224 us, the direct call
// 121-151 us).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "base/context.h"
#include "control/controller.h"
#include "control/mcp_manager.h"
#include "plugin/host.h"
#include "plugin/remote_tool.h"
#include "plugin/spec.h"
#include "provider/provider.h"
#include "session/persistence.h"
#include "session/service.h"
#include "tool/registry.h"

namespace tw {
namespace {

// Connects a scripted server once outside the loop, then times connectSpec with the same spec,
// which takes the path for a server that is already connected.
void BM_ReregisterConnectedServer1000Tools(benchmark::State& state) {
  // The process id in the name keeps runs at the same time from sharing a directory.
  const std::string dir = std::filesystem::temp_directory_path() / ("control_mcp_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string tools = dir + "/tools.json";
  {
    // The inner block closes the stream, so the whole file is on disk before the server is started
    // with its path.
    std::ofstream out(tools);
    out << "[";
    for (int i = 0; i < 1000; ++i) {
      // Writes a JSON array of tool-0 to tool-999, with a comma before each element but the first;
      // every schema is an object with one string property.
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
  // connectSpec returns the number of tools, so any count but 1000 stops the benchmark before it
  // can time a smaller registration.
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

// Times History on a controller that has an executor but no runner or session service, so the
// messages come from the in-memory conversation built here.
void BM_History10000Messages(benchmark::State& state) {
  std::vector<provider::Message> messages;
  messages.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    // Roles alternate, with even indexes as user. Each content is 210 to 213 bytes: for message 0,
    // 8 for the word and its space, 1 digit, 1 space and 200 fill characters.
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
    // The result is held in a local vector, so destroying 10,000 messages at the end of each pass
    // is part of the measured time.
    std::vector<provider::Message> h = c->History();
    benchmark::DoNotOptimize(h);
  }
  c->Close();
}
BENCHMARK(BM_History10000Messages)->Unit(benchmark::kMillisecond);

// Takes the samples by value because it sorts them, leaving the caller's order alone. For an even
// count it picks the upper of the two middle values: with 300 samples, index 150, the 151st
// smallest. An empty set gives 0, which also avoids indexing into nothing.
double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs the same tool twice per iteration, first directly and then through the controller as an App
// call, and reports the difference of the two medians. The time the framework prints covers both
// calls together, so the counters are the figures to read.
void BM_AppCallOverhead(benchmark::State& state) {
  // Memory-backed storage keeps disk latency out of the cost of the durable events; where /dev/shm
  // does not exist, the system's temporary directory is used and the figures include that disk.
  const std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  const std::string dir = base + "/control_mcp_app_bench_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string tools = dir + "/tools.json";
  {
    std::ofstream out(tools);
    // Two tools: show, visible to both model and app and tied to a UI resource, and refresh,
    // visible to the app alone. The benchmark calls only show.
    out << R"([{"name":"show","inputSchema":{"type":"object"},)"
           R"("_meta":{"ui":{"resourceUri":"ui://apps/show","visibility":["model","app"]}}},)"
           R"({"name":"refresh","inputSchema":{"type":"object"},"_meta":{"ui":{"visibility":["app"]}}}])";
  }
  auto host = std::make_shared<plugin::Host>(plugin::HostProfile("desktop-apps-2026-01-26-v1"));
  plugin::Spec s;
  s.Name = "apps";
  s.Command = TW_MCP_SCRIPTED_SERVER;
  // The server's single argument is a JSON object naming the tool file, declaring the UI extension
  // and fixing the reply to show, so both paths get the same small answer.
  s.Args = {R"({"toolsFile":")" + tools +
            R"(","extensions":{"io.modelcontextprotocol/ui":{}},)"
            R"("results":{"show":{"content":[{"type":"text","text":"fresh"}]}}})"};
  s.Authorized = true;
  Result<std::vector<tool::ToolPtr>> added = host->Add(Background(), s);
  if (!added.ok()) {
    state.SkipWithError(added.error().Message().c_str());
    return;
  }
  uint64_t generation = 0;
  tool::ToolPtr show;
  for (const tool::ToolPtr& t : *added) {
    // The App instance is registered with the generation of the connected tools, which only the
    // concrete remoteTool exposes, hence the cast.
    if (auto r = std::dynamic_pointer_cast<const plugin::remoteTool>(t)) generation = r->generation();
    // Matches on a part of the name because a server's tools are registered under a prefix;
    // refresh does not contain the word, so the match is unambiguous.
    if (t->Name().find("show") != std::string::npos) show = t;
  }
  // The Token of this instance is what the App call below presents in place of a server name.
  plugin::AppInstance instance = host->RegisterAppInstance("apps", "show", generation, "call-1", "ui://apps/show");
  auto service = session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(dir + "/s"));
  if (!service.ok() || show == nullptr) {
    state.SkipWithError(service.ok() ? "no show tool" : service.error().Message().c_str());
    return;
  }
  agent::AgentOptions ao;
  ao.model_ref = "bench/m";
  control::Options o;
  o.executor =
      agent::Agent::New(nullptr, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
  o.model_ref = "bench/m";
  o.session_service = *service;
  o.exclusive_session = true;
  o.workspace_root = dir;
  auto c = control::Controller::New(std::move(o));
  // This must be the host that registered the instance, since the token passed to MCPAppCallTool
  // comes from it.
  c->SetMCPResourceHost(host);
  if (Result<session::SessionRef> ref = c->BindFreshSession(Background(), ""); !ref.ok()) {
    state.SkipWithError(ref.error().Message().c_str());
    return;
  }
  std::vector<double> direct_us, app_us;
  for (auto _ : state) {
    // The middle reading ends the direct call and starts the App call, so the pair runs back to
    // back under much the same machine load.
    auto t0 = std::chrono::steady_clock::now();
    Result<std::string> d = show->Execute(Background(), "{}");
    auto t1 = std::chrono::steady_clock::now();
    auto [raw, err] = c->MCPAppCallTool(Background(), instance.Token, "show", "");
    auto t2 = std::chrono::steady_clock::now();
    // A failure of either call ends the loop before its times are stored, so the medians hold only
    // successful pairs.
    if (!d.ok() || err) {
      state.SkipWithError(err ? err.Message().c_str() : d.error().Message().c_str());
      break;
    }
    direct_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    app_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  state.counters["direct_p50_us"] = p50(direct_us);
  state.counters["app_call_p50_us"] = p50(app_us);
  // This is a difference of medians, not a median of per-iteration differences: medians of 130 and
  // 200 us would give 70 us.
  state.counters["overhead_p50_us"] = p50(app_us) - p50(direct_us);
  c->Close();
  (void)(*service)->Shutdown(Background());
  host->Close();
  std::filesystem::remove_all(dir);
}
// The fixed count gives both medians 300 samples. Wall time is used because the caller spends much
// of each call waiting for the server, which its own CPU time would not show.
BENCHMARK(BM_AppCallOverhead)->Unit(benchmark::kMillisecond)->Iterations(300)->UseRealTime();

}  // namespace
}  // namespace tw
