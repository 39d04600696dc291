// Usage statistics: what recording costs the event path, how fast a day
// file takes appends, and what the range queries and the open-time
// reconcile cost over a year of day files.
//
// Aims: Emit with a stalled dispatcher median < 1 us (it never waits);
// >= 10,000 appends/s; a 365-day query from a ready catalog < 5 ms; a
// 31-day query from the files over 60,000 records < 300 ms; the reconcile
// of an unchanged directory of 1,000 day files < 200 ms.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/path.h"
#include "base/time.h"
#include "config/paths.h"
#include "event/event.h"
#include "identitylock/identitylock.h"
#include "provider/usage.h"
#include "stats/manager.h"
#include "stats/query.h"
#include "stats/recorder.h"
#include "stats/writer.h"
#include "usagecatalog/catalog.h"

namespace tw {
namespace {

std::string tempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "tw-stats-bench-XXXXXX").string();
  return ::mkdtemp(t.data());
}

// Writes `days` day files ending 2026-12-31 with `per_day` usage records each.
void fillDays(const std::string& dir, int days, int per_day) {
  std::filesystem::create_directories(dir);
  const CivilDate last{2026, 12, 31};
  for (int d = 0; d < days; ++d) {
    CivilDate day = last.AddDays(-d);
    std::ofstream out(JoinPath(dir, day.String() + ".jsonl"), std::ios::binary);
    for (int i = 0; i < per_day; ++i) {
      stats::record r;
      r.ts = Time::FromLocal(day, 12, i % 60, 0, 0, Zone::UTC());
      r.model = i % 3 == 0 ? "openai/gpt-4o" : (i % 3 == 1 ? "anthropic/claude" : "local");
      r.source = i % 2 == 0 ? "cli" : "desktop";
      r.prompt = 1000 + i;
      r.completion = 100;
      r.total = 1100 + i;
      r.cache_hit = 500;
      r.cache_miss = 500 + i;
      r.requests = 1;
      out << stats::EncodeRecord(r) << '\n';
    }
  }
}

event::Event usageEvent() {
  auto u = std::make_shared<provider::Usage>();
  u->prompt_tokens = 100;
  u->completion_tokens = 10;
  u->total_tokens = 110;
  u->request_count = 1;
  event::Event e;
  e.kind = event::Kind::kUsage;
  e.model_ref = "openai/gpt-4o";
  e.usage = u;
  return e;
}

// The dispatcher is stuck on the append lock, which this thread holds, so
// the queue fills and every further record is dropped: Emit must not care.
void BM_EmitStalledDispatcher(benchmark::State& state) {
  const std::string dir = tempDir();
  std::filesystem::create_directories(dir);
  auto lock = identitylock::AcquireMode(Background(), JoinPath(dir, ".append.lock"), identitylock::Mode::kExclusive);
  auto inner = std::make_shared<event::FuncSink>([](event::Event e) { benchmark::DoNotOptimize(e.kind); });
  std::shared_ptr<stats::Recorder> rec = stats::NewRecorder(inner, dir, "cli");
  const event::Event e = usageEvent();
  for (auto _ : state) rec->Emit(e);
  (*lock)();
  (void)stats::CloseRecordDispatchers(Background());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EmitStalledDispatcher)->Repetitions(5)->ReportAggregatesOnly(true);

// The same event straight into the inner sink: what the copy of the event
// that each call receives costs without the recorder.
void BM_EmitBaseline(benchmark::State& state) {
  auto inner = std::make_shared<event::FuncSink>([](event::Event e) { benchmark::DoNotOptimize(e.kind); });
  event::SinkPtr sink = inner;
  const event::Event e = usageEvent();
  for (auto _ : state) sink->Emit(e);
}
BENCHMARK(BM_EmitBaseline)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Append(benchmark::State& state) {
  const std::string dir = tempDir();
  stats::Writer w{dir, nullptr};
  stats::record r;
  r.ts = LocalNow(RealClock());
  r.model = "openai/gpt-4o";
  r.source = "cli";
  r.total = 110;
  r.requests = 1;
  for (auto _ : state) {
    if (Error err = w.Append(r)) state.SkipWithError(err.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Append)->Unit(benchmark::kMicrosecond);

// A year of day files in the configured stats directory, its catalog
// published by the first recorder and ready.
void BM_Query365DaysFromCatalog(benchmark::State& state) {
  const std::string root = tempDir();
  ::setenv("TARNWICK_STATE_HOME", JoinPath(root, "state").c_str(), 1);
  ::setenv("TARNWICK_CACHE_HOME", JoinPath(root, "cache").c_str(), 1);
  const std::string dir = config::StatsDir();
  fillDays(dir, 365, 40);
  std::shared_ptr<stats::Recorder> rec = stats::NewRecorder(nullptr, dir, "cli");
  while (!rec->writer().manager->catalog()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const stats::Writer w = rec->writer();
  const Time from = Time::FromLocal({2026, 1, 1}, 0, 0, 0, 0, Zone::UTC());
  const Time to = Time::FromLocal({2026, 12, 31}, 0, 0, 0, 0, Zone::UTC());
  const int64_t fallbacks = w.manager->catalog()->Status().Fallbacks;
  for (auto _ : state) benchmark::DoNotOptimize(w.Query("", from, to));
  if (w.manager->catalog()->Status().Fallbacks != fallbacks) state.SkipWithError("the catalog did not answer");
  stats::internal::ResetForTest();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_Query365DaysFromCatalog)->Unit(benchmark::kMillisecond);

void BM_Query31DaysFromFiles(benchmark::State& state) {
  const std::string dir = tempDir();
  fillDays(dir, 31, 60000 / 31 + 1);
  const stats::Writer w{dir, nullptr};
  const Time from = Time::FromLocal({2026, 12, 1}, 0, 0, 0, 0, Zone::UTC());
  const Time to = Time::FromLocal({2026, 12, 31}, 0, 0, 0, 0, Zone::UTC());
  for (auto _ : state) benchmark::DoNotOptimize(w.Query("", from, to));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Query31DaysFromFiles)->Unit(benchmark::kMillisecond);

// What each start of the program pays: the reconcile of a directory whose
// files the catalog has already indexed.
void BM_ReconcileUnchangedDir(benchmark::State& state) {
  const std::string root = tempDir();
  const std::string dir = JoinPath(root, "stats");
  fillDays(dir, 1000, 5);
  auto cat = usagecatalog::Open(Background(), JoinPath(root, "v1.sqlite"));
  (void)(*cat)->ReconcileDir(Background(), dir);
  for (auto _ : state) {
    if (Error err = (*cat)->ReconcileDir(Background(), dir)) state.SkipWithError(err.Message().c_str());
  }
  (void)(*cat)->Close(Background());
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ReconcileUnchangedDir)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw
