// The turn event sink and the runtime state on a real session store. Aims:
// a plain delta Emit < 5 µs; a checked tool_result (commit, ledger, flush,
// hand-over) p99 < 2 ms; a turn's start and end with the terminal flush p99
// < 30 ms; an unchanged runtime state refresh < 20 µs; 100k refresh
// requests publish no more records than there were changes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "agent/agent.h"
#include "control/controller.h"
#include "event/event.h"
#include "event/sink.h"
#include "session/persistence.h"
#include "session/service.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace {

using namespace tw;

// An empty script makes a turn that does nothing, which BM_TurnStartAndDoneWithFlush relies on to
// measure only the work around the runner.
class scriptRunner : public agent::Runner {
 public:
  Error Run(const Context& ctx, std::string_view) override { return script ? script(ctx) : Error(); }
  std::function<Error(const Context&)> script;
};

// The front end: counts what reaches it.
class countingSink final : public event::Sink, public event::RuntimeStateSink {
 public:
  void Emit(event::Event) override { events.fetch_add(1); }
  void RuntimeStateChanged(event::RuntimeStateSnapshot) override { states.fetch_add(1); }
  std::atomic<int64_t> events{0};
  std::atomic<int64_t> states{0};
};

// A controller on a real session store whose front end only counts, so the cost of drawing output
// stays out of the results. dir is declared first and so outlives the service and the controller.
struct fixture {
  testing::TempDir dir;
  std::shared_ptr<session::Service> service;
  std::shared_ptr<scriptRunner> runner = std::make_shared<scriptRunner>();
  std::shared_ptr<countingSink> front = std::make_shared<countingSink>();
  std::shared_ptr<control::Controller> c;
  fixture() {
    service =
        *session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(dir.Join("sessions")));
    auto prov = *testing::ScriptedChatProvider("http://127.0.0.1:9");
    agent::AgentOptions ao;
    ao.system_prompt = "You are a coding agent.";
    control::Options o;
    o.sink = front;
    o.runner = runner;
    o.executor =
        agent::Agent::New(prov, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
    o.model_ref = "acme/m";
    o.system_prompt = ao.system_prompt;
    o.session_service = service;
    o.exclusive_session = true;
    c = control::Controller::New(o);
    (void)c->EnsureSession(Background(), session::CreateOptions{});
  }
  ~fixture() {
    c->Close();
    (void)service->Shutdown(Background());
  }
  // Runs body inside one turn.
  void inTurn(const std::function<void()>& body) {
    // The script refers to body without copying it, which holds only while inTurn is still on the
    // stack. It is therefore taken out of the runner again after the run.
    runner->script = [&](const Context&) {
      body();
      return Error();
    };
    (void)c->Run(Background(), "go");
    runner->script = nullptr;
  }
};

// Sorts the samples in place; with 200 samples p50 is index 100 and p99 is index 198. With no
// samples it sets no counters, as there would be no element to index.
void reportQuantiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_PlainDeltaEmit(benchmark::State& state) {
  fixture f;
  // This is the sink the controller hands out, not front itself, so an event passes through the
  // controller's own handling before it is counted.
  event::SinkPtr sink = f.c->Sink();
  // The whole measuring loop runs inside one turn, so the turn's start is over before timing
  // begins and its end follows after.
  f.inTurn([&] {
    event::Event e;
    e.kind = event::Kind::kText;
    e.text = "x";
    e.message_id = "m1";
    // Emit takes the event by value, so the measured time includes one copy of e per call.
    for (auto _ : state) sink->Emit(e);
  });
}
BENCHMARK(BM_PlainDeltaEmit);

void BM_CheckedToolResult(benchmark::State& state) {
  fixture f;
  event::SinkPtr sink = f.c->Sink();
  std::vector<double> us;
  f.inTurn([&] {
    int n = 0;
    for (auto _ : state) {
      event::Event e;
      e.kind = event::Kind::kToolResult;
      // A new id for each result (call_0, call_1, ...) makes every event a separate tool call and
      // not a repeat of the one before.
      e.tool.id = "call_" + std::to_string(n++);
      e.tool.name = "read_file";
      e.tool.output = "alpha";
      // The clock starts after the event is built, and the event is moved in, so the samples cover
      // the Emit call without the building or a copy.
      const auto t0 = std::chrono::steady_clock::now();
      sink->Emit(std::move(e));
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  });
  reportQuantiles(state, us);
}
BENCHMARK(BM_CheckedToolResult)->Unit(benchmark::kMicrosecond);

void BM_TurnStartAndDoneWithFlush(benchmark::State& state) {
  fixture f;
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // No script is set here, so the runner returns at once and the time is that of starting and
    // ending the turn.
    if (Error err = f.c->Run(Background(), "go")) state.SkipWithError(err.Message().c_str());
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  reportQuantiles(state, us);
}
BENCHMARK(BM_TurnStartAndDoneWithFlush)->Unit(benchmark::kMillisecond);

void BM_UnchangedRefresh(benchmark::State& state) {
  fixture f;
  // The first refresh takes up whatever the set-up has changed, so the timed ones meet a state
  // that is already current.
  f.c->refreshRuntimeState();
  for (auto _ : state) f.c->refreshRuntimeState();
}
BENCHMARK(BM_UnchangedRefresh);

void BM_RefreshRequestsPublishOnlyChanges(benchmark::State& state) {
  fixture f;
  for (auto _ : state) {
    // Lets earlier publications finish first. A record still on its way would otherwise arrive
    // after before was read and be counted against this round.
    f.c->waitRuntimeStatePublished();
    const int64_t before = f.front->states.load();
    const uint64_t revision = f.c->PublishedRuntimeStateSnapshot().revision;
    for (int i = 0; i < 100000; ++i) f.c->refreshRuntimeState();
    // Publication may lag behind the requests, so the loop waits again before comparing; reading
    // the counters earlier could miss records that are still to come.
    f.c->waitRuntimeStatePublished();
    // The revision is taken as the count of changes: if it goes from 5 to 7, at most two records
    // may have been published in between.
    const uint64_t changes = f.c->PublishedRuntimeStateSnapshot().revision - revision;
    state.counters["published"] = static_cast<double>(f.front->states.load() - before);
    state.counters["changes"] = static_cast<double>(changes);
    // Fewer records than changes are accepted, since several changes may share one record. With no
    // change at all, a single record is already a failure.
    if (f.front->states.load() - before > static_cast<int64_t>(changes)) {
      state.SkipWithError("published more records than changes");
    }
  }
}
BENCHMARK(BM_RefreshRequestsPublishOnlyChanges)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
