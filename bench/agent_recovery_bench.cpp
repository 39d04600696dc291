// Costs of the agent's recovery bookkeeping: PendingProtocolRecovery over a
// 2,000-message conversation with a pending record (aim <= 20 ms; the
// controller asks at every turn end), and a claim on the shared
// missing-reasoning warning state while a second process keeps claiming the
// same fingerprint (aim p99 <= 5 ms).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/missing_reasoning.h"
#include "base/path.h"

namespace {

using namespace tw;

std::vector<provider::Message> History(int n) {
  std::vector<provider::Message> out;
  for (int i = 0; i < n; ++i) {
    provider::Message m;
    m.id = agent::NewMessageID();
    if (i % 4 == 1) {
      m.role = "assistant";
      m.reasoning_content = "thinking about step " + std::to_string(i);
      m.reasoning_state = "complete";
      provider::ToolCall c;
      c.id = "c" + std::to_string(i);
      c.name = "bash";
      c.arguments = R"({"command":"ls"})";
      m.tool_calls.push_back(c);
    } else if (i % 4 == 2) {
      m.role = "tool";
      m.tool_call_id = "c" + std::to_string(i - 1);
      m.name = "bash";
      m.content = std::string(600, 'o');
      m.tool_run_state = "completed";
    } else {
      m.role = i % 4 == 0 ? "user" : "assistant";
      m.content = std::string(600, 'x');
    }
    out.push_back(std::move(m));
  }
  return out;
}

void BM_PendingProtocolRecovery(benchmark::State& state) {
  auto session = std::make_shared<agent::Session>(History(static_cast<int>(state.range(0))));
  auto a = agent::Agent::New(nullptr, nullptr, session, nullptr, {});
  provider::Request req;
  req.messages = provider::MessageList(session->Snapshot());
  if (a->saveProtocolRecord(a->protocolRecord("pending", req))) {
    state.SkipWithError("record not saved");
    return;
  }
  for (auto _ : state) {
    auto action = a->PendingProtocolRecovery();
    if (!action) state.SkipWithError("no pending recovery");
    benchmark::DoNotOptimize(action);
  }
}
BENCHMARK(BM_PendingProtocolRecovery)->Arg(2000)->Unit(benchmark::kMillisecond);

// Claims by this process with state.range(0) other processes claiming the
// same fingerprint; with none the figures show what the machine alone adds.
void BM_WarningClaimContended(benchmark::State& state) {
  char tmpl[] = "/tmp/tw-warn-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  const std::string fp(64, 'a');
  std::vector<pid_t> children;
  for (int64_t i = 0; i < state.range(0); ++i) {
    pid_t child = fork();
    if (child == 0) {
      // The other process: claims the same fingerprint every millisecond
      // until killed, as a busy second session would.
      agent::missingReasoningWarnState other(dir);
      for (;;) {
        other.claimAt(fp, WallTime{});
        usleep(1000);
      }
    }
    children.push_back(child);
  }
  agent::missingReasoningWarnState s(dir);
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s.claimAt(fp, WallTime{}));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  for (pid_t child : children) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) state.SkipWithError("cleanup failed");
}
BENCHMARK(BM_WarningClaimContended)->Arg(1)->Arg(0)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
