// Goals and planning in the controller: the planner route gate with the
// run-time constraint parse over a person's text (aims: under 50 µs at 1 KB,
// under 2 ms at 64 KB), and the session diagnostics export streamed page by
// page over a session of 10,000 and 100,000 commits (aim: 100k under 3 s,
// with the process's peak memory flat). The export's CPU time is the
// process's: the log is decoded and the commits redacted on several threads.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "control/controller.h"
#include "control/goal_diagnostics.h"
#include "control/route_gate.h"
#include "runtimepolicy/constraints.h"
#include "session/persistence.h"
#include "session/runtime.h"
#include "session/service.h"
#include "session/session.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

// A person's request of about n bytes: English and Chinese prose with quoted
// parts and code, the words the gate and the parser look for among them.
std::string personText(size_t n) {
  static const std::string kPiece =
      "Please look at src/utils.py and fix the failing tests, but do not touch \"config.toml\" or run `rm -rf build`. "
      "先不要修改数据库，只读分析一下为什么测试失败。 Draft a plan and wait for my approval before any write. "
      "```\nint main() { return 0; }\n``` Keep the public API unchanged and don't push. ";
  std::string out;
  while (out.size() < n) out += kPiece;
  out.resize(n);
  // Never leave half a UTF-8 sequence at the end.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

void BM_RouteGateAndConstraints(benchmark::State& state) {
  const std::string text = personText(static_cast<size_t>(state.range(0)));
  plannerTurnMetadata m;
  m.UserText = text;
  m.HasConversationContext = true;
  const Context ctx = WithPlannerTurnMetadata(Background(), m);
  for (auto _ : state) {
    agent::PlannerDecision d = DecidePlannerRoute(ctx, text);
    runtimepolicy::Constraints c = runtimepolicy::ParseConstraints(runtimepolicy::StripQuotedConstraints(text));
    benchmark::DoNotOptimize(d);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RouteGateAndConstraints)->Arg(1024)->Arg(64 * 1024)->Unit(benchmark::kMicrosecond);

class idleRunner : public agent::Runner {
 public:
  Error Run(const Context&, std::string_view) override { return Error(); }
};

// The resident set now, in KiB.
long residentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One controller on a stored session of n commits, each one small event;
// the second argument 1 measures the traversal of the commits alone.
void BM_GoalDiagnosticsExport(benchmark::State& state) {
  const int64_t n = state.range(0);
  tw::testing::TempHome home;
  tw::testing::ScriptedServer server;
  auto service =
      *session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(home.Join("sessions")));
  auto provider = *tw::testing::ScriptedChatProvider(server.url());
  agent::AgentOptions ao;
  ao.model_ref = "acme/m";
  auto agent =
      agent::Agent::New(provider, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
  Options o;
  o.runner = std::make_shared<idleRunner>();
  o.executor = agent;
  o.model_ref = "acme/m";
  o.session_service = service;
  o.exclusive_session = true;
  std::shared_ptr<Controller> c = Controller::New(o);
  const session::SessionRef ref = *c->EnsureSession(Background(), session::CreateOptions{});
  std::shared_ptr<session::Session> s = service->Runtime(ref.host_id, ref.session_id)->Session();
  for (int64_t i = 0; i < n; ++i) {
    session::Event e;
    e.kind = "note/bench";
    e.optional = true;
    e.payload = json::RawMessage(R"({"text":"a small note of the benchmark","n":)" + std::to_string(i) + "}");
    if (!s->AppendBatch(Background(), "bench:" + std::to_string(i), {e}).ok()) {
      state.SkipWithError("append");
      return;
    }
  }
  (void)s->Flush(Background());
  const long rss_before = residentKiB();
  long rss_peak = rss_before;
  uint64_t bytes = 0;
  uint64_t writes = 0;
  // Discards the document, sampling the resident set as it goes.
  const diagnosticWriter discard = [&](std::string_view part) -> Error {
    bytes += part.size();
    if (++writes % 2000 == 0) rss_peak = std::max(rss_peak, residentKiB());
    return Error();
  };
  const bool read_only = state.range(1) != 0;
  for (auto _ : state) {
    bytes = 0;
    // The traversal alone: what reading the log costs the export.
    Error err = read_only ? visitAcceptedGoalDiagnosticCommits(Background(), *s, s->EventSequence(),
                                                               [&bytes](const session::Commit& commit) {
                                                                 bytes += commit.events.size();
                                                                 return Error();
                                                               })
                          : c->WriteGoalDiagnostics(Background(), discard, "", "", 0, {});
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.counters["doc_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["rss_growth_MiB"] = static_cast<double>(rss_peak - rss_before) / 1024.0;
  c->Close();
  (void)service->Shutdown(Background());
  server.Stop();
}
BENCHMARK(BM_GoalDiagnosticsExport)
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
}  // namespace tw::control
