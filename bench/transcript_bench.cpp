// Live transcript: one streamed delta fanned out to N followers. The change
// is encoded once and shared; each follower then collects it with one
// follow request (which also acknowledges the previous one).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "transcript/projection.h"

namespace tw::transcript {
namespace {

void BM_FanOutOneChange(benchmark::State& state) {
  const int followers = static_cast<int>(state.range(0));
  std::unique_ptr<Projection> p = std::move(*Projection::NewProjection(Identity{"sess", 0, ""}, {}, 0));
  std::vector<std::string> subs;
  for (int i = 0; i < followers; ++i) subs.push_back(p->Follow(Background(), FollowRequest{}).first.subscription);

  turnevent::Envelope begin;
  begin.turn_id = "t1";
  begin.status = "in_progress";
  begin.kind = "stream_attempt";
  begin.event.kind = "stream_attempt";
  begin.event.message_id = "m1";
  begin.event.stream_attempt = eventwire::StreamAttempt{"att-1", "begin", 1, 1, ""};
  (void)p->ApplyFrame(begin, 0);
  turnevent::Envelope delta = begin;
  delta.kind = "text";
  delta.event.kind = "text";
  delta.event.attempt_id = "att-1";
  delta.event.stream_attempt.reset();
  delta.event.text = "a streamed piece of the answer, about one line long";

  uint64_t acked = p->GetBoundary().projection_revision - 1;
  for (auto _ : state) {
    (void)p->ApplyFrame(delta, 0);
    for (const std::string& sub : subs) {
      auto [resp, err] = p->Follow(Background(), FollowRequest{sub, acked, false});
      if (resp.changes.empty()) state.SkipWithError("follower missed the change");
      benchmark::DoNotOptimize(resp);
    }
    ++acked;
  }
  state.counters["followers"] = followers;
}
BENCHMARK(BM_FanOutOneChange)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tw::transcript
