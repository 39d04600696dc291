// The goal lifecycle of a controller on a real session store. Aims: a goal
// driver attempt (from the kick to the round's turn running) < 1 ms besides
// its flush; one durable append per goal change; the goal usage recorder
// < 1 µs per usage event. The store lives under TMPDIR (a tmpfs keeps the
// flushes short); BM_GoalStateAppendFlush is one append and its flush, the
// flush part of an attempt.
//
// Release, /dev/shm, load 10-15: BM_GoalDriverAttempt p50 1.0-1.8 ms (1.2-2.0
// ms when each attempt read the inbox twice under its disk lock; the
// driver now takes the store's stat-checked current snapshot). Of a 1.4 ms
// attempt: the task's start 150 us, the flush 560 us (BM_GoalStateAppendFlush
// 200-300 us alone), both eligibility checks 110 us, the admission 90 us and
// the durable turn-start event until the front end sees it 510 us.
//
// The fsyncs are split out (fsync_meter.h): "fsync:0" runs the same attempt
// with every fsync returning at once; syncs_per_op and sync_us_per_op are
// the flushes inside the span and their wait. Release, /tmp on ext4, load
// 42-49: fsync:1 p50 2.66-2.72 ms, of which 2.07-2.29 ms waited in about
// 1.25 fsyncs; fsync:0 p50 0.46-0.67 ms, p99 1-6 ms. /dev/shm: p50 0.34-0.36
// ms. Before the span started ahead of the edit, its p50 came out negative
// under load: the kicked task woke ahead of the thread that kicked it and
// ran the attempt before EditGoalDurable returned (edit_call_p50_us 0.8-1.2
// ms, against 30-90 us for the edit alone in BM_GoalHostChange).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/json.h"
#include "control/controller.h"
#include "control/goal_usage_tee.h"
#include "event/event.h"
#include "event/sink.h"
#include "fsync_meter.h"
#include "goal/view.h"
#include "provider/usage.h"
#include "session/persistence.h"
#include "session/runtime.h"
#include "session/service.h"
#include "session/session.h"
#include "tool/bindings.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace {

using namespace tw;
using Clock = std::chrono::steady_clock;

// A fresh directory under TMPDIR, removed at the end.
struct tempDir {
  std::string path;
  tempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/goal_bench.XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~tempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// Plays a goal round: notes when it began, then completes its goal (the
// driver finds nothing to do afterwards) or holds until released.
class roundRunner : public agent::Runner {
 public:
  Error Run(const Context& ctx, std::string_view) override {
    entered_at.store(Clock::now().time_since_epoch().count());
    entered.fetch_add(1);
    std::optional<tool::GoalLifecycleBinding> b = tool::GoalLifecycleFromContext(ctx);
    if (!b || b->authority.source != tool::kGoalSourceRound) return Error();
    if (hold.load()) {
      while (hold.load() && !ctx.Err()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return Error();
    }
    tool::GoalUpdateRequest complete{
        goal::Ref{b->authority.goal_id, b->authority.revision}, "complete", std::nullopt, {}, std::nullopt};
    return b->owner->UpdateGoal(ctx, complete, b->authority).error();
  }
  std::atomic<int64_t> entered_at{0};
  std::atomic<int64_t> entered{0};
  std::atomic<bool> hold{false};
};

// The front end: counts what reaches it and notes when a turn started.
class countingSink final : public event::Sink {
 public:
  void Emit(event::Event e) override {
    if (e.kind == event::Kind::kTurnStarted) {
      started_at.store(Clock::now().time_since_epoch().count());
      started.fetch_add(1);
    }
    events.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<int64_t> events{0};
  std::atomic<int64_t> started_at{0};
  std::atomic<int64_t> started{0};
};

struct fixture {
  tempDir dir;
  std::shared_ptr<session::Service> service;
  std::shared_ptr<roundRunner> runner = std::make_shared<roundRunner>();
  std::shared_ptr<countingSink> front = std::make_shared<countingSink>();
  std::shared_ptr<control::Controller> c;
  session::SessionRef ref;
  fixture() {
    service = *session::Service::NewService("local",
                                            std::make_shared<session::FilesystemPersistence>(dir.path + "/sessions"));
    agent::AgentOptions ao;
    control::Options o;
    o.sink = front;
    o.runner = runner;
    o.executor =
        agent::Agent::New(nullptr, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
    o.session_service = service;
    o.exclusive_session = true;
    c = control::Controller::New(o);
    if (auto r = c->EnsureSession(Background(), session::CreateOptions{}); r.ok()) ref = *r;
  }
  ~fixture() {
    runner->hold.store(false);
    c->Close();
    (void)service->Shutdown(Background());
  }
  std::shared_ptr<session::Session> Session() { return service->Runtime(ref.host_id, ref.session_id)->Session(); }
  uint64_t Sequence() { return Session()->StateSnapshot().event_sequence; }
  // Until the goal driver and the turn loop are both at rest.
  void Settle() {
    for (;;) {
      c->WaitGoalDriverIdleForTest();
      if (!c->Running()) {
        c->WaitGoalDriverIdleForTest();
        if (!c->Running()) return;
      }
      std::this_thread::yield();
    }
  }
};

void reportQuantiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// One goal change made by the host (an edit of a paused goal): the clone,
// the encoding, the append (durable at the next flush) and the swap, and
// the appends it made.
void BM_GoalHostChange(benchmark::State& state) {
  fixture f;
  if (Error err = f.c->SetGoalDurable("Write notes.md")) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  f.Settle();
  if (!f.c->PauseGoal()) {
    state.SkipWithError("pause failed");
    return;
  }
  f.Settle();
  const uint64_t before = f.Sequence();
  std::vector<double> us;
  int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Error err = f.c->EditGoalDurable("Write notes.md, part " + std::to_string(n++), std::nullopt);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.counters["appends_per_change"] = static_cast<double>(f.Sequence() - before) / static_cast<double>(n);
  reportQuantiles(state, us);
}
BENCHMARK(BM_GoalHostChange)->Unit(benchmark::kMicrosecond)->Iterations(500);

// The flush a driver attempt waits for: one small batch appended straight
// to the session, then made durable.
void BM_GoalStateAppendFlush(benchmark::State& state) {
  fixture f;
  std::shared_ptr<session::Session> s = f.Session();
  std::vector<double> us;
  int64_t n = 0;
  for (auto _ : state) {
    session::Batch batch;
    batch.operation_id = "bench-flush:" + std::to_string(n++);
    session::Event e;
    e.kind = "bench/flush";
    e.payload = json::RawMessage("{\"n\":" + std::to_string(n) + "}");
    e.optional = true;
    batch.events.push_back(std::move(e));
    const auto t0 = Clock::now();
    Result<session::Commit> c = s->Append(Background(), batch);
    session::DurableResult d = s->Flush(Background());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!c.ok() || d.error) {
      state.SkipWithError("append or flush failed");
      break;
    }
  }
  reportQuantiles(state, us);
}
BENCHMARK(BM_GoalStateAppendFlush)->Unit(benchmark::kMicrosecond)->Iterations(300);

// A driver attempt: from the edit of an armed goal that kicks the driver as
// it returns until the admitted round's start reached the front end
// (p50_us, p99_us; the edit's own call is edit_call_p50_us);
// the round's runner is entered later, in the turn's own task, after the
// turn's start-up (to_runner_p50_us). Its flush: the attempt first makes
// the edit durable (BM_GoalStateAppendFlush). Each round completes its goal
// and a new goal is set between the timed spans.
void BM_GoalDriverAttempt(benchmark::State& state) {
  bench::FsyncMeter& meter = bench::Fsyncs();
  meter.skip.store(state.range(0) == 0);
  fixture f;
  std::vector<double> us, run_us, edit_us;
  int64_t n = 0;
  int64_t syncs = 0;
  int64_t sync_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string objective = "Write notes " + std::to_string(n++);
    if (Error err = f.c->SetGoalDurable(objective)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    const int64_t entered = f.runner->entered.load();
    const int64_t started = f.front->started.load();
    state.ResumeTiming();
    // The edit is appended, then kicks the driver as it returns. The span
    // starts before the edit: the driver's task may run its whole attempt
    // before the kicking thread is scheduled again to return.
    const int64_t syncs_before = meter.calls.load();
    const int64_t sync_ns_before = meter.wait_ns.load();
    const auto t0 = Clock::now();
    Error err = f.c->EditGoalDurable(objective + ".", std::nullopt);
    const auto edited = Clock::now();
    while (f.front->started.load() == started) std::this_thread::yield();
    const int64_t at = f.front->started_at.load();
    syncs += meter.calls.load() - syncs_before;
    sync_ns += meter.wait_ns.load() - sync_ns_before;
    while (f.runner->entered.load() == entered) std::this_thread::yield();
    const int64_t ran = f.runner->entered_at.load();
    state.PauseTiming();
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::duration(at) - t0.time_since_epoch()).count());
    edit_us.push_back(std::chrono::duration<double, std::micro>(edited - t0).count());
    run_us.push_back(std::chrono::duration<double, std::micro>(Clock::duration(ran) - t0.time_since_epoch()).count());
    // The ended round kicks the driver once more, after its turn stopped
    // running; that attempt finds the goal complete and must be over before
    // the next goal is set.
    f.Settle();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    f.Settle();
    state.ResumeTiming();
  }
  meter.skip.store(false);
  // Every timed span ended in a round of its own.
  if (f.runner->entered.load() != n) state.SkipWithError("a round started outside its timed span");
  state.counters["syncs_per_op"] = static_cast<double>(syncs) / static_cast<double>(std::max<int64_t>(1, n));
  state.counters["sync_us_per_op"] =
      static_cast<double>(sync_ns) / 1000.0 / static_cast<double>(std::max<int64_t>(1, n));
  std::sort(run_us.begin(), run_us.end());
  if (!run_us.empty()) state.counters["to_runner_p50_us"] = run_us[run_us.size() / 2];
  std::sort(edit_us.begin(), edit_us.end());
  if (!edit_us.empty()) state.counters["edit_call_p50_us"] = edit_us[edit_us.size() / 2];
  reportQuantiles(state, us);
}
BENCHMARK(BM_GoalDriverAttempt)->ArgName("fsync")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->Iterations(300);

// The usage recorder, through the controller's goal usage tee: a usage
// event counted for the running goal round, then forwarded to the front
// end. Arg 0: no round runs (the recorder looks and counts nothing); arg 2:
// a tee without a recorder, the moves of the event alone (the recorder's
// cost is arg 1 less arg 2).
void BM_GoalUsageRecorder(benchmark::State& state) {
  fixture f;
  const bool round = state.range(0) == 1;
  if (round) {
    f.runner->hold.store(true);
    if (Error err = f.c->SetGoalDurable("Write notes.md")) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    if (Error err = f.c->EditGoalDurable("Write notes.md.", std::nullopt)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    while (f.runner->entered.load() == 0) std::this_thread::yield();
  }
  event::Event e;
  e.kind = event::Kind::kUsage;
  auto u = std::make_shared<provider::Usage>();
  u->total_tokens = 3;
  u->request_count = 1;
  e.usage = u;
  const std::shared_ptr<control::GoalUsageTee> tee =
      state.range(0) == 2 ? control::NewGoalUsageTee(f.front) : f.c->GoalUsage();
  const int64_t before = f.front->events.load();
  int64_t n = 0;
  for (auto _ : state) {
    // A moved event, as the emitters hand theirs over; the kind and usage
    // are set again on what the move left.
    event::Event next = std::move(e);
    e.kind = event::Kind::kUsage;
    e.usage = u;
    tee->Emit(std::move(next));
    ++n;
  }
  const control::GoalRuntimeView rt = f.c->GoalRuntime();
  const int64_t counted = state.range(0) == 1 ? 3 * n : 0;
  if (rt.tokens_used != counted || f.front->events.load() - before != n) {
    state.SkipWithError("usage not counted once and forwarded once per event");
  }
  f.runner->hold.store(false);
  f.Settle();
}
BENCHMARK(BM_GoalUsageRecorder)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kNanosecond);

}  // namespace
