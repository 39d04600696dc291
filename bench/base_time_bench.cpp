// Time values: RFC 3339 with an offset written and read, and the clock's
// instant in the local zone.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "base/clock.h"
#include "base/time.h"

namespace tw {
namespace {

void BM_FormatRFC3339NanoOffset(benchmark::State& state) {
  const Time t = *Time::ParseRFC3339("2026-03-01T10:00:00.123456789+08:00");
  for (auto _ : state) {
    std::string s = t.FormatRFC3339Nano();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatRFC3339NanoOffset);

void BM_ParseRFC3339Offset(benchmark::State& state) {
  const std::string text = "2026-03-01T10:00:00.123456789+08:00";
  for (auto _ : state) {
    Result<Time> t = Time::ParseRFC3339(text);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ParseRFC3339Offset);

// Under a named zone with changes of offset, read from TZ.
void BM_LocalNow(benchmark::State& state) {
  setenv("TZ", "America/New_York", 1);
  Zone::ResetLocal();
  const Clock& clock = RealClock();
  for (auto _ : state) {
    Time t = LocalNow(clock);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_LocalNow);

}  // namespace
}  // namespace tw
