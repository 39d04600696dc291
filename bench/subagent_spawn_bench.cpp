// spawn_agents: eight read-only tasks end to end on an instant in-memory
// model (aim: < 100 ms for the call); the start-up of one recorded child
// (its record and child session, its temporary directory, its shell left
// to first use) up to its first model request, p50 and p99; and the
// progress merger under eight chatty children (each 1,000 deltas a second
// for 5 s: aim at most 192 events, < 5 % of one core, and the final flush
// < 1 ms after finish).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <time.h>
#include <vector>

#include "agent/agent.h"
#include "agent/spawn_agents.h"
#include "agent/subagent_progress.h"
#include "agent/subagent_registry.h"
#include "agent/subagent_store.h"
#include "agent/tool_call.h"
#include "base/clock.h"
#include "event/event.h"
#include "provider/provider.h"
#include "session/persistence.h"
#include "session/service.h"
#include "subagentpersist/store.h"
#include "tool/registry.h"

namespace {

using namespace tw;

// Answers every request at once with one short text; notes when the last
// request arrived.
class instantModel final : public provider::Provider {
 public:
  std::string Name() const override { return "instant"; }
  Result<provider::ChunkStream> Stream(const Context& ctx, const provider::Request&) override {
    last_request.store(std::chrono::steady_clock::now().time_since_epoch().count());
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
  std::atomic<int64_t> last_request{0};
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

// One recorded child run, from RunProfileSpec to the child's first model
// request, over a session store in TMPDIR (/dev/shm leaves the disk out).
void BM_SubagentStartup(benchmark::State& state) {
  const char* tmp = getenv("TMPDIR");
  std::string root = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/subagent-spawn-bench-XXXXXX";
  if (mkdtemp(root.data()) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::shared_ptr<session::Service> service =
      *session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(root));
  std::shared_ptr<agent::SubagentStore> store =
      agent::NewSubagentStore(std::make_shared<subagentpersist::Store>(*service->Subagents()));
  auto reg = std::make_shared<tool::Registry>();
  reg->Add(std::make_shared<lookTool>());
  auto model = std::make_shared<instantModel>();
  agent::SubagentRunnerOptions o;
  o.prov = model;
  o.parent_reg = reg;
  std::shared_ptr<agent::SubagentRunner> runner = agent::NewSubagentRunner(o);
  runner->WithTranscripts(store, root, "m", "");
  Context ctx = agent::WithParentSession(Background(), "parent");
  std::vector<double> us;
  for (auto _ : state) {
    agent::ProfileExecSpec spec;
    spec.task.objective = "look around";
    spec.worker.kind = spec.worker.name = "task";
    spec.grant.read_only = true;
    const auto start = std::chrono::steady_clock::now();
    auto [text, err] = runner->RunProfileSpec(ctx, spec);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    const auto first =
        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(model->last_request.load()));
    us.push_back(std::chrono::duration<double, std::micro>(first - start).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["startup_p50_us"] = us[us.size() / 2];
    state.counters["startup_p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  store.reset();
  (void)service->Shutdown(Background());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_SubagentStartup)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

double processCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The process's CPU share of one core while a producer wakes once a
// millisecond for 5 s and calls `send` each time.
template <typename Send>
double cpuSharePct(const Send& send) {
  const double cpu_start = processCPUSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (int ms = 0; ms < 5000; ++ms) {
    send();
    std::this_thread::sleep_until(start + std::chrono::milliseconds(ms + 1));
  }
  const double cpu = processCPUSeconds() - cpu_start;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 100.0 * cpu / wall;
}

// Eight children each sending 1,000 deltas a second for 5 s on the real
// clock. Reports the events released before the final flushes (aim <= 192),
// the merger's CPU share of one core (aim < 5 %: the process's share minus
// that of the same producer loop sending nothing, measured first) and the
// time of the eight final flushes (aim < 1 ms).
void BM_MergerEightChattyChildren(benchmark::State& state) {
  for (auto _ : state) {
    const double idle_pct = cpuSharePct([] {});
    auto sink = std::make_shared<countingSink>();
    auto merger = agent::newSubagentProgressMerger(RealClock(), sink, "call_m");
    const std::string delta(40, 'x');
    std::vector<std::string> ids;
    for (int c = 0; c < 8; ++c) ids.push_back("call_m/sub-" + std::to_string(c));
    const double total_pct = cpuSharePct([&] {
      for (const std::string& id : ids) merger->deltaEvent(id, agent::subagentProgressChannel::kText, delta);
    });
    const int64_t before = sink->count.load();
    const auto flush_start = std::chrono::steady_clock::now();
    for (const std::string& id : ids) merger->flushChild(id, "completed", 5000);
    const double flush_us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - flush_start).count();
    merger->Close();
    state.counters["events_before_flush"] = static_cast<double>(before);
    state.counters["cpu_share_pct"] = total_pct;
    state.counters["producer_loop_pct"] = idle_pct;
    state.counters["merger_cpu_share_pct"] = total_pct - idle_pct;
    state.counters["final_flush_us"] = flush_us;
  }
}
BENCHMARK(BM_MergerEightChattyChildren)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
