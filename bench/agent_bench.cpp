// Costs of the agent's turn: a round's own work over histories of 10, 200
// and 2,000 messages, the stream reader over 100,000 chunks, and the memory
// of 40 turns that each run one tool of known output size; the input
// estimate of a 2,000-message (4 MB) request (aim <= 10 ms) and the bounding
// of a 10 MB tool output (aim <= 1 ms: the middle is never copied), and a
// page read of a stored 10 MB result.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include "agent/agent.h"
#include "agent/tool_output_truncation.h"
#include "agent/tool_result_capability.h"
#include "agent/tool_result_output.h"
#include "agent/usage_accounting.h"
#include "secrets/mask.h"
#include "testing/scripted_provider.h"
#include "tool/registry.h"

namespace {

using namespace tw;
using testing::ProviderScript;
using testing::ScriptedProvider;

// A history of n messages of about 1 KiB each, alternating user and assistant.
std::vector<provider::Message> History(int n, size_t bytes) {
  std::vector<provider::Message> out;
  for (int i = 0; i < n; ++i) {
    provider::Message m;
    m.role = i % 2 == 0 ? "user" : "assistant";
    m.id = agent::NewMessageID();
    m.content = std::string(bytes, 'a' + i % 26);
    out.push_back(std::move(m));
  }
  return out;
}

void BM_RoundWork(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const size_t bytes = n >= 2000 ? 2048 : 1024;
  auto prov = std::make_shared<ScriptedProvider>();
  auto a = agent::Agent::New(prov, std::make_shared<tool::Registry>(), nullptr, nullptr, {});
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    a->SetSession(std::make_shared<agent::Session>(History(n, bytes)));
    prov->Enqueue(ProviderScript{{ScriptedProvider::Text("ok"), ScriptedProvider::Usage(1, 1, "stop")}});
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (Error err = a->Run(Background(), "next")) state.SkipWithError(err.Message().c_str());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_RoundWork)->Arg(10)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_ReaderChunks(benchmark::State& state) {
  const int n = 100000;
  auto prov = std::make_shared<ScriptedProvider>();
  auto a = agent::Agent::New(prov, std::make_shared<tool::Registry>(), nullptr, nullptr, {});
  for (auto _ : state) {
    state.PauseTiming();
    a->SetSession(std::make_shared<agent::Session>());
    ProviderScript s;
    s.chunks.reserve(n + 1);
    for (int i = 0; i < n; ++i) s.chunks.push_back(ScriptedProvider::Text("x"));
    s.chunks.push_back(ScriptedProvider::Usage(1, 1, "stop"));
    prov->Enqueue(std::move(s));
    state.ResumeTiming();
    if (Error err = a->Run(Background(), "stream")) state.SkipWithError(err.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ReaderChunks)->Unit(benchmark::kMillisecond);

class Output : public tool::Tool {
 public:
  explicit Output(size_t n) : n_(n) {}
  std::string Description() const override { return "prints"; }
  Result<std::string> Execute(const Context&, std::string_view) const override { return std::string(n_, 'o'); }
  std::string Name() const override { return "print"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return R"({"type":"object"})"; }

 private:
  size_t n_;
};

int64_t RSSBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * 4096;
}

// RSS growth per turn; with release=true the history is released each turn.
void BM_TurnMemory(benchmark::State& state) {
  const bool release = state.range(0) != 0;
  const size_t out = 64 * 1024;
  for (auto _ : state) {
    auto prov = std::make_shared<ScriptedProvider>();
    auto tools = std::make_shared<tool::Registry>();
    tools->Add(std::make_shared<Output>(out));
    auto a = agent::Agent::New(prov, tools, nullptr, nullptr, {});
    int64_t start = RSSBytes();
    for (int t = 0; t < 40; ++t) {
      if (release) a->SetSession(std::make_shared<agent::Session>());
      prov->Enqueue(ProviderScript{{ScriptedProvider::Call("c" + std::to_string(t), "print", "{}"),
                                    ScriptedProvider::Usage(1, 1, "tool_calls")}});
      prov->Enqueue(ProviderScript{{ScriptedProvider::Text("done"), ScriptedProvider::Usage(1, 1, "stop")}});
      if (Error err = a->Run(Background(), "turn")) state.SkipWithError(err.Message().c_str());
    }
    state.counters["rss_growth_per_turn_kb"] = static_cast<double>(RSSBytes() - start) / 40 / 1024;
    state.counters["tool_output_kb"] = static_cast<double>(out) / 1024;
  }
}
BENCHMARK(BM_TurnMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RequestInputEstimate(benchmark::State& state) {
  provider::Request req;
  req.messages = provider::MessageList(History(2000, 2048));
  for (auto _ : state) benchmark::DoNotOptimize(agent::estimateSamplingRequestInputTokens(req));
}
BENCHMARK(BM_RequestInputEstimate)->Unit(benchmark::kMillisecond);

// A 10 MB tool output of 80-byte lines.
std::string BigToolOutput() {
  std::string out(10 << 20, 'x');
  for (size_t i = 80; i < out.size(); i += 81) out[i] = '\n';
  return out;
}

// Cutting a 10 MB result for the model. Arg(0): with the reference kept
// from when the output was masked, as the agent does (aim <= 1 ms); Arg(1):
// the reference worked out here, as a caller without one pays.
void BM_TruncateToolOutput(benchmark::State& state) {
  const std::string out = BigToolOutput();
  const std::string ref = agent::toolResultRef("call_1", out);
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(agent::truncateToolOutputFor(out, "bash", "call_1", ref));
    } else {
      benchmark::DoNotOptimize(agent::truncateToolOutputFor(out, "bash", "call_1"));
    }
  }
}
BENCHMARK(BM_TruncateToolOutput)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Making a 10 MB output ready to keep, with secrets remembered (Arg 1) or
// none (Arg 0): masked and hashed piece by piece in one pass, as the agent
// does; BM_MaskThenHashToolOutput is the two passes it replaces.
secrets::Mask BigToolOutputMask(bool with_secrets) {
  if (!with_secrets) return secrets::Mask();
  return secrets::BuildMaskForTesting({{"api", "sk-live-0123456789abcdef"}, {"db", "postgres://u:pw@db/x"}});
}
void BM_MaskToolOutput(benchmark::State& state) {
  const std::string out = BigToolOutput();
  const secrets::Mask mask = BigToolOutputMask(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(agent::maskToolOutput(mask, out, "call_1"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_MaskToolOutput)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
void BM_MaskThenHashToolOutput(benchmark::State& state) {
  const std::string out = BigToolOutput();
  const secrets::Mask mask = BigToolOutputMask(state.range(0) != 0);
  for (auto _ : state) {
    std::string masked = mask.String(out);
    benchmark::DoNotOptimize(agent::toolResultRef("call_1", masked));
    benchmark::DoNotOptimize(masked);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_MaskThenHashToolOutput)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A call and its stored 10 MB result (an output of 80-byte lines, that
// is, BigToolOutput) as the agent keeps them, the result's reference and
// the arguments of the page at 16384.
struct StoredToolResult {
  provider::Message call;
  provider::Message result;
  std::string ref;
  std::string args;

  StoredToolResult() {
    const std::string out = BigToolOutput();
    call.role = "assistant";
    call.tool_calls.push_back(provider::ToolCall{});
    call.tool_calls.back().id = "call_1";
    call.tool_calls.back().name = "bash";
    result.role = "tool";
    result.id = agent::NewMessageID();
    result.tool_call_id = "call_1";
    result.name = "bash";
    ref = agent::toolResultRef("call_1", out);
    result.content = agent::truncateToolOutputFor(out, "bash", "call_1", ref).first;
    result.raw_content = out;
    args = R"({"tool_call_id":"call_1","result_ref":")" + ref + R"(","offset":16384})";
  }
  std::shared_ptr<agent::Session> session() const {
    return std::make_shared<agent::Session>(std::vector<provider::Message>{call, result});
  }
};

// One page of a stored 10 MB tool result through session_tool_result: the
// reference and digest of the result are worked out on the first page only
// (aim <= 1 ms per later page).
void BM_ToolResultPage(benchmark::State& state) {
  const StoredToolResult stored;
  auto session = stored.session();
  tool::ToolPtr page = agent::newSessionToolResultTool([session] { return session; });
  (void)page->Execute(Background(), stored.args);  // the first page
  for (auto _ : state) {
    Result<std::string> r = page->Execute(Background(), stored.args);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ToolResultPage)->Unit(benchmark::kMicrosecond);

// The first page of a newly stored 10 MB result: Arg(0) with the reference
// kept from when the output was masked, as the agent stores its results
// (the page works out only the result's SHA-256); Arg(1) without it.
void BM_ToolResultFirstPage(benchmark::State& state) {
  const StoredToolResult stored;
  for (auto _ : state) {
    state.PauseTiming();
    auto session = stored.session();
    if (state.range(0) == 0) agent::keepToolResultRef(*session, stored.result.id, stored.ref);
    tool::ToolPtr page = agent::newSessionToolResultTool([session] { return session; });
    state.ResumeTiming();
    Result<std::string> r = page->Execute(Background(), stored.args);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ToolResultFirstPage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
