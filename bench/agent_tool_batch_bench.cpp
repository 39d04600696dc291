// Costs of a round of tool calls: twenty read-only 100 ms tools side by side
// (aim: 300 ± 30 ms, at most 8 at once), and the pipeline's own work per
// call over a conversation of 500 messages with an in-memory store, the
// tools themselves taking no time (aim: at most 1 ms per call).

#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "testing/scripted_provider.h"
#include "tool/registry.h"

namespace {

using namespace tw;
using testing::ProviderScript;
using testing::ScriptedProvider;

class Sleeper : public tool::Tool {
 public:
  explicit Sleeper(Duration d) : d_(d) {}
  std::string Description() const override { return "sleeps"; }
  Result<std::string> Execute(const Context& ctx, std::string_view) const override {
    // Raises peak_ to the number of calls now running. A failed exchange reloads seen, so the loop
    // ends once another thread has stored an equal or higher value: with now = 4, if another call
    // stores 5 first, seen becomes 5 and this call stops.
    int now = ++running_;
    int seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    // A zero duration skips the sleep altogether, so BM_PipelineOverheadPerCall has no waiting in
    // its figure.
    if (d_ > Duration::zero()) (void)SleepFor(ctx, d_);
    --running_;
    return std::string("slept");
  }
  // Must stay equal to the tool name that CallsRound puts into its calls.
  std::string Name() const override { return "sleep_read"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return R"({"type":"object"})"; }
  int peak() const { return peak_.load(); }

 private:
  Duration d_;
  // Mutable because Execute is const, and atomic because calls overlap.
  mutable std::atomic<int> running_{0};
  mutable std::atomic<int> peak_{0};
};

// A store in memory: it keeps every recorded message and upsert.
class MemoryStore : public agent::SessionCheckpointer,
                    public agent::SessionEventRecorder,
                    public agent::SessionMessageMutationRecorder {
 public:
  Error CheckpointSession(const Context&, std::string_view) override { return Error(); }
  Error RecordSessionMessages(const Context&, std::string_view, const std::vector<provider::Message>& m) override {
    std::lock_guard lock(mu_);
    // Only the number of messages is added up; their contents are not copied, which keeps the
    // store's own cost small.
    records_ += m.size();
    return Error();
  }
  Error RecordSessionMessageUpsert(const Context&, std::string_view, const provider::Message&) override {
    std::lock_guard lock(mu_);
    ++records_;
    return Error();
  }

 private:
  std::mutex mu_;
  size_t records_ = 0;
};

// Each call gets its own id and its own arguments, {"i":0}, {"i":1} and so on, so no two calls in
// a round are identical.
ProviderScript CallsRound(int n) {
  ProviderScript s;
  for (int i = 0; i < n; ++i) {
    s.chunks.push_back(
        ScriptedProvider::Call("c" + std::to_string(i), "sleep_read", "{\"i\":" + std::to_string(i) + "}"));
  }
  s.chunks.push_back(ScriptedProvider::Usage(1, 1, "tool_calls"));
  return s;
}

// Starts with a user message; with n = 500 the last one is from the assistant, so the turn's "go"
// follows an assistant message.
std::vector<provider::Message> History(int n) {
  std::vector<provider::Message> out;
  for (int i = 0; i < n; ++i) {
    provider::Message m;
    m.role = i % 2 == 0 ? "user" : "assistant";
    m.id = agent::NewMessageID();
    m.content = std::string(512, 'a' + i % 26);
    out.push_back(std::move(m));
  }
  return out;
}

// With at most 8 calls at once, twenty calls run as 8, 8 and 4, which makes three waits of 100 ms,
// or 300 ms.
void BM_TwentyParallelReaders(benchmark::State& state) {
  auto prov = std::make_shared<ScriptedProvider>();
  auto tools = std::make_shared<tool::Registry>();
  auto sleeper = std::make_shared<Sleeper>(std::chrono::milliseconds(100));
  tools->Add(sleeper);
  auto a = agent::Agent::New(prov, tools, nullptr, nullptr, {});
  for (auto _ : state) {
    state.PauseTiming();
    a->SetSession(std::make_shared<agent::Session>());
    // The scripts are queued in the order they are used: first the round of calls, then the text
    // answer that ends the turn.
    prov->Enqueue(CallsRound(20));
    prov->Enqueue(ProviderScript{{ScriptedProvider::Text("ok"), ScriptedProvider::Usage(1, 1, "stop")}});
    state.ResumeTiming();
    if (Error err = a->Run(Background(), "go")) state.SkipWithError(err.Message().c_str());
  }
  // The peak is never reset, so it is the highest over all passes of this run.
  state.counters["peak_concurrency"] = sleeper->peak();
}
// The time is spent sleeping, which uses hardly any CPU time, so wall-clock time has to be
// measured.
BENCHMARK(BM_TwentyParallelReaders)->Unit(benchmark::kMillisecond)->UseRealTime();

// One turn of 50 instant calls over 500 messages; the per-call figure
// divides the turn by the calls (the two model requests included).
void BM_PipelineOverheadPerCall(benchmark::State& state) {
  constexpr int kCalls = 50;
  auto prov = std::make_shared<ScriptedProvider>();
  auto tools = std::make_shared<tool::Registry>();
  tools->Add(std::make_shared<Sleeper>(Duration::zero()));
  agent::AgentOptions o;
  o.session_checkpointer = std::make_shared<MemoryStore>();
  auto a = agent::Agent::New(prov, tools, nullptr, nullptr, o);
  double total_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The history is rebuilt outside the timing, so each turn starts from 500 messages and not
    // from those the last turn added.
    a->SetSession(std::make_shared<agent::Session>(History(500)));
    prov->Enqueue(CallsRound(kCalls));
    prov->Enqueue(ProviderScript{{ScriptedProvider::Text("ok"), ScriptedProvider::Usage(1, 1, "stop")}});
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    if (Error err = a->Run(Background(), "go")) state.SkipWithError(err.Message().c_str());
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  // For example, 10 passes taking 400 ms in total give 400 / (10 x 50) = 0.8 ms per call.
  state.counters["ms_per_call"] = total_ms / static_cast<double>(state.iterations() * kCalls);
}
BENCHMARK(BM_PipelineOverheadPerCall)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
