// The MCP server host, against the scripted server of testing/mcp:
//   - Close of a host with 20 connected servers (aim: < 1 s);
//   - the lazy registration of 500 cached tools of a server that has not
//     started (aim: < 5 ms);
//   - a replaying tool-list subscription over 50 connected servers (aim:
//     < 1 ms).
//
// Run from the Release tree: build/bench/mcp_host_bench.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "plugin/host.h"
#include "plugin/lazy.h"
#include "plugin/schema_cache.h"
#include "plugin/spec.h"
#include "tool/registry.h"

namespace tw {
namespace {

plugin::Spec scripted(int i) {
  plugin::Spec s;
  s.Name = "srv" + std::to_string(i);
  s.Command = TW_MCP_SCRIPTED_SERVER;
  s.Args = {"{}"};
  s.Authorized = true;
  return s;
}

// A host with n connected servers; null when one failed to start.
std::shared_ptr<plugin::Host> connected(int n, std::string* err) {
  auto host = std::make_shared<plugin::Host>(plugin::HostProfile("core-v1"));
  for (int i = 0; i < n; ++i) {
    Result<std::vector<tool::ToolPtr>> r = host->Add(Background(), scripted(i));
    if (!r.ok()) {
      *err = r.error().Message();
      host->Close();
      return nullptr;
    }
  }
  return host;
}

void BM_HostClose20Servers(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string err;
    std::shared_ptr<plugin::Host> host = connected(20, &err);
    if (!host) {
      state.SkipWithError(err.c_str());
      return;
    }
    state.ResumeTiming();
    host->Close();
  }
}
BENCHMARK(BM_HostClose20Servers)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_LazyRegistration500CachedTools(benchmark::State& state) {
  plugin::CachedSchema cached;
  cached.Version = 3;
  for (int i = 0; i < 500; ++i) {
    plugin::CachedTool t;
    t.Name = "tool_" + std::to_string(i);
    t.Description = "Reads or changes item " + std::to_string(i) + " of the tracker.";
    t.Schema = json::RawMessage(
        R"({"properties":{"id":{"type":"string"},"limit":{"type":"integer"}},"required":["id"],"type":"object"})");
    t.ReadOnly = i % 2 == 0;
    cached.Tools.push_back(std::move(t));
  }
  const std::optional<plugin::CachedSchema> schema = cached;
  auto host = std::make_shared<plugin::Host>(plugin::HostProfile("core-v1"));
  const plugin::Spec spec = scripted(0);
  for (auto _ : state) {
    auto registry = std::make_shared<tool::Registry>();
    for (const tool::ToolPtr& t : plugin::LazyToolset(schema, host, registry, Background(), spec, false)) {
      registry->Add(t);
    }
    benchmark::DoNotOptimize(registry);
  }
  host->Close();
}
BENCHMARK(BM_LazyRegistration500CachedTools)->Unit(benchmark::kMillisecond);

void BM_ReplaySubscription50Servers(benchmark::State& state) {
  std::string err;
  std::shared_ptr<plugin::Host> host = connected(50, &err);
  if (!host) {
    state.SkipWithError(err.c_str());
    return;
  }
  int64_t replayed = 0;
  for (auto _ : state) {
    std::atomic<int> seen{0};
    std::function<void()> stop = host->SubscribeToolListChangesWithReplay(
        Background(), [&](const plugin::Spec&, const std::vector<tool::ToolPtr>&) { ++seen; });
    stop();
    replayed += seen.load();
  }
  state.counters["servers_replayed"] =
      benchmark::Counter(static_cast<double>(replayed), benchmark::Counter::kAvgIterations);
  host->Close();
}
BENCHMARK(BM_ReplaySubscription50Servers)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tw
