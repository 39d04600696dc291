// The agent's conversation: model-visible messages under a projection,
// snapshots, pinned-revision planning and the pinned revision document.
// Aims: modelVisibleMessages over 2,000 messages / 8 MB with a valid
// projection covering 1,900 <= 40 ms (without a projection <= 1 ms; 8,000
// messages / 32 MB <= 4.5x the 8 MB time); Snapshot of 10,000 messages
// <= 1 ms; preparePinnedRevision with nothing new over 1,000 messages
// <= 1 ms; 32 pinned files of 7,800 bytes (the most that fits one revision)
// encoded and replayed <= 10 ms.

#include <benchmark/benchmark.h>

#include <string>

#include "agent/agent.h"
#include "agent/context_projection.h"
#include "agent/context_runtime.h"
#include "agent/pinned_revision.h"
#include "tool/registry.h"

namespace {

using namespace tw;
using namespace tw::agent;

// The fill letter follows i modulo 26, so neighbouring messages differ: i = 1 is filled with 'b'
// and i = 27 with 'b' again. i must not be negative, or the remainder would step below 'a'.
provider::Message Msg(std::string role, size_t bytes, int i) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::string(bytes, static_cast<char>('a' + i % 26));
  return m;
}

// n counts the system message too, which is why the loop starts at 1 and adds only n - 1 messages.
// Odd positions are user messages and even ones assistant messages.
SessionPtr Conversation(int n, size_t bytes_each) {
  SessionPtr s = NewSession("system prompt");
  std::vector<provider::Message> list;
  for (int i = 1; i < n; ++i) list.push_back(Msg(i % 2 ? "user" : "assistant", bytes_each, i));
  s->AddBatch(list);
  return s;
}

std::shared_ptr<Agent> MakeAgent(SessionPtr s) {
  AgentOptions o;
  o.workspace_id = "ws";
  o.model_ref = "acme/m";
  return Agent::New(nullptr, std::make_shared<tool::Registry>(), std::move(s), nullptr, o);
}

// Both hashes are taken from the same snapshot the projection describes, so the session must be
// completely filled before this runs. The covered prefix is replaced by two messages: the original
// system message and one 4,000-byte user message.
void Install(Agent& a, const SessionPtr& s, int64_t covered) {
  Transcript t = s->Snapshot();
  CompactionState st;
  st.projection.messages = Transcript::FromMessages({t[0], Msg("user", 4000, 0)});
  st.projection.covered_count = covered;
  st.projection.covered_prefix_hash = coveredPrefixHash(t, covered);
  st.projection.pinned_context_hash = pinnedContextCoverageHash(t, covered);
  // The key comes from the agent itself, so the installed state carries the key that agent
  // currently uses.
  st.prompt_cache_key = a.currentPromptCacheKey();
  a.replaceCompactionState(st);
}

void BM_ModelVisibleWithProjection(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  SessionPtr s = Conversation(n, 4096);
  auto a = MakeAgent(s);
  // Leaves the last twentieth uncovered: 2,000 messages give 1,900 covered and 100 left, 8,000
  // give 7,600 and 400.
  Install(*a, s, n - n / 20);
  for (auto _ : state) {
    Transcript v = a->modelVisibleMessages();
    benchmark::DoNotOptimize(v);
    // The uncovered tail plus the two projection messages: 100 + 2 = 102 for 2,000 messages. If
    // the projection were ignored the size would be 2,000, so this keeps the wrong path from being
    // timed unnoticed.
    if (v.size() != static_cast<size_t>(n / 20 + 2)) state.SkipWithError("the projection did not apply");
  }
}
BENCHMARK(BM_ModelVisibleWithProjection)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

void BM_ModelVisibleWithoutProjection(benchmark::State& state) {
  SessionPtr s = Conversation(2000, 4096);
  auto a = MakeAgent(s);
  for (auto _ : state) benchmark::DoNotOptimize(a->modelVisibleMessages());
}
BENCHMARK(BM_ModelVisibleWithoutProjection)->Unit(benchmark::kMicrosecond);

void BM_Snapshot(benchmark::State& state) {
  SessionPtr s = Conversation(10000, 256);
  for (auto _ : state) benchmark::DoNotOptimize(s->Snapshot());
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond);

void BM_PreparePinnedRevisionNothingNew(benchmark::State& state) {
  SessionPtr s = Conversation(1000, 512);
  auto a = MakeAgent(s);
  PinnedContextSnapshot snap;
  snap.files.push_back({"a.md", "pinned", "", 0});
  for (auto _ : state) {
    // Each pass stages, prepares and commits in that order, with the clock running only for the
    // prepare step.
    state.PauseTiming();
    if (a->StagePinnedContext(snap)) state.SkipWithError("stage");
    state.ResumeTiming();
    Result<pinnedRevisionPlan> plan = a->preparePinnedRevision();
    benchmark::DoNotOptimize(plan);
    state.PauseTiming();
    a->commitPinnedRevisionPlan(*plan);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PreparePinnedRevisionNothingNew)->Unit(benchmark::kMicrosecond);

void BM_PinnedEncodeAndReplay(benchmark::State& state) {
  PinnedContextSnapshot snap;
  // The names f0 to f31 are distinct, and the contents add up to 32 x 7,800 = 249,600 bytes.
  for (int i = 0; i < 32; ++i) snap.files.push_back({"f" + std::to_string(i), std::string(7800, 'x'), "", 0});
  for (auto _ : state) {
    Result<pinnedContextState> s = normalizePinnedContextSnapshot(snap);
    Result<std::string> doc = encodePinnedContextRevision(*s, "checkpoint", emptyPinnedContextState());
    // The document was encoded against the empty state, so the replay has to start from the empty
    // state as well.
    pinnedContextState back = applyPinnedContextRevision(emptyPinnedContextState(), pinnedRevisionMessage(*doc));
    if (back.broken) state.SkipWithError("replay failed");
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_PinnedEncodeAndReplay)->Unit(benchmark::kMillisecond);

}  // namespace
