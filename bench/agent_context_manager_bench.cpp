// Costs of the context manager: a routine "pressure" preparation below the
// trigger over 2,000 messages (8 MB) under a projection covering 1,900, and
// the memory of 300 turns that each add a 100 KB tool result under a
// 50,000-token window.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "agent/agent.h"
#include "agent/context_budget.h"
#include "agent/context_manager.h"
#include "agent/context_projection.h"
#include "agent/pinned_revision.h"

namespace {

using namespace tw;

// A model that answers every request with a short summary and keeps nothing.
class SummaryModel : public provider::Provider {
 public:
  std::string Name() const override { return "summary"; }
  Result<provider::ChunkStream> Stream(const Context& ctx, const provider::Request&) override {
    // Sends text, then usage, then the done chunk, and stops at the first of the earlier sends
    // that returns false. The request is ignored, so any summary this model is asked for costs
    // next to nothing and the benchmarks measure the context code around it.
    return provider::ChunkStream::Start(ctx, 0, [](const Context&, provider::ChunkWriter& w) {
      if (!w.Send(provider::TextChunk("## Goal\nkeep going"))) return;
      provider::Usage u;
      // Fixed figures, unrelated to the size of the request; the total must stay the sum of the
      // two, 100 + 5 = 105.
      u.prompt_tokens = 100;
      u.completion_tokens = 5;
      u.total_tokens = 105;
      u.finish_reason = "stop";
      if (!w.Send(provider::UsageChunk(u))) return;
      provider::Chunk done;
      done.type = provider::ChunkDone;
      w.Send(done);
    });
  }
};

provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.id = agent::NewMessageID();
  return m;
}

int64_t PeakRSSBytes() {
  // ru_maxrss is in KiB on Linux, hence the factor of 1024. It is the high-water mark of the whole
  // process since its start, so freed memory never lowers it.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<int64_t>(u.ru_maxrss) * 1024;
}

// Aim: at most 60 ms.
void BM_PreparePressure2000(benchmark::State& state) {
  std::vector<provider::Message> history{Msg("system", "You are a coding agent.")};
  for (int i = 0; i < 2000; ++i) {
    history.push_back(Msg(i % 2 == 0 ? "user" : "assistant", std::string(4096, static_cast<char>('a' + i % 26))));
  }
  auto conv = std::make_shared<agent::Session>(history);
  agent::AgentOptions o;
  o.context_window = 400000;
  auto a = agent::Agent::New(std::make_shared<SummaryModel>(), nullptr, conv, nullptr, o);
  agent::Transcript transcript = conv->Snapshot();
  agent::CompactionState st;
  // Two messages, the system prompt and a summary, stand in for the first 1,900 of the transcript.
  st.projection.messages = agent::Transcript::FromMessages(
      {history[0], agent::compactionSummaryMessage("## Goal\nthe first 1,900 messages")});
  st.projection.projection_version = 1;
  st.projection.covered_count = 1900;
  // The count and both hashes must describe the same prefix of the same snapshot, so a change to
  // 1900 has to be made in all three places.
  st.projection.covered_prefix_hash = agent::coveredPrefixHash(transcript, 1900);
  st.projection.pinned_context_hash = agent::pinnedContextCoverageHash(transcript, 1900);
  st.prompt_cache_key = a->currentPromptCacheKey();
  st.generation = 1;
  a->replaceCompactionState(st);
  // Holds a raw pointer to the agent; being declared after it, the manager is destroyed first.
  agent::ContextManager cm(a.get());
  for (auto _ : state) {
    agent::PrepareRequest req;
    req.reason = "pressure";
    Result<agent::PreparedContext> p = cm.Prepare(Background(), req);
    // The history has 2,001 messages with the system prompt. The projection replaces 1,900 by 2
    // and leaves a tail of 101, so 2 + 101 = 103; another size means that the projection was not
    // applied as it stands.
    if (!p.ok() || p->messages.size() != 103) state.SkipWithError("unexpected preparation");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PreparePressure2000)->Unit(benchmark::kMillisecond);

// Aim: peak RSS at most 1.5 x the transcript's stored size + 64 MB, and the
// last 100 turns add at most 1.5 x their bytes.
void BM_ThreeHundredTurnsOfLargeToolResults(benchmark::State& state) {
  for (auto _ : state) {
    auto conv = std::make_shared<agent::Session>(std::vector<provider::Message>{Msg("system", "agent")});
    agent::AgentOptions o;
    o.context_window = 50000;
    auto a = agent::Agent::New(std::make_shared<SummaryModel>(), nullptr, conv, nullptr, o);
    int64_t stored = 0;
    int64_t rss_at_200 = 0;
    int64_t bytes_at_200 = 0;
    for (int turn = 0; turn < 300; ++turn) {
      // The tool call and its result are made by hand and tied by the call's id; no tool runs, and
      // the agent has no registry.
      provider::Message call = Msg("assistant", "");
      provider::ToolCall c;
      c.id = "c" + std::to_string(turn);
      c.name = "read";
      c.arguments = R"({"path":"big.txt"})";
      call.tool_calls.push_back(c);
      provider::Message result = Msg("tool", std::string(100 * 1024, static_cast<char>('a' + turn % 26)));
      result.tool_call_id = c.id;
      result.name = "read";
      std::vector<provider::Message> batch{Msg("user", "turn " + std::to_string(turn)), call, result,
                                           Msg("assistant", "done")};
      // Counted before the batch is moved away. Only contents and ids count; the results alone
      // come to 300 x 102,400 bytes, about 30.7 MB.
      for (const provider::Message& m : batch) stored += static_cast<int64_t>(m.content.size() + m.id.size());
      conv->AddBatch(std::move(batch));
      if (Error err = a->PrepareContext(Background())) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
      // Turn 199 is the 200th, so turns 200 to 299 are the last hundred. The sample follows that
      // turn's preparation, as the final one does.
      if (turn == 199) {
        rss_at_200 = PeakRSSBytes();
        bytes_at_200 = stored;
      }
    }
    int64_t peak = PeakRSSBytes();
    state.counters["transcript_MB"] = static_cast<double>(stored) / 1e6;
    state.counters["peak_rss_MB"] = static_cast<double>(peak) / 1e6;
    // With about 30.7 MB stored this is roughly 1.5 x 30.7 + 64 = 110 MB.
    state.counters["peak_aim_MB"] = (1.5 * static_cast<double>(stored) + 64e6) / 1e6;
    state.counters["last100_rss_growth_MB"] = static_cast<double>(peak - rss_at_200) / 1e6;
    state.counters["last100_aim_MB"] = 1.5 * static_cast<double>(stored - bytes_at_200) / 1e6;
  }
}
// One iteration only: a second would start from the peak that the first had left, and its growth
// would be hidden.
BENCHMARK(BM_ThreeHundredTurnsOfLargeToolResults)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
