// spawn_agents: eight read-only tasks end to end on an instant in-memory
// model (aim: < 100 ms for the call), and the progress merger under eight
// chatty children (each 1,000 deltas a second for 5 s: aim at most 192
// events, < 5 % of one core, and the final flush < 1 ms after finish).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <time.h>
#include <vector>

#include "agent/agent.h"
#include "agent/spawn_agents.h"
#include "agent/subagent_progress.h"
#include "agent/subagent_registry.h"
#include "agent/tool_call.h"
#include "base/clock.h"
#include "event/event.h"
#include "provider/provider.h"
#include "tool/registry.h"

namespace {

using namespace tw;

// Answers every request at once with one short text.
class instantModel final : public provider::Provider {
 public:
  std::string Name() const override { return "instant"; }
  Result<provider::ChunkStream> Stream(const Context& ctx, const provider::Request&) override {
    return provider::ChunkStream::Start(ctx, 0, [](const Context&, provider::ChunkWriter& w) {
      w.Send(provider::TextChunk("done"));
      provider::Usage u;
      u.prompt_tokens = 5;
      u.completion_tokens = 1;
      u.total_tokens = 6;
      u.finish_reason = "stop";
      w.Send(provider::UsageChunk(u));
    });
  }
};

class lookTool final : public tool::Tool {
 public:
  std::string Name() const override { return "look"; }
  std::string Description() const override { return "look"; }
  std::string Schema() const override { return R"({"type":"object","properties":{}})"; }
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context&, std::string_view) const override { return std::string("ok"); }
};

class countingSink final : public event::Sink {
 public:
  void Emit(event::Event) override { count.fetch_add(1); }
  std::atomic<int64_t> count{0};
};

void BM_SpawnEightReaders(benchmark::State& state) {
  auto reg = std::make_shared<tool::Registry>();
  reg->Add(std::make_shared<lookTool>());
  agent::SubagentRunnerOptions o;
  o.prov = std::make_shared<instantModel>();
  o.parent_reg = reg;
  std::shared_ptr<agent::SubagentRunner> runner = agent::NewSubagentRunner(o);
  auto spawner = agent::NewSpawner(runner);
  std::string args = "{\"tasks\":[";
  for (int i = 0; i < 8; ++i) {
    args += std::string(i ? "," : "") + R"({"title":"t)" + std::to_string(i) + R"(","task":"look )" +
            std::to_string(i) + R"(","read_only":true})";
  }
  args += "]}";
  auto sink = std::make_shared<countingSink>();
  Context ctx = agent::withCallContext(Background(), "call_b", sink, nullptr, false);
  for (auto _ : state) {
    Result<std::string> out = spawner->Execute(ctx, args);
    if (!out.ok() || out->find("\"failed\"") != std::string::npos) state.SkipWithError("a task failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SpawnEightReaders)->Unit(benchmark::kMillisecond)->UseRealTime();

double processCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Eight children each sending 1,000 deltas a second for 5 s on the real
// clock. Reports the events released before the final flushes (aim <= 192),
// the process's CPU share of one core over the 5 s (the producer's loop
// included) and the time of the eight final flushes (aim < 1 ms).
void BM_MergerEightChattyChildren(benchmark::State& state) {
  for (auto _ : state) {
    auto sink = std::make_shared<countingSink>();
    auto merger = agent::newSubagentProgressMerger(RealClock(), sink, "call_m");
    const std::string delta(40, 'x');
    std::vector<std::string> ids;
    for (int c = 0; c < 8; ++c) ids.push_back("call_m/sub-" + std::to_string(c));
    const double cpu_start = processCPUSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (int ms = 0; ms < 5000; ++ms) {
      for (const std::string& id : ids) merger->deltaEvent(id, agent::subagentProgressChannel::kText, delta);
      std::this_thread::sleep_until(start + std::chrono::milliseconds(ms + 1));
    }
    const double cpu = processCPUSeconds() - cpu_start;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int64_t before = sink->count.load();
    const auto flush_start = std::chrono::steady_clock::now();
    for (const std::string& id : ids) merger->flushChild(id, "completed", 5000);
    const double flush_us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - flush_start).count();
    merger->Close();
    state.counters["events_before_flush"] = static_cast<double>(before);
    state.counters["cpu_share_pct"] = 100.0 * cpu / wall;
    state.counters["final_flush_us"] = flush_us;
  }
}
BENCHMARK(BM_MergerEightChattyChildren)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
