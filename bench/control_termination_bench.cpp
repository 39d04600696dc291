// Termination plans of a 200-message turn on a real session store. Aim:
// building and committing the plan (a repair batch with its flush) < 10 ms;
// building alone is shown beside it. The argument is the size of each
// message in bytes.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "control/controller.h"
#include "control/termination.h"
#include "event/sink.h"
#include "session/persistence.h"
#include "session/service.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace {

using namespace tw;

class scriptRunner : public agent::Runner {
 public:
  Error Run(const Context& ctx, std::string_view) override { return script ? script(ctx) : Error(); }
  std::function<Error(const Context&)> script;
};

std::vector<provider::Message> turnMessages(int n, size_t bytes = 400) {
  std::vector<provider::Message> out;
  for (int i = 0; i < n; ++i) {
    provider::Message m;
    m.role = i % 2 == 0 ? "user" : "assistant";
    m.id = "m" + std::to_string(i);
    m.content = std::string(bytes, static_cast<char>('a' + i % 26));
    out.push_back(std::move(m));
  }
  return out;
}

void BM_BuildTerminationPlan200(benchmark::State& state) {
  const std::vector<provider::Message> old_list = turnMessages(200);
  std::vector<provider::Message> new_list(old_list.begin(), old_list.begin() + 150);
  provider::Message record;
  record.role = "tool";
  record.id = "r";
  record.local_only = true;
  record.content = "partial";
  new_list.push_back(record);
  for (auto _ : state) {
    Result<control::TerminationPlan> p = control::buildTerminationPlan(old_list, new_list);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_BuildTerminationPlan200)->Unit(benchmark::kMillisecond);

void BM_CommitTerminationPlan200(benchmark::State& state) {
  testing::TempDir dir;
  auto service =
      *session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(dir.Join("sessions")));
  auto prov = *testing::ScriptedChatProvider("http://127.0.0.1:9");
  agent::AgentOptions ao;
  auto a = agent::Agent::New(prov, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
  auto runner = std::make_shared<scriptRunner>();
  control::Options o;
  o.sink = event::DiscardSink;
  o.runner = runner;
  o.executor = a;
  o.session_service = service;
  o.exclusive_session = true;
  auto c = control::Controller::New(o);
  (void)c->EnsureSession(Background(), session::CreateOptions{});
  // 200 messages of the given size: 400 bytes each puts the context
  // replacement over the log's inline payload limit (into the content
  // store), 200 bytes keeps it inline.
  const std::vector<provider::Message> turn = turnMessages(200, static_cast<size_t>(state.range(0)));
  runner->script = [&](const Context&) {
    a->Session()->Replace(turn);
    return c->RecordSessionMessages(Background(), "bench", turn);
  };
  (void)c->Run(Background(), "go");
  int64_t i = 0;
  for (auto _ : state) {
    std::vector<provider::Message> old_list = a->Session()->Snapshot().ToVector();
    std::vector<provider::Message> new_list = old_list;
    new_list.back().content = "cut " + std::to_string(i++);
    c->replaceSessionAfterCancelFromScoped(old_list, std::move(new_list), true);
  }
  if (c->turnEventLedgerError()) state.SkipWithError("the repair failed");
  c->Close();
  (void)service->Shutdown(Background());
}
BENCHMARK(BM_CommitTerminationPlan200)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond);

}  // namespace
