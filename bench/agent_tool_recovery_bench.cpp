// Costs of unresolved tool calls and stored tool results over a 2,000-message
// conversation: PendingToolRecovery and ToolRecoveryStatistics over 4,000
// recorded calls (aim <= 5 ms each; the controller asks at every turn end),
// a Replace of the whole list that carries unresolved writes (aim <= 5 ms),
// and one page of a 10 MB stored result read through session_tool_result
// (aim <= 50 ms).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/tool_output_truncation.h"
#include "agent/tool_recovery.h"
#include "agent/tool_result_capability.h"

namespace {

using namespace tw;

provider::ToolCall recordedCall(const std::string& id, bool unresolved) {
  provider::ToolCall c;
  c.id = id;
  c.name = "write_file";
  c.arguments = R"({"path":"a.txt","content":"x"})";
  provider::ToolCallRecord r;
  r.identity.call_id = id;
  r.identity.canonical_tool = "write_file";
  r.identity.attempt_id = "att-" + id;
  r.identity.session_id = "s";
  r.state = std::string(unresolved ? provider::kToolStarted : provider::kToolCompleted);
  r.arguments = json::RawMessage(c.arguments);
  c.recovery = r;
  return c;
}

// n messages alternating between a user or tool message and an assistant
// message with four recorded calls: 2,000 messages hold 4,000 calls. Every
// unresolved_every-th call is still "started".
std::vector<provider::Message> history(int n, int unresolved_every) {
  std::vector<provider::Message> out;
  int call = 0;
  for (int i = 0; i < n; ++i) {
    provider::Message m;
    m.id = agent::NewMessageID();
    if (i % 2 == 1) {
      m.role = "assistant";
      m.content = std::string(200, 'a');
      for (int k = 0; k < 4; ++k, ++call) {
        m.tool_calls.push_back(recordedCall("c" + std::to_string(call), call % unresolved_every == 0));
      }
    } else {
      m.role = i % 4 == 0 ? "user" : "tool";
      m.content = std::string(400, 'x');
      if (m.role == "tool") m.tool_call_id = "c" + std::to_string(call - 1);
    }
    out.push_back(std::move(m));
  }
  return out;
}

void BM_PendingToolRecovery(benchmark::State& state) {
  auto session = std::make_shared<agent::Session>(history(2000, 50));
  auto a = agent::Agent::New(nullptr, nullptr, session, nullptr, {});
  for (auto _ : state) {
    std::vector<provider::ToolCallRecord> pending = a->PendingToolRecovery();
    if (pending.empty()) state.SkipWithError("nothing pending");
    benchmark::DoNotOptimize(pending);
  }
}
BENCHMARK(BM_PendingToolRecovery)->Unit(benchmark::kMillisecond);

void BM_ToolRecoveryStatistics(benchmark::State& state) {
  auto session = std::make_shared<agent::Session>(history(2000, 50));
  auto a = agent::Agent::New(nullptr, nullptr, session, nullptr, {});
  for (auto _ : state) {
    agent::ToolRecoveryStatistics stats = a->ToolRecoveryStatistics();
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_ToolRecoveryStatistics)->Unit(benchmark::kMillisecond);

void BM_ReplaceWithRetention(benchmark::State& state) {
  std::vector<provider::Message> full = history(2000, 50);
  // The replacement drops the last assistant message, whose unresolved
  // write is then carried on a local-only message.
  std::vector<provider::Message> shorter(full.begin(), full.end() - 2);
  agent::Session session(full);
  for (auto _ : state) {
    state.PauseTiming();
    session.Replace(full);
    std::vector<provider::Message> next = shorter;
    state.ResumeTiming();
    session.Replace(std::move(next));
  }
}
BENCHMARK(BM_ReplaceWithRetention)->Unit(benchmark::kMillisecond);

void BM_SessionToolResultPage(benchmark::State& state) {
  std::vector<provider::Message> msgs = history(1999, 1000000);
  std::string big;
  big.reserve(10 << 20);
  while (big.size() < (10u << 20)) big += "a line of a very long command output\n";
  provider::Message result;
  result.id = agent::NewMessageID();
  result.role = "tool";
  result.tool_call_id = "big";
  result.name = "bash";
  result.raw_content = big;
  result.content = agent::truncateToolOutputFor(big, "bash", "big").first;
  msgs.insert(msgs.begin() + 1000, std::move(result));
  auto session = std::make_shared<agent::Session>(std::move(msgs));
  tool::ToolPtr reader = agent::newSessionToolResultTool([session] { return session; });
  const std::string args =
      R"({"tool_call_id":"big","result_ref":")" + agent::toolResultRef("big", big) + R"(","offset":5000000})";
  for (auto _ : state) {
    Result<std::string> page = reader->Execute(Background(), args);
    if (!page.ok()) state.SkipWithError(page.error().Message().c_str());
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_SessionToolResultPage)->Unit(benchmark::kMillisecond);

}  // namespace
