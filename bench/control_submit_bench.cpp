// The turn pipeline on a real session store. Aims: SubmitIdentified until
// the turn's start reached the front end, no-op runner, p99 <= 2 ms plus
// one group-commit flush; LookupSubmission among 10,000 receipts <= 50 µs;
// Cancel until turn_done with a cooperative runner <= 100 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/json.h"
#include "control/controller.h"
#include "event/event.h"
#include "event/sink.h"
#include "session/persistence.h"
#include "session/runtime.h"
#include "session/service.h"
#include "session/session.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace {

using namespace tw;
using Clock = std::chrono::steady_clock;

// Returns at once, or (cooperative) when its context ends.
class benchRunner : public agent::Runner {
 public:
  // Counts the start before anything can block, so a benchmark that sees started rise knows the
  // turn is inside Run. In the cooperative mode the hour's sleep is just an upper bound: it ends
  // with the context, whose error becomes the turn's result.
  Error Run(const Context& ctx, std::string_view) override {
    started.fetch_add(1);
    if (!wait_for_cancel) return Error();
    (void)SleepFor(ctx, std::chrono::hours(1));
    return ctx.Err();
  }
  std::atomic<bool> wait_for_cancel{false};
  std::atomic<int64_t> started{0};
};

// Stamps the start of a turn through atomics and counts turn ends under a mutex, so a benchmark
// thread can read the first without a lock and sleep on the second.
class timingSink final : public event::Sink {
 public:
  void Emit(event::Event e) override {
    if (e.kind == event::Kind::kTurnStarted) {
      // The time is kept as raw steady_clock ticks, which fit an atomic integer. The reader turns
      // them back with Clock::duration and may subtract its own steady_clock reading.
      started_at.store(Clock::now().time_since_epoch().count());
      started.fetch_add(1);
    }
    if (e.kind == event::Kind::kTurnDone) {
      std::lock_guard lock(mu);
      ++done;
      cv.notify_all();
    }
  }
  // n is a running total since the sink was made, not a number of further turns, because done is
  // never reset. If the total is already reached, the call returns at once, so an end that came
  // before the wait is not missed.
  void WaitDone(int64_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done >= n; });
  }
  std::atomic<int64_t> started_at{0};
  std::atomic<int64_t> started{0};
  std::mutex mu;
  std::condition_variable cv;
  int64_t done = 0;
};

// Owns a controller on a real session store in a temporary directory. dir is declared first and
// therefore destroyed last, after the controller and service that use it.
struct fixture {
  testing::TempDir dir;
  std::shared_ptr<session::Service> service;
  std::shared_ptr<benchRunner> runner = std::make_shared<benchRunner>();
  std::shared_ptr<timingSink> front = std::make_shared<timingSink>();
  std::shared_ptr<control::Controller> c;
  // Counts the turns submitted so far. The benchmarks raise it themselves after each submit and
  // before settle, which uses it as the total to wait for.
  int64_t turns = 0;
  fixture() {
    service =
        *session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(dir.Join("sessions")));
    agent::AgentOptions ao;
    control::Options o;
    o.sink = front;
    o.runner = runner;
    o.executor =
        agent::Agent::New(nullptr, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
    o.session_service = service;
    o.exclusive_session = true;
    c = control::Controller::New(o);
    (void)c->EnsureSession(Background(), session::CreateOptions{});
  }
  ~fixture() {
    c->Close();
    (void)service->Shutdown(Background());
  }
  // Input and display text derive from the id alone, so a new id makes a distinct request.
  Result<session::SubmissionReceipt> submit(const std::string& id) {
    control::SubmissionRequest r;
    r.ID = id;
    r.Input = "go " + id;
    r.Display = r.Input;
    return c->SubmitIdentified(r);
  }
  // Waits until the last submitted turn has ended and the loop is idle.
  void settle() {
    // Both waits are needed: the turn-done event can reach the sink while the controller still
    // reports itself as running.
    front->WaitDone(turns);
    while (c->Running()) std::this_thread::yield();
  }
};

// Sorts the samples in place and picks by index: 2000 samples give index 1000 for p50 and 1980 for
// p99. The early return matters because size() - 1 would wrap around on an empty vector.
void reportQuantiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_SubmitIdentifiedToTurnStarted(benchmark::State& state) {
  fixture f;
  std::vector<double> us;
  int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = f.submit("s" + std::to_string(n++));
    // Read as soon as submit has returned and before the next turn can overwrite it. The sample
    // relies on the turn-started event having reached the sink by then.
    const int64_t at = f.front->started_at.load();
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::duration(at) - t0.time_since_epoch()).count());
    state.PauseTiming();
    // Raised before settle; otherwise settle would wait for the previous turn's total and could
    // return while this turn is still running.
    ++f.turns;
    f.settle();
    state.ResumeTiming();
  }
  reportQuantiles(state, us);
}
BENCHMARK(BM_SubmitIdentifiedToTurnStarted)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_LookupSubmissionAmong10000(benchmark::State& state) {
  fixture f;
  // The receipts are written straight to the session, 100 per batch (ten
  // thousand whole turns would take minutes); the look-up reads them as it
  // reads any accepted submission.
  auto [ref, bound] = f.c->SessionRef();
  std::shared_ptr<session::Runtime> rt = bound ? f.service->Runtime(ref.host_id, ref.session_id) : nullptr;
  if (!rt) {
    state.SkipWithError("no session");
    return;
  }
  std::shared_ptr<session::Session> s = rt->Session();
  for (int b = 0; b < 100; ++b) {
    session::Batch batch;
    batch.operation_id = "bench-receipts:" + std::to_string(b);
    batch.turn_id = "turn_bench" + std::to_string(b);
    // Batch b covers the ids b * 100 to b * 100 + 99, so batch 7 holds r700 to r799, and the 100
    // batches together give 10,000 distinct receipts.
    for (int i = b * 100; i < (b + 1) * 100; ++i) {
      control::SubmissionRequest r;
      r.ID = "r" + std::to_string(i);
      r.Input = "go " + r.ID;
      r.Display = r.Input;
      session::SubmissionReceipt receipt;
      receipt.fingerprint_version = control::kSubmissionFingerprintVersion;
      receipt.session_id = ref.session_id;
      receipt.submission_id = r.ID;
      // The fingerprint is computed from a full request, and the timed loop rebuilds that request
      // field by field from the same id. A change to one of the two places must be made in the
      // other, or the fingerprints no longer agree.
      receipt.fingerprint = control::SubmissionFingerprint(r);
      receipt.turn_id = batch.turn_id;
      receipt.message_id = "msg_" + r.ID;
      session::Event e;
      e.kind = "submission/accepted";
      e.payload = json::RawMessage(*json::Marshal(receipt));
      e.optional = true;
      batch.events.push_back(std::move(e));
    }
    if (auto c = s->Append(Background(), batch); !c.ok()) {
      state.SkipWithError(c.error().Message().c_str());
      return;
    }
  }
  std::vector<double> us;
  int64_t n = 0;
  for (auto _ : state) {
    control::SubmissionRequest r;
    // 7919 shares no factor with 10000, so the ids jump around (0, 7919, 5838, 3757, ...) and each
    // receipt is visited once before any repeats.
    r.ID = "r" + std::to_string((n++ * 7919) % 10000);
    r.Input = "go " + r.ID;
    r.Display = r.Input;
    // The request is built before the clock is read, so the quantiles cover the look-up alone,
    // while the benchmark's own time includes the string work too.
    const auto t0 = Clock::now();
    control::Controller::SubmissionLookup l = f.c->LookupSubmission(r);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!l.found || l.err) {
      state.SkipWithError("receipt not found");
      break;
    }
  }
  reportQuantiles(state, us);
}
BENCHMARK(BM_LookupSubmissionAmong10000)->Unit(benchmark::kMicrosecond);

void BM_CancelToTurnDone(benchmark::State& state) {
  fixture f;
  // Set before the first submission so that no turn can finish by itself before it is cancelled.
  f.runner->wait_for_cancel.store(true);
  std::vector<double> us;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Taken before the submit, since the runner may start before submit returns. Read afterwards,
    // it could already include this turn, and the loop below would spin forever.
    const int64_t before = f.runner->started.load();
    if (!f.submit("c" + std::to_string(n++)).ok()) {
      state.SkipWithError("submission failed");
      break;
    }
    ++f.turns;
    while (f.runner->started.load() == before) std::this_thread::yield();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    f.c->Cancel();
    // turns already includes this turn, so the wait ends only when the cancelled turn has reported
    // its end to the front end.
    f.front->WaitDone(f.turns);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    state.PauseTiming();
    f.settle();
    state.ResumeTiming();
  }
  reportQuantiles(state, us);
}
BENCHMARK(BM_CancelToTurnDone)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
