// The controller's transcript follow on a real session store. Aim: a new
// follow of a 10,000-message session (snapshot, history window of 32,
// record positions) < 20 ms.

#include <benchmark/benchmark.h>

#include <functional>
#include <vector>

#include "agent/agent.h"
#include "control/controller.h"
#include "control/transcript_projection.h"
#include "session/persistence.h"
#include "session/query.h"
#include "session/runtime.h"
#include "session/service.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/registry.h"
#include "transcript/projection.h"

namespace {

using namespace tw;

// Runs whatever function is set in script as the turn's body; with none set, the turn ends at once
// without an error.
class scriptRunner : public agent::Runner {
 public:
  Error Run(const Context& ctx, std::string_view) override { return script ? script(ctx) : Error(); }
  std::function<Error(const Context&)> script;
};

struct fixture {
  testing::TempDir dir;
  std::shared_ptr<session::Service> service;
  std::shared_ptr<scriptRunner> runner = std::make_shared<scriptRunner>();
  std::shared_ptr<control::Controller> c;
  // Builds the controller, then fills the session from inside a single turn, with the runner's
  // script recording the messages. The script is set only after the controller exists, because it
  // calls back into c.
  explicit fixture(int messages) {
    service =
        *session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(dir.Join("sessions")));
    auto prov = *testing::ScriptedChatProvider("http://127.0.0.1:9");
    agent::AgentOptions ao;
    ao.system_prompt = "You are a coding agent.";
    control::Options o;
    o.runner = runner;
    o.executor =
        agent::Agent::New(prov, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
    o.model_ref = "acme/m";
    o.system_prompt = ao.system_prompt;
    o.session_service = service;
    o.exclusive_session = true;
    c = control::Controller::New(o);
    (void)c->EnsureSession(Background(), session::CreateOptions{});
    runner->script = [&](const Context& ctx) -> Error {
      std::vector<provider::Message> batch;
      for (int i = 0; i < messages; ++i) {
        provider::Message m;
        // Counting from 100000 keeps the ids equally long, m_100000 to m_109999 for 10,000
        // messages.
        m.id = "m_" + std::to_string(100000 + i);
        m.role = i % 2 == 0 ? "user" : "assistant";
        m.content = "message " + std::to_string(i) + ": " + std::string(120, 'x');
        batch.push_back(std::move(m));
        // Messages are recorded 500 at a time. 10,000 of them make 20 full batches and leave
        // nothing over; 1200 would make two full batches and a rest of 200 for the final return.
        if (batch.size() == 500) {
          TW_TRY(c->RecordSessionMessages(ctx, "seed", batch));
          batch.clear();
        }
      }
      // Records the rest, if there is one, and skips the call when the last full batch has just
      // been cleared.
      return batch.empty() ? Error() : c->RecordSessionMessages(ctx, "seed", batch);
    };
    (void)c->Run(Background(), "seed");
    // The lambda holds a reference to the constructor parameter messages, which ends with the
    // constructor, so it must not stay in the runner.
    runner->script = nullptr;
  }
  // The controller is closed while its service still runs. Only then do the members go, with dir,
  // declared first, outliving the others.
  ~fixture() {
    c->Close();
    (void)service->Shutdown(Background());
  }
};

void BM_TranscriptFollow10k(benchmark::State& state) {
  fixture f(10000);
  // The first follow waits for the history index to be prepared.
  (void)f.c->TranscriptFollow(Background(), transcript::FollowRequest{});
  for (auto _ : state) {
    auto [r, err] = f.c->TranscriptFollow(Background(), transcript::FollowRequest{});
    // Besides an error, a history window that is absent or not exactly 32 messages long stops the
    // run, so a follow that returned too little cannot pass as a fast one.
    if (err || !r.history || r.history->messages.size() != 32) {
      state.SkipWithError("follow failed");
      break;
    }
    state.PauseTiming();
    transcript::FollowRequest close;
    // Each follow opens a subscription. It is closed again with the timer paused, so that
    // subscriptions do not pile up over the iterations and the close is not counted.
    close.subscription = r.follow.subscription;
    close.close = true;
    (void)f.c->TranscriptFollow(Background(), close);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TranscriptFollow10k)->Unit(benchmark::kMillisecond)->Iterations(50);

// The parts: the runtime's own follow (first page) and one history window.
void BM_RuntimeFollowOnly10k(benchmark::State& state) {
  fixture f(10000);
  (void)f.c->TranscriptFollow(Background(), transcript::FollowRequest{});
  auto [ref, bound] = f.c->SessionRef();
  // Goes around the controller to the session's own runtime, so the difference from
  // BM_TranscriptFollow10k shows what the controller adds to a follow.
  std::shared_ptr<session::Runtime> rt = f.service->Runtime(ref.host_id, ref.session_id);
  for (auto _ : state) {
    auto [r, err] = rt->FollowTranscript(Background(), transcript::FollowRequest{});
    state.PauseTiming();
    transcript::FollowRequest close;
    // Here the subscription sits directly in the result, whereas the controller's result carries
    // it inside its follow member.
    close.subscription = r.subscription;
    close.close = true;
    (void)rt->FollowTranscript(Background(), close);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RuntimeFollowOnly10k)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_HistoryWindow10k(benchmark::State& state) {
  fixture f(10000);
  (void)f.c->TranscriptFollow(Background(), transcript::FollowRequest{});
  auto [ref, bound] = f.c->SessionRef();
  // The request is built once and never changed by the loop, so each iteration asks for the same
  // newest 32 messages of the seeded 10,000.
  session::HistoryWindowRequest w;
  w.anchor = "newest";
  w.limit = 32;
  for (auto _ : state) {
    auto page = f.service->Query()->ReadHistoryWindow(Background(), ref.host_id, ref.session_id, w);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HistoryWindow10k)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
