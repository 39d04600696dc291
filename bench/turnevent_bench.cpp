// Turn-event ledger: the memory one envelope costs and the time to serve one
// replay page of 512 envelopes (aim: well under 1 ms).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "turnevent/ledger.h"

namespace tw::turnevent {
namespace {

event::Event TextDelta(int i) {
  event::Event e;
  e.kind = event::Kind::kText;
  e.message_id = "msg_01J9Z8Q4V6T3";
  e.attempt_id = "att_01J9Z8Q4V6T3";
  e.text = "streamed answer text, piece " + std::to_string(i);
  return e;
}

// The first append stands in for i = 0, so Append is called n times in all: n = 4096 gives one
// status event and 4,095 text deltas.
Ledger FilledLedger(int n) {
  Ledger ledger = Ledger::NewMemory("sess_bench");
  (void)ledger.Begin();
  ledger.Append("in_progress", event::Event{});
  for (int i = 1; i < n; ++i) ledger.Append("", TextDelta(i));
  return ledger;
}

void BM_LedgerAppendMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double heap_per_envelope = 0;
  double json_per_envelope = 0;
  for (auto _ : state) {
    // Both heap readings bracket the fill while the ledger is still alive, so the difference is
    // what it keeps, without temporaries already freed.
    const size_t before = mallinfo2().uordblks;
    Ledger ledger = FilledLedger(n);
    const size_t after = mallinfo2().uordblks;
    heap_per_envelope = static_cast<double>(after - before) / n;
    // Divides by the ledger's own count, not n, so the average matches the envelopes that
    // RetainedBytes covers.
    json_per_envelope = static_cast<double>(ledger.RetainedBytes()) / static_cast<double>(ledger.RetainedEnvelopes());
    benchmark::DoNotOptimize(ledger);
  }
  state.counters["heap_bytes_per_envelope"] = heap_per_envelope;
  state.counters["json_bytes_per_envelope"] = json_per_envelope;
  // The rate multiplies n by the iterations before dividing by time: 10,000 envelopes at 5 ms an
  // iteration give 2,000,000 per second.
  state.counters["envelopes_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LedgerAppendMemory)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_LedgerReplayPage(benchmark::State& state) {
  // Filled once outside the loop, so only Replay is timed.
  Ledger ledger = FilledLedger(4096);
  for (auto _ : state) {
    ReplayView page = ledger.Replay(1000);
    // A short page would cost less to build and flatter the timing.
    if (page.events.size() != kReplayPageEnvelopes) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_LedgerReplayPage)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tw::turnevent
