// Trajectory lines of small events written through the recorder.
// Aim: >= 100,000 small events/s.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "event/event.h"
#include "trajectory/recorder.h"

namespace {

// Only Emit is timed: the recorder is opened before the loop and closed after it, so work left to
// Close is not counted.
void BM_TrajectorySmallEvents(benchmark::State& state) {
  char tmpl[] = "/tmp/tw-trajectory-bench-XXXXXX";
  // mkdtemp fills in the X's in place, so tmpl must be a writable array.
  const std::string dir = ::mkdtemp(tmpl);
  auto rec = tw::trajectory::Recorder::New(nullptr, dir + "/t.jsonl");
  if (!rec.ok()) {
    state.SkipWithError("open");
    return;
  }
  tw::event::Event e;
  e.kind = tw::event::Kind::kText;
  e.text = "a small delta";
  for (auto _ : state) (*rec)->Emit(e);
  // One Emit per iteration makes items per second events per second.
  state.SetItemsProcessed(state.iterations());
  (void)(*rec)->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TrajectorySmallEvents);

}  // namespace
