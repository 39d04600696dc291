// A cold `tarnwick run` up to its first provider request: the whole start of
// a fresh process (configuration, runtime assembly, session creation, the
// first request's body) against the scripted server. Aims: below 100 ms
// with environment probing off, below 300 ms with the eleven environment
// probes run (their day-long snapshot removed before every run).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>
#include <string>

#include "testing/child_process.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

namespace {

namespace testing = tw::testing;

std::string answer() {
  return R"({"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":1,"total_tokens":11}})";
}

void runToFirstRequest(benchmark::State& state, bool probes) {
  testing::TempHome home;
  testing::TempDir ws;
  testing::ScriptedServer server;
  server.SetDefaultResponse(testing::StreamResponse(testing::Sse({answer(), "[DONE]"})));
  std::string config = "default_model = \"acme\"\n[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" +
                       server.url() + "/v1\"\nmodels = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\n";
  if (!probes) config += "[environment]\nenabled = false\n";
  home.WriteFile("home/.tarnwick/config.toml", config, 0600);
  home.WriteFile("home/.tarnwick/.env", "ACME_API_KEY=k\n", 0600);
  const std::vector<std::string> argv = {TARNWICK_BIN, "run", "hi"};
  for (auto _ : state) {
    state.PauseTiming();
    // Every probe runs again: nothing is left of an earlier run's snapshot.
    std::filesystem::remove_all(std::filesystem::path(home.cache_home()) / "environment");
    const size_t before = server.request_count();
    state.ResumeTiming();
    std::future<testing::CommandResult> done =
        std::async(std::launch::async, [&] { return testing::RunCommand(argv, "", ws.path()); });
    if (!server.WaitForRequests(before + 1, std::chrono::seconds(30))) state.SkipWithError("no request arrived");
    state.PauseTiming();
    testing::CommandResult r = done.get();
    if (r.exit_code() != 0) state.SkipWithError("the run failed");
    state.ResumeTiming();
  }
}

void BM_RunToFirstRequestWithoutProbes(benchmark::State& state) {
  runToFirstRequest(state, false);
}
BENCHMARK(BM_RunToFirstRequestWithoutProbes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunToFirstRequestWithProbes(benchmark::State& state) {
  runToFirstRequest(state, true);
}
BENCHMARK(BM_RunToFirstRequestWithProbes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
