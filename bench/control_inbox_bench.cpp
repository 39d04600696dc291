// The durable inbox of a session controller: follow-ups enqueued and
// drained as turns with a runner that returns at once (the store's fsyncs
// and the turn pipeline's commits included), and the queue operations on a
// queue of 1,000 items. Aims: >= 200 follow-ups a second through intake and
// dispatch; InboxSnapshot and an InboxQueue "move" at 1,000 items <= 5 ms.

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "agent/agent.h"
#include "base/path.h"
#include "control/controller.h"
#include "session/persistence.h"
#include "session/service.h"
#include "sessioninbox/store.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace {

using namespace tw;

class noopRunner : public agent::Runner {
 public:
  Error Run(const Context&, std::string_view) override {
    runs.fetch_add(1);
    return Error();
  }
  std::atomic<int64_t> runs{0};
};

struct fixture {
  testing::TempDir dir;
  std::shared_ptr<session::Service> service;
  std::shared_ptr<noopRunner> runner = std::make_shared<noopRunner>();
  std::shared_ptr<control::Controller> c;
  session::SessionRef ref;
  fixture() {
    service =
        *session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(dir.Join("sessions")));
    control::Options o;
    o.runner = runner;
    o.executor =
        agent::Agent::New(nullptr, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, {});
    o.session_service = service;
    o.exclusive_session = true;
    c = control::Controller::New(o);
    ref = *c->BindFreshSession(Background(), "");
  }
  ~fixture() {
    c->Close();
    c->WaitInboxDispatchIdleForTest();
    (void)service->Shutdown(Background());
  }
  std::string inboxDir() { return JoinPath(*service->SessionDir(Background(), ref.host_id, ref.session_id), "inbox"); }
};

control::InboxRequest followup(std::string text) {
  control::InboxRequest r;
  r.Display = text;
  r.Raw = text;
  r.Submit = std::move(text);
  return r;
}

void BM_FollowupsEnqueuedAndDrained(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  int64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fixture f;
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) {
      // The queue holds 64 items: the producer stays below that, waiting
      // for the drain rather than asking a full store again and again.
      while (i - f.runner->runs.load() >= 48) std::this_thread::sleep_for(std::chrono::microseconds(100));
      for (;;) {
        auto r = f.c->TryEnqueueFollowup(followup("follow-up " + std::to_string(i)));
        if (r.ok()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    while (f.runner->runs.load() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
    total += n;
    state.PauseTiming();
    f.c->WaitInboxDispatchIdleForTest();
    state.ResumeTiming();
  }
  state.counters["items/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FollowupsEnqueuedAndDrained)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The inbox's own share of one dispatched follow-up, without the turn:
// intake, the head lookup, the read, the claim and the acknowledgement on
// the controller's store directory.
void BM_InboxItemCycle(benchmark::State& state) {
  fixture f;
  auto store = sessioninbox::Store::OpenAt(f.c->SessionRoute(), f.inboxDir() + "-cycle", 0, 0, 0);
  if (!store.ok()) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  int64_t i = 0;
  for (auto _ : state) {
    sessioninbox::EnqueueRequest req;
    req.Envelope.submit_text = "follow-up " + std::to_string(i++);
    auto r = (*store)->Enqueue(req);
    auto [head, ok] = (*store)->NextQueued();
    if (!r.ok() || !ok) {
      state.SkipWithError("enqueue failed");
      break;
    }
    (void)(*store)->ReadItem(head.id);
    if ((*store)->ClaimItem(head.id) || (*store)->AckDequeue(head.id)) {
      state.SkipWithError("claim failed");
      break;
    }
  }
  state.counters["items/s"] = benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
  (*store)->Close();
}
BENCHMARK(BM_InboxItemCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

// A paused queue of n items written by a second store on the same
// directory (the controller's own store has the default item limit).
void fill(fixture& f, int n) {
  if (f.c->SetInboxPaused(true)) return;
  auto store = sessioninbox::Store::OpenAt(f.c->SessionRoute(), f.inboxDir(), n + 16, 0, 0);
  if (!store.ok()) return;
  for (int i = 0; i < n; ++i) {
    sessioninbox::EnqueueRequest req;
    req.Envelope.submit_text = "queued " + std::to_string(i);
    (void)(*store)->Enqueue(req);
  }
  (*store)->Close();
}

void BM_InboxSnapshotAt(benchmark::State& state) {
  fixture f;
  fill(f, static_cast<int>(state.range(0)));
  if (f.c->InboxSnapshot().items.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("fill failed");
  for (auto _ : state) benchmark::DoNotOptimize(f.c->InboxSnapshot());
}
BENCHMARK(BM_InboxSnapshotAt)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_InboxQueueMoveAt(benchmark::State& state) {
  fixture f;
  fill(f, static_cast<int>(state.range(0)));
  const std::string route = f.c->SessionRoute();
  sessioninbox::InboxSnapshot snap = f.c->InboxSnapshot();
  if (snap.items.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("fill failed");
  for (auto _ : state) {
    state.PauseTiming();
    snap = f.c->InboxSnapshot();
    control::InboxQueueRequest req;
    req.kind = "move";
    req.itemId = snap.items.back().id;
    req.beforeItemId = snap.items.front().id;
    req.revision = snap.revision;
    state.ResumeTiming();
    auto r = f.c->InboxQueue(route, req);
    if (!r.ok() || r->outcome != "applied") state.SkipWithError("move failed");
  }
}
BENCHMARK(BM_InboxQueueMoveAt)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
