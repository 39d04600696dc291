// The session controller's own cost: binding a fresh session (prepare,
// seed, flush, publish, bind) with its first flush, and closing an idle
// controller. Aims: BindFreshSession + first flush < 20 ms; Close < 5 ms.

#include <benchmark/benchmark.h>

#include "agent/agent.h"
#include "control/controller.h"
#include "session/persistence.h"
#include "session/service.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace {

using namespace tw;

// Setup shared by both benchmarks: one session service over a temporary directory, plus a provider
// pointed at a loopback address, since the benchmarks only bind, flush and close and run no turn.
// The destructor body runs before the members are destroyed, so the service shuts down while its
// directory still exists.
struct fixture {
  testing::TempDir dir;
  std::shared_ptr<session::Service> service;
  std::shared_ptr<provider::Provider> prov;
  fixture() {
    service =
        *session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(dir.Join("sessions")));
    prov = *testing::ScriptedChatProvider("http://127.0.0.1:9");
  }
  ~fixture() { (void)service->Shutdown(Background()); }
  // Each call gives a new controller with its own executor, registry and conversation; only the
  // service and the provider are shared between iterations.
  std::shared_ptr<control::Controller> controller() {
    agent::AgentOptions ao;
    ao.system_prompt = "You are a coding agent.";
    control::Options o;
    o.executor =
        agent::Agent::New(prov, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
    o.model_ref = "acme/m";
    o.system_prompt = ao.system_prompt;
    o.session_service = service;
    o.exclusive_session = true;
    return control::Controller::New(o);
  }
};

void BM_BindFreshSessionAndFlush(benchmark::State& state) {
  fixture f;
  for (auto _ : state) {
    // Building the controller stays off the clock, so the figure covers the bind and the first
    // flush alone.
    state.PauseTiming();
    auto c = f.controller();
    state.ResumeTiming();
    auto ref = c->BindFreshSession(Background(), "");
    if (!ref.ok()) state.SkipWithError(ref.error().Message().c_str());
    benchmark::DoNotOptimize(c->flushSessionEvents(Background()));
    // Teardown is untimed too, and closing the session in the shared service keeps open sessions
    // from piling up over the iterations.
    state.PauseTiming();
    c->Close();
    (void)f.service->Close(Background(), ref->host_id, ref->session_id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BindFreshSessionAndFlush)->Unit(benchmark::kMillisecond);

void BM_CloseIdle(benchmark::State& state) {
  fixture f;
  for (auto _ : state) {
    // The bind is setup here: the controller has a session but has run no turn when the timed
    // Close begins.
    state.PauseTiming();
    auto c = f.controller();
    auto ref = c->BindFreshSession(Background(), "");
    state.ResumeTiming();
    c->Close();
    state.PauseTiming();
    (void)f.service->Close(Background(), ref->host_id, ref->session_id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CloseIdle)->Unit(benchmark::kMillisecond);

}  // namespace
