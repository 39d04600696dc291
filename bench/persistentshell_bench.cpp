// Persistent shells: the round trip of `true` in a live bash (aim: <= 5 ms)
// and the start of a shell up to its ready line (aim: <= 100 ms).

#include "base/context.h"
#include "benchmark/benchmark.h"
#include "persistentshell/manager.h"

namespace {

tw::persistentshell::Request BashRequest(std::string command) {
  tw::persistentshell::Request req;
  req.shell = {tw::sandbox::ShellKind::kBash, ""};
  req.argv = tw::persistentshell::InteractiveArgv(req.shell);
  req.dir = "/";
  req.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  req.command = std::move(command);
  return req;
}

void BM_PersistentRoundTripTrue(benchmark::State& state) {
  tw::persistentshell::Manager mgr;
  mgr.Retain();
  auto req = BashRequest("true");
  auto warm = mgr.Run(tw::Background(), req);
  if (warm.state != "completed") state.SkipWithError(warm.err.Message().c_str());
  for (auto _ : state) {
    auto r = mgr.Run(tw::Background(), req);
    if (r.state != "completed") state.SkipWithError(r.err.Message().c_str());
  }
  mgr.Release();
}
BENCHMARK(BM_PersistentRoundTripTrue)->Unit(benchmark::kMillisecond);

void BM_PersistentStartToReady(benchmark::State& state) {
  tw::persistentshell::Manager mgr;
  mgr.Retain();
  auto req = BashRequest("true");
  for (auto _ : state) {
    mgr.Rotate();  // the next run starts a new shell
    auto r = mgr.Run(tw::Background(), req);
    if (r.state != "completed") state.SkipWithError(r.err.Message().c_str());
  }
  mgr.Release();
}
BENCHMARK(BM_PersistentStartToReady)->Unit(benchmark::kMillisecond);

}  // namespace
