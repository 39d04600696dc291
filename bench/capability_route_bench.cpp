// Capability routing of one user message over a large session: 300 skills
// with five triggers each, 50 registered tools and 20 MCP servers with 30
// cached tools each (1,000 entries with the servers). Aims: building the
// catalog, routing and rendering the block p99 < 5 ms; a semantic cache hit
// < 1 ms. Also reported: how long a reconfiguration of the MCP capability
// runtime waits behind a 100 ms proxied MCP call.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <thread>

#include "base/sync.h"
#include "capability/catalog.h"
#include "capability/mcp_runtime.h"
#include "capability/route.h"
#include "capability/semantic.h"
#include "config/config.h"
#include "plugin/schema_cache.h"
#include "plugin/spec.h"
#include "skill/skill.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace {

using namespace tw;

// Builds one large, fixed session and times three things around it: catalog, route and render as
// one step, a semantic route answered from the cache, and a reconfiguration held up by a lock. The
// session is made once and shared read-only by the first two benchmarks, whose catalog inputs only
// point into it. The third uses its own runtime, and a thread that takes the lock in place of a
// real call.
struct inputs {
  std::vector<tool::ContractEntry> tools;
  std::vector<skill::Skill> skills;
  std::vector<config::PluginEntry> servers;
  capability::CachedTools cached;
  capability::FreshMap fresh;
};

// The static is built on first use and lives until the program ends, so pointers to its members
// stay valid in each benchmark.
const inputs& largeSession() {
  static const inputs in = [] {
    inputs out;
    for (int i = 0; i < 50; ++i) {
      tool::ContractEntry t;
      t.name = "tool_" + std::to_string(i);
      t.description = "does thing number " + std::to_string(i);
      out.tools.push_back(std::move(t));
    }
    for (int i = 0; i < 300; ++i) {
      skill::Skill s;
      s.Name = "skill-" + std::to_string(i);
      s.Description = "playbook number " + std::to_string(i);
      s.Scope = "custom";
      for (int k = 0; k < 5; ++k) s.Triggers.push_back("phrase " + std::to_string(i) + " variant " + std::to_string(k));
      out.skills.push_back(std::move(s));
    }
    for (int i = 0; i < 20; ++i) {
      config::PluginEntry e;
      e.name = "server-" + std::to_string(i);
      std::vector<plugin::CachedTool> tools;
      for (int k = 0; k < 30; ++k) {
        plugin::CachedTool t;
        t.Name = "op_" + std::to_string(k);
        t.Description = "operation " + std::to_string(k) + " of " + e.name;
        tools.push_back(std::move(t));
      }
      // The cache and freshness maps are keyed by server name, so they are filled before e is
      // moved into the list and its name is lost.
      out.cached[e.name] = std::move(tools);
      out.fresh[e.name] = true;
      out.servers.push_back(std::move(e));
    }
    return out;
  }();
  return in;
}

void BM_BuildRouteRender(benchmark::State& state) {
  const inputs& in = largeSession();
  capability::CatalogInputs ci;
  ci.tools = &in.tools;
  ci.skills = &in.skills;
  ci.servers = &in.servers;
  ci.cached = &in.cached;
  ci.fresh = &in.fresh;
  size_t bytes = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    capability::Catalog c = capability::BuildCatalog(ci);
    // Names things that exist in the session: "phrase 42 variant 3" is the fourth trigger of
    // skill-42, and op_12 is one of the 30 tools of server-7.
    capability::RouteDecision d =
        capability::Route("please apply phrase 42 variant 3 and then call mcp__server-7__op_12", c.entries);
    d.capability_proxy = true;
    std::string block = capability::RenderTransientBlock(d);
    // Each pass is also timed by hand, because the library reports an average and the aim is a
    // percentile. The clock is read before push_back runs, so growth of the vector is not in the
    // sample.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    bytes = block.size();
    benchmark::DoNotOptimize(block);
  }
  std::sort(ms.begin(), ms.end());
  // With 1,000 sorted samples the index is 0.99 * 999 = 989.01, cut to 989. The empty check keeps
  // size() - 1 from wrapping around.
  state.counters["p99_ms"] = ms.empty() ? 0 : ms[static_cast<size_t>(0.99 * static_cast<double>(ms.size() - 1))];
  state.counters["block_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildRouteRender)->Unit(benchmark::kMillisecond);

void BM_SemanticCacheHit(benchmark::State& state) {
  testing::ScriptedServer server;
  // One answer is queued, for the call that fills the cache. The timed calls repeat the same
  // message, catalog and weak decision, so they need no further answer from the model.
  server.Enqueue(testing::StreamResponse(testing::Sse({testing::ChatAnswer(R"(["skill:skill-1"])"), "[DONE]"})));
  capability::SemanticRouter router;
  router.provider = *testing::ScriptedChatProvider(server.url());
  router.model = "acme/m";
  const inputs& in = largeSession();
  capability::CatalogInputs ci;
  ci.tools = &in.tools;
  ci.skills = &in.skills;
  const capability::Catalog catalog = capability::BuildCatalog(ci);
  capability::RouteDecision weak;
  weak.candidates = {{"skill:skill-2", "suggest", "word", catalog.entries.front()},
                     {"skill:skill-3", "suggest", "word", catalog.entries.back()}};
  const std::string message = "playbook number one please";
  // The first call asks the model and fills the cache.
  (void)router.RouteSemantic(Background(), message, catalog, weak);
  for (auto _ : state) {
    capability::RouteDecision d = router.RouteSemantic(Background(), message, catalog, weak);
    benchmark::DoNotOptimize(d);
  }
  server.Stop();
}
BENCHMARK(BM_SemanticCacheHit)->Unit(benchmark::kMicrosecond);

// A proxied MCP call holds the dispatch lock in read mode for 100 ms; the
// reconfiguration that arrives meanwhile waits for it.
void BM_ReconfigurationBehindAnMCPCall(benchmark::State& state) {
  testing::TempHome home;
  plugin::Spec spec;
  spec.Name = "docs";
  spec.Command = "docs-server";
  auto registry = std::make_shared<tool::Registry>();
  // No host is given: nothing is really called here, and only the runtime's dispatch lock matters.
  auto runtime = capability::MCPCapabilityRuntime::New(Background(), nullptr, {spec}, registry, nullptr);
  double waited_ms = 0;
  for (auto _ : state) {
    Notification holding;
    std::thread call([&] {
      std::shared_lock lock(runtime->dispatchMutex());
      holding.Notify();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    // Without this wait the reconfiguration could take the lock before the thread does, and would
    // then measure no delay.
    holding.Wait();
    const auto start = std::chrono::steady_clock::now();
    runtime->ConfigureServers({}, {spec}, nullptr);
    // Overwritten on each pass, so the counter shows the last wait and not an average.
    waited_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    call.join();
  }
  state.counters["reconfigure_wait_ms"] = waited_ms;
}
// The count is fixed because the library sizes a run by CPU time, and a thread that mostly sleeps
// uses almost none. Five passes take about half a second.
BENCHMARK(BM_ReconfigurationBehindAnMCPCall)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
