// The host's side of an extension sidecar, against the fake sidecar of
// testing/fake_sidecar started from a temporary package folder:
//   - an interception round trip with a "continue" sidecar and a 1 KiB
//     payload (aim: p50 <= 100 µs, p99 <= 1 ms);
//   - an 8 MiB payload externalised, read back by the sidecar through
//     "host/content/read" and returned by reference (aim: <= 200 ms);
//   - start and handshake (aim: <= 20 ms);
//   - a clean shutdown (aim: <= 50 ms).
//
// Run from the RelWithDebInfo tree: build/bench/sidecar_bench.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/context.h"
#include "sidecar/client.h"
#include "testing/fake_sidecar/fake_sidecar_package.h"

namespace tw {
namespace {

// Measures calls to a sidecar process and the cost of starting and stopping one. The two intercept
// benchmarks start one client before the loop and reuse it, so startup stays out of their times.
// The other two need a new client in every iteration and pause the timer around the half they do
// not measure. All four build their client options here from a package that must outlive the
// client's use in the benchmark.
sidecar::ClientOptions optionsFor(const testing::FakeSidecarPackage& pkg) {
  sidecar::ClientOptions o;
  o.package = pkg.package;
  o.installed = pkg.installed;
  o.session.session_id = "bench";
  o.session.workspace_root = "/tmp";
  return o;
}

void BM_InterceptRoundTrip(benchmark::State& state) {
  testing::FakeSidecarPackage pkg("bench");
  // Names the same event that the loop passes to Intercept.
  pkg.Runtime().intercepts = {"tool.after"};
  pkg.Scenario(nlohmann::json::object(), false);
  Result<std::shared_ptr<sidecar::Client>> c = sidecar::StartClient(Background(), optionsFor(pkg));
  if (!c.ok()) {
    state.SkipWithError(c.error().Message().c_str());
    return;
  }
  // The wrapper around the filler takes 13 bytes, 11 before it and 2 after, so 1011 filler bytes
  // make exactly 1024.
  const json::RawMessage payload("{\"result\":\"" + std::string(1024 - 13, 'r') + "\"}");
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Result<extension::protocol::InterceptResult> r = (*c)->Intercept(Background(), "tool.after", payload);
    // Each call is timed by hand because percentiles need single samples, not the mean the library
    // reports. The clock is read before the vector grows, so that growth is not in the sample.
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
  // The percentiles are read by position, so the samples must be in order. With 5000 of them, p50
  // is index 2500 and p99 index 4950.
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
  (void)(*c)->Close();
}
// Wall time counts here, because part of the work happens in the sidecar's own process.
BENCHMARK(BM_InterceptRoundTrip)->Iterations(5000)->UseRealTime();

void BM_EightMegabytesByReference(benchmark::State& state) {
  testing::FakeSidecarPackage pkg("bench");
  pkg.Runtime().intercepts = {"tool.after"};
  pkg.Scenario({{"answers", {{"extension/intercept:tool.after", {{"echoRef", true}}}}}}, false);
  Result<std::shared_ptr<sidecar::Client>> c = sidecar::StartClient(Background(), optionsFor(pkg));
  if (!c.ok()) {
    state.SkipWithError(c.error().Message().c_str());
    return;
  }
  // The same 13 wrapper bytes are subtracted, so the whole payload is exactly kMaxContentBytes
  // long.
  const json::RawMessage payload("{\"result\":\"" + std::string(sidecar::kMaxContentBytes - 13, 'r') + "\"}");
  for (auto _ : state) {
    Result<extension::protocol::InterceptResult> r = (*c)->Intercept(Background(), "tool.after", payload);
    // Only the length of the returned payload is compared, which keeps the check cheap next to the
    // transfer.
    if (!r.ok() || r->replacement.str().size() != payload.str().size()) {
      state.SkipWithError(r.ok() ? "replacement differs" : r.error().Message().c_str());
      break;
    }
  }
  (void)(*c)->Close();
}
BENCHMARK(BM_EightMegabytesByReference)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StartAndHandshake(benchmark::State& state) {
  testing::FakeSidecarPackage pkg("bench");
  pkg.Scenario(nlohmann::json::object(), false);
  for (auto _ : state) {
    Result<std::shared_ptr<sidecar::Client>> c = sidecar::StartClient(Background(), optionsFor(pkg));
    // Stops the clock once the client is up, so closing it is not counted as start time.
    state.PauseTiming();
    if (!c.ok()) {
      state.SkipWithError(c.error().Message().c_str());
      break;
    }
    (void)(*c)->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartAndHandshake)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CleanShutdown(benchmark::State& state) {
  testing::FakeSidecarPackage pkg("bench");
  pkg.Scenario(nlohmann::json::object(), false);
  for (auto _ : state) {
    state.PauseTiming();
    Result<std::shared_ptr<sidecar::Client>> c = sidecar::StartClient(Background(), optionsFor(pkg));
    if (!c.ok()) {
      state.SkipWithError(c.error().Message().c_str());
      break;
    }
    // Timing starts only with a running client, so the measured part is the shutdown and the
    // release of the client at the end of the iteration.
    state.ResumeTiming();
    (void)(*c)->Shutdown(Background(), {});
  }
}
BENCHMARK(BM_CleanShutdown)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw
